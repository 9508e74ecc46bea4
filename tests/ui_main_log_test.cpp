// The log file as the run commands write it.

#include "ui_main_fixture.hpp"
#include "example_log.hpp"

#include <QCheckBox>
#include <QFile>
#include <QLabel>

#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Bound by reference so the array type survives and std::size works on it. That size counts the
// terminating NUL, which is why the tests below subtract 1.
constexpr auto &kExampleHeader = kDefaultTwoByTwoLogStart;

// Opens the file afresh on each call, so it returns what the writer has handed to the system by
// then. A missing file reads as an empty string, just like an empty one.
std::string ReadFile(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "%0.3f" without the C library, so that no locale can touch it.
std::string Fixed3(double value)
{
    char buffer[64];
    // to_chars writes no terminating NUL, so the end pointer it returns marks the length. The sign
    // of a tiny negative value survives rounding: -0.0004 becomes "-0.000".
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3).ptr;
    return std::string(buffer, end);
}

// The line an iteration writes: its number and the output plane as it is.
std::string OutputLine(int iteration, const NetworkRecord &r)
{
    std::string line = std::to_string(iteration);
    // Row by row, with a separator before each value: a 2 x 2 plane gives four commas, the count
    // the first test expects in every line.
    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j)
            line += ", " + Fixed3(r.OutPlane[i][j]);
    return line + "\n";
}

int LogFileCount()
{
    int count = 0;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // comparison adds 0 or 1.
    for (const auto &entry : std::filesystem::directory_iterator("."))
        count += entry.path().filename().string().rfind("Kvor", 0) == 0;
    return count;
}

// Descriptors of this process open on the named file.
int OpenDescriptors(const std::string &name)
{
    // The links under /proc/self/fd hold absolute paths, so the name has to be made absolute
    // before the two can be compared.
    const auto target = std::filesystem::absolute(name);
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // With an error code, a descriptor whose link cannot be read is skipped instead of ending
        // the test with an exception.
        std::error_code error;
        const auto link = std::filesystem::read_symlink(entry.path(), error);
        count += !error && link == target;
    }
    return count;
}

using LogFileTest = MainWindowTest;

TEST_F(LogFileTest, DefaultTwoByTwoSimulationWritesHeaderRequestAndIterationLines)
{
    ASSERT_TRUE(StartUp(2, 2));
    std::string expected = kExampleHeader;
    for (int k = 1; k <= 3; ++k) {
        main->IterateClick();
        expected += OutputLine(k, Record());
        EXPECT_EQ(ReadFile("Kvor0000.out"), expected) << "after iteration " << k;   // no buffering
    }
    EXPECT_EQ(main->StatusText(1), "Kvor0000.out");

    main->Iterate10Click();
    const std::string text = ReadFile("Kvor0000.out");
    // Compares just the leading part: the ten new iterations must append and leave the lines
    // already written as they were.
    ASSERT_EQ(text.compare(0, expected.size(), expected), 0);
    std::istringstream rest(text.substr(expected.size()));
    std::string line;
    // Iterations 1 to 3 are checked above. Ten more lines carry the numbers 4 to 13, which leaves
    // the counter at 14.
    int number = 4;
    std::string last;
    while (std::getline(rest, line)) {
        EXPECT_EQ(line.substr(0, line.find(',')), std::to_string(number)) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 4) << line;
        ++number;
        last = line + "\n";
    }
    EXPECT_EQ(number, 14);
    // The record holds just the latest output plane, so the values of the last line alone can be
    // compared; the lines before it are checked for number and comma count.
    EXPECT_EQ(last, OutputLine(13, Record()));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(messages.empty());

    // Reset closes it; the next simulation gets the next name.
    main->ResetAllClick();
    EXPECT_EQ(main->StatusText(1), "No file open.");
    EXPECT_FALSE(main->Sim.LogOpen());
    main->RunClick();
    EXPECT_EQ(main->StatusText(1), "Kvor0001.out");
    // Read again after the new simulation has run: neither the reset nor the second log added
    // anything to the first file.
    EXPECT_EQ(ReadFile("Kvor0000.out"), text);
    EXPECT_EQ(ReadFile("Kvor0001.out").compare(0, std::size(kExampleHeader) - 1, kExampleHeader), 0);
}

