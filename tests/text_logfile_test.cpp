/*
 * Runs LogWriter against real files in a temporary directory that each test gets anew from the
 * LogFileTest fixture. The tests prepare the directory with Touch, open a log by lowest free
 * number or by name, write, and then read the files back independently of the writer. Together
 * they pin down that an existing file is never replaced, that a taken name and a failed creation
 * are reported differently, and that a write that falls short is reported.
 */
#include "LogFile.h"
#include "LogText.h"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

class LogFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running. With an empty dir_, Path would
        // yield names directly below the root directory.
        ASSERT_TRUE(temp_.Valid());
        dir_ = temp_.path();
    }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    // Creates the file or replaces its content. The temporary stream closes at the end of the
    // statement, so the content is on disk when Touch returns.
    void Touch(const std::string &name, const std::string &content = "") const
    {
        std::ofstream(Path(name), std::ios::binary) << content;
    }

    // A file that is missing or cannot be opened reads as "", the same as an empty one.
    std::string Read(const std::string &name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::size_t FileCount() const
    {
        return std::size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    // Owns the directory and removes it with its content after the test; dir_ is only a copy of
    // its path.
    TempDir temp_{"nn-logfile"};
    std::string dir_;
};

} // namespace

TEST_F(LogFileTest, TakesTheLowestFreeNumber)
{
    LogWriter first;
    std::string name;
    ASSERT_EQ(first.OpenNew(dir_, &name), LogWriter::OpenResult::Opened);
    EXPECT_EQ(name, "Kvor0000.out");
    EXPECT_TRUE(first.IsOpen());
    EXPECT_TRUE(fs::exists(Path("Kvor0000.out")));

    // While the first is still open, and after a gap appears below.
    Touch("Kvor0002.out");
    LogWriter second;
    ASSERT_EQ(second.OpenNew(dir_, &name), LogWriter::OpenResult::Opened);
    EXPECT_EQ(name, "Kvor0001.out");
    // Opening again on a writer that is already open moves it to a new file. 0000 and 0001 are in
    // use and 0002 was touched, so 0003 is the lowest free number.
    ASSERT_EQ(second.OpenNew(dir_, &name), LogWriter::OpenResult::Opened);
    EXPECT_EQ(name, "Kvor0003.out");
}

TEST_F(LogFileTest, NeverOverwritesAnExistingFile)
{
    Touch("Kvor0000.out", "keep me");
    // With mode 0 an ordinary user cannot open the file, so its number has to count as taken
    // merely because the name exists.
    ASSERT_EQ(chmod(Path("Kvor0000.out").c_str(), 0), 0);   // unreadable, too
    LogWriter writer;
    std::string name;
    ASSERT_EQ(writer.OpenNew(dir_, &name), LogWriter::OpenResult::Opened);
    EXPECT_EQ(name, "Kvor0001.out");
    ASSERT_TRUE(writer.Write("new"));

    int error = 0;
    LogWriter named;
    // The file exists and the other writer still has it open. The refusal must also leave its
    // content alone, which the final read of "new" confirms.
    EXPECT_FALSE(named.CreateNamed(Path("Kvor0001.out"), &error));
    EXPECT_EQ(error, EEXIST);
    EXPECT_FALSE(named.IsOpen());
    EXPECT_TRUE(writer.Close());

    // Gives read permission back first; otherwise Read would return "" for an ordinary user.
    chmod(Path("Kvor0000.out").c_str(), 0600);
    EXPECT_EQ(Read("Kvor0000.out"), "keep me");
    EXPECT_EQ(Read("Kvor0001.out"), "new");
}

TEST_F(LogFileTest, LastNameThenNoFreeName)
{
    // Takes 0000 to 9998, which leaves 9999 as the only free name.
    for (int n = 0; n < 9999; ++n)
        Touch(LogFileName(n));
    std::string name;
    {
        // The file made in this block outlives its writer, so afterwards all 10000 names are
        // taken.
        LogWriter writer;
        ASSERT_EQ(writer.OpenNew(dir_, &name), LogWriter::OpenResult::Opened);
        EXPECT_EQ(name, "Kvor9999.out");
    }
    // A marker value: a failed OpenNew must not touch the caller's string.
    name = "unchanged";
    LogWriter writer;
    EXPECT_EQ(writer.OpenNew(dir_, &name), LogWriter::OpenResult::NoFreeName);
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(FileCount(), 10000u);
}

TEST_F(LogFileTest, CreationFailureIsNotATakenName)
{
    LogWriter writer;
    std::string name;
    // A missing folder must end the search as CreateFailed. Treating the error as a taken name
    // would run through all the numbers and report NoFreeName.
    EXPECT_EQ(writer.OpenNew(Path("missing-folder"), &name), LogWriter::OpenResult::CreateFailed);
    EXPECT_FALSE(writer.IsOpen());
    int error = 0;
    EXPECT_FALSE(writer.CreateNamed(Path("missing-folder/x.out"), &error));
    EXPECT_EQ(error, ENOENT);
}

TEST_F(LogFileTest, WritesAppendUnbufferedAndClose)
{
    LogWriter writer;
    std::string name;
    ASSERT_EQ(writer.OpenNew(dir_, &name), LogWriter::OpenResult::Opened);
    EXPECT_TRUE(writer.Write("header\n"));
    // An empty write succeeds and adds nothing.
    EXPECT_TRUE(writer.Write(""));
    EXPECT_TRUE(writer.Write("1, 0.000\n"));
    EXPECT_EQ(Read(name), "header\n1, 0.000\n");   // on disk before closing
    EXPECT_TRUE(writer.Close());
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_FALSE(writer.Write("late"));
    EXPECT_TRUE(writer.Close());   // nothing open: nothing to fail
    EXPECT_EQ(Read(name), "header\n1, 0.000\n");

    struct stat info {};
    ASSERT_EQ(stat(Path(name).c_str(), &info), 0);
    // The group and other write bits are masked out on both sides, so modes 0644 and 0664 both
    // pass, as under umask 022 or 002. A umask that removes read permission, such as 077, would
    // fail the test.
    EXPECT_EQ(info.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST_F(LogFileTest, WriteFailsWhenTheFileCannotGrow)
{
    // A file size limit makes the kernel accept the first 100 bytes and
    // refuse the rest, as a full disk would.
    const std::string dir = dir_;
    // The statement runs in a child process, so the limit and the ignored signal end with it.
    // SIGXFSZ would kill the child by default; ignored, it lets the write fail with an error
    // instead. Codes 3 to 7 tell which step went wrong. _exit skips destructors, so the child does
    // not remove the directory the parent still reads.
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            rlimit cap;
            cap.rlim_cur = cap.rlim_max = 100;
            setrlimit(RLIMIT_FSIZE, &cap);
            LogWriter writer;
            std::string name;
            if (writer.OpenNew(dir, &name) != LogWriter::OpenResult::Opened)
                _exit(3);
            if (!writer.Write(std::string(60, 'a')))
                _exit(4);
            if (writer.Write(std::string(60, 'b')))
                _exit(5);
            if (writer.Write("c"))
                _exit(6);
            _exit(writer.Close() ? 0 : 7);
        },
        testing::ExitedWithCode(0), "");
    // Of the 120 bytes offered by the first two writes, 100 fit: all 60 of the first and 40 of the
    // second. The part that fitted stays in the file.
    EXPECT_EQ(Read("Kvor0000.out"), std::string(60, 'a') + std::string(40, 'b'));
}