TEST_F(LogFileTest, HeaderCarriesSizeAndParametersAsTheyAreAtTheFirstCommand)
{
    ASSERT_TRUE(StartUp(2, 3));
    // Changed after start-up but before the first command, so a header composed any earlier would
    // show the old values.
    Record().nn_A = -0.0004;   // rounds to a negative zero
    Record().os_Trans = 12.3456;
    Record().ReqPlane[1][2] = 9.9995;
    main->IterateClick();
    std::istringstream text(ReadFile("Kvor0000.out"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    // Fourteen lines come before the iterations, the last of them the request line at index 13,
    // and one iteration adds the fifteenth.
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[2], "Network size: 2 rows and 3 columns.");
    EXPECT_EQ(lines[3].substr(0, 31), "Network parameters: A=-0.000, B");
    EXPECT_EQ(lines[8], "DOE creates a symmetrical cross with 28.000 spots with 12.346% transmission.");
    // Row by row; 9.9995 is stored just below the halfway point.
    EXPECT_EQ(lines[13], "R, 0.000, 0.000, 0.000, 0.000, 0.000, 9.999");
    EXPECT_EQ(lines[14] + "\n", OutputLine(1, Record()));
}

TEST_F(LogFileTest, LowestFreeNameWinsAndExistingFilesAreLeftAlone)
{
    {
        std::ofstream("Kvor0000.out") << "first";
        std::ofstream("Kvor0002.out") << "third";
    }
    ASSERT_TRUE(StartUp(2, 2));
    main->IterateClick();
    EXPECT_EQ(main->StatusText(1), "Kvor0001.out");
    main->ResetAllClick();
    // Names 0, 1 and 2 now exist, so the search passes over the old third file and ends at 3.
    main->IterateClick();
    EXPECT_EQ(main->StatusText(1), "Kvor0003.out");
    EXPECT_EQ(ReadFile("Kvor0000.out"), "first");
    EXPECT_EQ(ReadFile("Kvor0002.out"), "third");
    EXPECT_TRUE(messages.empty());
}

TEST_F(LogFileTest, AllNamesTakenIsReportedAndTheIterationsRunWithoutALog)
{
    for (int k = 0; k < 10000; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "Kvor%04d.out", k);
        // The braces matter: with parentheses this would declare a new variable called name
        // instead of creating the file.
        std::ofstream{name};
    }
    ASSERT_TRUE(StartUp(2, 2));
    main->Iterate10Click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text,
              "Cannot find a free file name.\nPlease delete some of the KvorXXXX.out files in this directory.");
    EXPECT_EQ(messages[0].title, "Neural Network V2.0");
    EXPECT_EQ(messages[0].icon, MessageIcon::Error);
    EXPECT_EQ(main->Sim.Iteration(), 10);
    EXPECT_FALSE(main->Sim.LogOpen());
    EXPECT_EQ(main->StatusText(1), "No file open.");
    EXPECT_EQ(LogFileCount(), 10000);
    EXPECT_EQ(ReadFile("Kvor0000.out"), "");

    // The opening is not tried again before the next reset.
    main->IterateClick();
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(LogFileTest, FileThatCannotBeCreatedIsReported)
{
    ASSERT_TRUE(StartUp(2, 2));
    const QString gone = workDir.path() + "/gone";
    ASSERT_TRUE(QDir().mkdir(gone));
    // Linux lets a process stay in a directory that has been removed, but no file can be created
    // there. TearDown changes back to the previous directory.
    ASSERT_TRUE(QDir::setCurrent(gone));
    ASSERT_TRUE(QDir().rmdir(gone));   // the working directory no longer exists
    main->IterateClick();
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{"File I/O error: Cannot create file."});
    EXPECT_EQ(main->Sim.Iteration(), 1);
    EXPECT_EQ(main->StatusText(1), "No file open.");
}

TEST_F(LogFileTest, UncheckedBoxMeansNoLogForTheWholeSimulation)
{
    ASSERT_TRUE(StartUp(2, 2));
    main->LogCheckBox->setChecked(false);
    main->IterateClick();
    EXPECT_FALSE(main->LogCheckBox->isEnabled());
    // setChecked works from code even on a disabled box. The tick has no effect on the running
    // simulation, but it is what gives the one after the reset its log.
    main->LogCheckBox->setChecked(true);   // too late for this simulation
    main->Iterate10Click();
    main->RunClick();
    EXPECT_EQ(LogFileCount(), 0);
    EXPECT_EQ(main->StatusText(1), "No file open.");
    main->ResetAllClick();
    EXPECT_TRUE(main->LogCheckBox->isEnabled());
    main->IterateClick();
    EXPECT_EQ(LogFileCount(), 1);
}

// A write that fails is reported once: the log of that simulation stops
// there, keeping what reached the file, the status bar says so, and the
// command carries on to its end. The same when the log's start fails.
TEST_F(LogFileTest, FailedWritesAreReportedOnceAndTheRunGoesOn)
{
    ASSERT_TRUE(StartUp(2, 2));
    // A 2 x 2 line with a one-digit number and values below 10 is 30 bytes: 1 for the number, 4
    // times 7 for the values, 1 for the newline. The first limit therefore falls 5 bytes into the
    // third line.
    const rlim_t header = std::size(kExampleHeader) - 1;
    const struct {
        const char *name;
        rlim_t limit;
        const char *file;
    } cases[] = {
        {"a line fails", header + 2 * 30 + 5, "Kvor0000.out"},   // header, two lines and a bit
        {"the header fails", header - 10, "Kvor0001.out"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        rlimit previous{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
        // By default SIGXFSZ terminates the process. Ignored, it lets the write beyond the limit
        // fail with an error the program can report.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = previous;
        // Lowers just the soft limit; the hard one stays, so the old value can be restored without
        // privileges.
        small.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        main->RunClick();   // converges in iteration 6 with the defaults
        main->Iterate10Click();
        // Restored before the checks, because the limit applies to the whole process and a failed
        // ASSERT would leave the test with it still in force.
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);

        // Six iterations until convergence plus ten more, all run although the log stopped on the
        // way.
        EXPECT_EQ(main->Sim.Iteration(), 16);
        // The part of the failing write that still fitted stays in the file, which ends exactly at
        // the limit.
        EXPECT_EQ(ReadFile(c.file).size(), c.limit);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, "File I/O error: Cannot write information.");
        EXPECT_EQ(messages[0].icon, MessageIcon::Error);
        EXPECT_FALSE(main->Sim.LogOpen());
        EXPECT_EQ(main->StatusText(1), "Log stopped.");
        EXPECT_TRUE(main->findChild<QLabel *>("StatusPanel1")->toolTip().startsWith(c.file))
            << main->findChild<QLabel *>("StatusPanel1")->toolTip().toStdString();
        EXPECT_EQ(main->StatusText(2), "Complete.");
        main->ResetAllClick();
        EXPECT_EQ(main->StatusText(1), "No file open.");
    }
    // The next simulation has its log again.
    main->IterateClick();
    // Both failed logs still occupy their names, so the next free number is 2.
    EXPECT_EQ(main->StatusText(1), "Kvor0002.out");
    EXPECT_TRUE(main->Sim.LogOpen());
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(LogFileTest, ClosingTheProgramClosesTheFile)
{
    ASSERT_TRUE(StartUp(2, 2));
    main->IterateClick();
    main->IterateClick();
    EXPECT_EQ(OpenDescriptors("Kvor0000.out"), 1);
    const std::string before = ReadFile("Kvor0000.out");
    // Destroys the window while the fixture's Simulation lives on, so the file must be closed by
    // the window going away, not by the destructor of Simulation. The second reset in TearDown
    // then finds an empty pointer.
    main.reset();
    EXPECT_EQ(OpenDescriptors("Kvor0000.out"), 0);
    EXPECT_EQ(ReadFile("Kvor0000.out"), before);   // no trailer
    EXPECT_TRUE(messages.empty());
}

} // namespace
