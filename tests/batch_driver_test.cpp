// Runs the built nn-batch binary and compares what it prints and writes with
// the model driven directly.

#include "Iteration.h"
#include "Literal.h"
#include "LiteralExact.h"
#include "Scenario.h"
#include "example_log.hpp"
#include "LogText.h"
#include "NetworkRecord.h"
#include "ParameterText.h"
#include "Parameters.h"
#include "sanitizer.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;   // exit status, or -1 when the program did not exit
    int signal = 0;    // the signal that ended it, or 0
    std::string out;
    std::string err;
    long maxResidentKiB = 0;   // its peak memory

    std::string LastLine() const
    {
        std::string text = out;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    }
};

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class BatchTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp_.Valid());
        dir_ = temp_.path();
    }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    // Runs nn-batch in the temporary directory. fileSizeLimit > 0 caps the
    // size of any file it writes, as `ulimit -f` does (and a full disk would):
    // with the signal such a write raises left at its default, as a shell
    // leaves it. A program still running after `seconds` is killed.
    // inChild runs in the child just before nn-batch starts.
    Outcome Run(const std::vector<std::string> &args, long fileSizeLimit = 0, int seconds = 120,
                const std::function<void()> &inChild = {}) const
    {
        return RunProgram(NN_BATCH_PATH, args, fileSizeLimit, seconds, inChild);
    }

    Outcome RunProgram(const char *program, const std::vector<std::string> &args, long fileSizeLimit = 0,
                       int seconds = 120, const std::function<void()> &inChild = {}) const
    {
        const std::string outPath = Path(".stdout"), errPath = Path(".stderr");
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0)
                _exit(127);
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            signal(SIGXFSZ, SIG_DFL);
            if (fileSizeLimit > 0) {
                // stdout and stderr are files here too, but stay far smaller.
                rlimit cap;
                cap.rlim_cur = cap.rlim_max = rlim_t(fileSizeLimit);
                setrlimit(RLIMIT_FSIZE, &cap);
            }
            if (inChild)
                inChild();
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(program));
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
        Outcome outcome;
        int status = 0;
        rusage usage{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (pid > 0) {
            const pid_t done = wait4(pid, &status, WNOHANG, &usage);
            if (done == pid)
                break;
            if (done < 0 || std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                wait4(pid, &status, 0, &usage);
                ADD_FAILURE() << "nn-batch was still running after " << seconds << " s and was killed";
                break;
            }
            usleep(2000);
        }
        if (WIFEXITED(status))
            outcome.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            outcome.signal = WTERMSIG(status);
        outcome.maxResidentKiB = usage.ru_maxrss;
        outcome.out = ReadFile(outPath);
        outcome.err = ReadFile(errPath);
        fs::remove(outPath);
        fs::remove(errPath);
        return outcome;
    }

    TempDir temp_{"nn-batch"};
    std::string dir_;
    int counter_ = 0;
};

std::string G17(double v)
{
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

std::string DumpLine(int iteration, const char *name, const Plane &plane)
{
    std::string line = std::to_string(iteration);
    line += ' ';
    line += name;
    for (std::size_t k = 0; k < plane.size(); ++k) {
        line += ' ';
        line += G17(plane.data()[k]);
    }
    line += '\n';
    return line;
}

const char *const kDefaultTwoByTwoHeader = kDefaultTwoByTwoLogStart;

} // namespace

TEST_F(BatchTest, BadCommandLinesExitWithTwo)
{
    std::ofstream(Path("short.txt")) << "1 2 3\n4, 5\n";
    std::ofstream(Path("word.txt")) << "1,2\nx,4\n";
    std::ofstream(Path("long.txt")) << "1 2\n3 4\n5 6\n";
    const struct {
        std::vector<std::string> args;
        const char *named;   // what the message must name
    } cases[] = {
        {{"--rows"}, "--rows"},
        {{"--rows", "1"}, "'1'"},
        {{"--cols", "4097"}, "'4097'"},
        {{"--cols", "8.0"}, "'8.0'"},
        {{"--set", "nope=1"}, "nope"},
        {{"--set", "nn_A"}, "nn_A"},
        {{"--set", "nn_A=1,5"}, "'1,5' is not a valid floating point value"},
        {{"--set", "op_Res=7.5"}, "'7.5' is not a valid integer value"},
        {{"--request", "abc"}, "'abc'"},
        {{"--iterations", "0"}, "'0'"},
        {{"--iterations", "2001"}, "'2001'"},
        {{"--max-iterations", "0"}, "--max-iterations needs a whole number from 1 to 10000000, not '0'"},
        {{"--max-iterations", "10000001"}, "'10000001'"},
        {{"--max-iterations", "50", "--iterations", "51"}, "--iterations needs a whole number from 1 to 50, not '51'"},
        {{"--iterations", "51", "--max-iterations", "50"}, "from 1 to 50, not '51'"},
        {{"--seed", "-1"}, "'-1'"},
        {{"--seed", "4294967296"}, "'4294967296'"},
        {{"--run", "--iterations", "3"}, "--iterations"},
        {{"--bogus"}, "--bogus"},
        {{"--rows", "2", "--cols", "3", "--request-file", "missing.txt"}, "missing.txt"},
        {{"--rows", "2", "--cols", "3", "--request-file", "short.txt"}, "line 2"},
        {{"--rows", "2", "--cols", "2", "--request-file", "word.txt"}, "line 2: 'x'"},
        {{"--rows", "2", "--cols", "2", "--request-file", "long.txt"}, "line 3"},
        {{"--summation", "fast"}, "'fast'"},
        {{"--summation"}, "--summation"},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const Outcome outcome = Run(c.args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.err.find(c.named), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out.find("iterations="), std::string::npos);
    }
    // One line naming the fault and a pointer to --help, not the whole usage.
    EXPECT_EQ(Run({"--bogus"}).err,
              "nn-batch: unrecognized option '--bogus'\nTry 'nn-batch --help' for more information.\n");

    const Outcome help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--request-file"), std::string::npos);
}

TEST_F(BatchTest, RefusedParametersExitWithOne)
{
    for (const char *setting : {"op_Res=0", "ip_Res=-2", "os_Spots=0", "nn_Tlpf=0.0"}) {
        SCOPED_TRACE(setting);
        const Outcome outcome = Run({"--set", setting, "--seed", "1", "--log", "never.out"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_FALSE(outcome.err.empty());
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(fs::exists(Path("never.out")));
    }
}

// A parameter "file" that never ends is refused once it is longer than any
// parameter file, not read until memory runs out.
TEST_F(BatchTest, EndlessParameterFileIsRefused)
{
    const Outcome outcome = Run({"--parameters", "/dev/zero", "--seed", "1"}, 0, 60);
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find("no parameter file"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
}

TEST_F(BatchTest, DefaultTwoByTwoLog)
{
    const Outcome outcome = Run({"--rows", "2", "--cols", "2", "--seed", "7", "--log", "run.out"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "iterations=6 converged=yes\n");
    EXPECT_EQ(outcome.err, "");   // a given seed is not echoed
    std::string expected = kDefaultTwoByTwoHeader;
    for (int k = 1; k <= 6; ++k)
        expected += std::to_string(k) + ", 0.000, 0.000, 0.000, 0.000\n";
    EXPECT_EQ(ReadFile(Path("run.out")), expected);
}

TEST_F(BatchTest, RequestsReachTheLog)
{
    std::ofstream(Path("req.txt")) << "1, 2,3\r\n  -4.5\t5 ,  6e-1\n";
    Outcome outcome = Run({"--rows", "2", "--cols", "3", "--request-file", "req.txt", "--iterations", "1",
                           "--seed", "3", "--log", "a.out"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::istringstream file(ReadFile(Path("a.out")));
    std::string line;
    for (int k = 0; k < 14; ++k)
        std::getline(file, line);
    EXPECT_EQ(line, "R, 1.000, 2.000, 3.000, -4.500, 5.000, 0.600");

    // The triangle copies (1,1) onto and below the diagonal, after the request.
    outcome = Run({"--rows", "3", "--cols", "2", "--request", "2.5", "--triangle", "--set", "rq_Min=1",
                   "--iterations", "1", "--seed", "3", "--log", "b.out"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::istringstream second(ReadFile(Path("b.out")));
    for (int k = 0; k < 14; ++k)
        std::getline(second, line);
    EXPECT_EQ(line, "R, 2.500, 2.500, 2.500, 2.500, 2.500, 2.500");

    std::ofstream(Path("tri.txt")) << "4 1 1\n1 1 1\n1 1 1\n";
    outcome = Run({"--rows", "3", "--cols", "3", "--request-file", "tri.txt", "--triangle", "--iterations", "1",
                   "--seed", "3", "--log", "c.out"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::istringstream third(ReadFile(Path("c.out")));
    for (int k = 0; k < 14; ++k)
        std::getline(third, line);
    EXPECT_EQ(line, "R, 4.000, 1.000, 1.000, 4.000, 4.000, 1.000, 4.000, 4.000, 4.000");
}

TEST_F(BatchTest, DumpMatchesTheModel)
{
    const Outcome outcome = Run({"--rows", "3", "--cols", "4", "--request", "5", "--triangle", "--set", "nn_Beta=0.05",
                                 "--set", "ip_PlusNoise=0.2", "--iterations", "12", "--seed", "12345", "--dump"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    NetworkRecord record;
    record.Rows = 3;
    record.Cols = 4;
    ASSERT_TRUE(AllocatePlanes(record));
    LoadDefaults(record);
    record.nn_Beta = 0.05;
    record.ip_PlusNoise = 0.2;
    ResetNeuronStates(record);
    ResetRequestPlane(record);
    record.ReqPlane.Fill(5.0);
    RunState state;
    NoiseGenerator noise(12345);
    std::string expected;
    for (int k = 1; k <= 12; ++k) {
        ASSERT_EQ(Iterate(record, state, noise).error, FpError::None);
        expected += DumpLine(k, "out", record.OutPlane);
        expected += DumpLine(k, "in", record.InPlane);
        expected += DumpLine(k, "mem", record.MemPlane);
    }
    expected += std::string("iterations=12 converged=") + (state.Converged ? "yes" : "no") + "\n";
    EXPECT_EQ(outcome.out, expected);

    // The run is not trivial: noise and memory have moved the planes.
    EXPECT_NE(record.MemPlane[0][0], 0.0);
    EXPECT_NE(record.InPlane[0][0], record.InPlane[2][3]);
}

// --summation reaches the model: each mode prints the dump of the model run
// in-process in that mode, and the two differ on a network where the ordered
// sums round differently: every spot alike, so each exact sum is 14 times
// one spot, and a detector range eight ulps of it wide with a power-of-two
// slope, so that an ulp of the sum moves the voltage by half a volt.
TEST_F(BatchTest, SummationModeReachesTheModel)
{
    NetworkRecord start;
    start.Rows = 8;
    start.Cols = 8;
    ASSERT_TRUE(AllocatePlanes(start));
    LoadDefaults(start);
    ResetNeuronStates(start);
    ResetRequestPlane(start);
    start.ReqPlane.Fill(10.0);
    start.ip_MinusNoise = 0.0;
    start.ip_PlusNoise = 0.0;
    start.ip_MinV = 0.0;
    start.ip_MaxV = 4.0;
    // Request 10 and memory 0: every output is op_MaxV after the DAC.
    const double slope = (start.os_MaxOO - start.os_MinOO) / (start.op_MaxV - start.op_MinV);
    const double spot =
        (0.01 * start.os_Trans) * (slope * start.op_MaxV + (start.os_MinOO - slope * start.op_MinV)) / start.os_Spots;
    const double centre = 14.0 * spot;   // one rounding: the correctly rounded exact sum
    const double ulp = std::nextafter(centre, 1.0) - centre;
    start.os_MinDet = centre - 4 * ulp;
    start.os_MaxDet = centre + 4 * ulp;

    const std::vector<std::string> args = {"--request", "10", "--set", "ip_MinusNoise=0", "--set", "ip_PlusNoise=0",
                                           "--set", "ip_MinV=0", "--set", "ip_MaxV=4",
                                           "--set", "os_MinDet=" + G17(start.os_MinDet),
                                           "--set", "os_MaxDet=" + G17(start.os_MaxDet),
                                           "--iterations", "6", "--seed", "1", "--dump"};
    std::string dumps[2];
    for (Summation summation : {Summation::Ordered, Summation::Exact}) {
        SCOPED_TRACE(SummationName(summation));
        NetworkRecord record = start;
        RunState state;
        NoiseGenerator noise(1);
        std::string expected;
        for (int k = 1; k <= 6; ++k) {
            ASSERT_EQ(Iterate(record, state, noise, summation).error, FpError::None);
            expected += DumpLine(k, "out", record.OutPlane);
            expected += DumpLine(k, "in", record.InPlane);
            expected += DumpLine(k, "mem", record.MemPlane);
        }
        expected += std::string("iterations=6 converged=") + (state.Converged ? "yes" : "no") + "\n";
        std::vector<std::string> withMode = args;
        withMode.insert(withMode.end(), {"--summation", SummationName(summation)});
        const Outcome outcome = Run(withMode);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, expected);
        dumps[summation == Summation::Exact] = outcome.out;
    }
    EXPECT_NE(dumps[0], dumps[1]);
    EXPECT_EQ(Run(args).out, dumps[0]);   // ordered unless asked
}

// Sizes above the window program's 100: the dump of each mode equals the
// literal stages' (the exact sums taken in MPFR), from a request file of
// random stages. 101 x 130 and 300 x 101 share the iteration between two
// threads; 3 x 300 runs on one, its rows 300 values long.
TEST_F(BatchTest, LargeNetworksMatchTheLiteralStages)
{
    const struct {
        int rows, cols;
        Summation summation;
        int iterations;
    } cases[] = {{101, 130, Summation::Ordered, 4}, {101, 130, Summation::Exact, 3},
                 {300, 101, Summation::Ordered, 4}, {300, 101, Summation::Exact, 2},
                 {3, 300, Summation::Exact, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " " + SummationName(c.summation));
        NetworkRecord record = scenario::Network(c.rows, c.cols);
        scenario::Randomise(record, std::uint32_t(c.rows * c.cols));
        {
            std::ofstream file(Path("requests.txt"));
            for (int i = 0; i < c.rows; ++i) {
                for (int j = 0; j < c.cols; ++j)
                    file << (j ? ", " : "") << G17(record.ReqPlane[i][j]);
                file << '\n';
            }
        }
        const Outcome outcome = Run({"--rows", std::to_string(c.rows), "--cols", std::to_string(c.cols),
                                     "--request-file", "requests.txt", "--summation", SummationName(c.summation),
                                     "--iterations", std::to_string(c.iterations), "--seed", "7", "--dump"});
        ASSERT_EQ(outcome.status, 0) << outcome.err;

        NoiseGenerator noise(7);
        int iteration = 0;
        bool converged = false;
        std::string expected;
        for (int k = 1; k <= c.iterations; ++k) {
            if (c.summation == Summation::Ordered) {
                literal::Iterate(record, iteration, converged, noise);
            } else {
                ++iteration;
                literal::OutputStage(record, iteration, converged, nullptr);
                literal::ExactInputStage(record, noise);
                literal::MemoryStage(record);
            }
            expected += DumpLine(k, "out", record.OutPlane);
            expected += DumpLine(k, "in", record.InPlane);
            expected += DumpLine(k, "mem", record.MemPlane);
        }
        expected += "iterations=" + std::to_string(c.iterations) + " converged=no\n";
        EXPECT_TRUE(outcome.out == expected) << "the dumps differ";
    }
}

// Memory that cannot be had, wherever the run asks for it (the planes of a
// 4096 x 4096 network, the spot factors of a chip), ends the run with the
// message and status of a failed allocation; spot factors beyond their
// budget are refused before anything is allocated.
TEST_F(BatchTest, MemoryRefusalsEndTheRunCleanly)
{
    const struct {
        std::vector<std::string> args;
        long addressSpaceMiB;   // 0: no cap
        const char *named;
    } cases[] = {
        {{"--rows", "4096", "--cols", "4096", "--summation", "exact"}, 300, "Could not allocate memory."},
        {{"--rows", "300", "--cols", "300", "--variation", "spot_sd=0.1"}, 400, "Could not allocate memory."},
        {{"--rows", "420", "--cols", "420", "--variation", "spot_sd=0.1"}, 0, "420 x 420 network needs 2120 MiB"},
    };
    for (const auto &c : cases) {
        if (c.addressSpaceMiB && kAddressSanitizer)
            continue;   // its shadow memory needs more address space than any cap
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--iterations", "1", "--seed", "1"});
        SCOPED_TRACE(args[1] + "x" + args[3] + " " + args[5]);
        const Outcome outcome = Run(args, 0, 120, [&] {
            if (c.addressSpaceMiB) {
                rlimit cap;
                cap.rlim_cur = cap.rlim_max = rlim_t(c.addressSpaceMiB) << 20;
                setrlimit(RLIMIT_AS, &cap);
            }
        });
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find(c.named), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out.find("iterations="), std::string::npos);
        EXPECT_LT(outcome.maxResidentKiB, 400 * 1024);
    }
}

TEST_F(BatchTest, RunStopsWhereTheRunCommandWould)
{
    const struct {
        std::vector<std::string> args;
        const char *last;
    } cases[] = {
        {{"--seed", "1"}, "iterations=6 converged=yes"},
        {{"--seed", "1", "--run"}, "iterations=6 converged=yes"},
        {{"--seed", "1", "--iterations", "10"}, "iterations=10 converged=yes"},
        {{"--seed", "1", "--iterations", "5"}, "iterations=5 converged=no"},
        {{"--seed", "1", "--rows", "2", "--cols", "3", "--set", "nn_MinIter=2000"}, "iterations=2000 converged=no"},
    };
    for (const auto &c : cases) {
        const Outcome outcome = Run(c.args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.LastLine(), c.last);
    }

    const Outcome clock = Run({"--iterations", "1"});
    EXPECT_EQ(clock.status, 0);
    EXPECT_EQ(clock.err.rfind("seed=", 0), 0u) << clock.err;
}

TEST_F(BatchTest, RunsStartedTogetherGetTheirOwnClockSeeds)
{
    // Three runs one right after the other, mostly within one second: a
    // clock read in whole seconds would give them one seed.
    std::set<std::string> seeds;
    for (int run = 0; run < 3; ++run) {
        const Outcome outcome = Run({"--rows", "2", "--cols", "2", "--iterations", "1"});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        ASSERT_EQ(outcome.err.rfind("seed=", 0), 0u) << outcome.err;
        const std::string seed = outcome.err.substr(5, outcome.err.find('\n') - 5);
        ASSERT_FALSE(seed.empty());
        ASSERT_EQ(seed.find_first_not_of("0123456789"), std::string::npos) << seed;
        ASSERT_LE(std::stoull(seed), 4294967295ull);
        seeds.insert(seed);
    }
    EXPECT_EQ(seeds.size(), 3u);
}

TEST_F(BatchTest, NeverOverwritesALog)
{
    std::ofstream(Path("keep.out")) << "precious";
    const Outcome outcome = Run({"--seed", "1", "--log", "keep.out"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("keep.out"), std::string::npos);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(ReadFile(Path("keep.out")), "precious");
}

TEST_F(BatchTest, RuntimeFailuresExitWithOne)
{
    // A file size limit (ulimit -f) stops the log where a full disk would:
    // within a later line, or within the header. Either way the write fails
    // with the system's reason, what fitted is kept, and the summary line is
    // printed.
    const std::size_t headerSize = std::string(kDefaultTwoByTwoHeader).size();
    const std::size_t line = std::string("1, 0.000, 0.000, 0.000, 0.000\n").size();
    const struct {
        std::size_t limit;
        const char *last;
    } limits[] = {
        {headerSize + 2 * line + 5, "iterations=3 converged=no"},
        {headerSize - 20, "iterations=0 converged=no"},
        {200, "iterations=0 converged=no"},   // stdout and stderr must still fit
    };
    Outcome outcome;
    for (const auto &c : limits) {
        SCOPED_TRACE(c.limit);
        fs::remove(Path("full.out"));
        outcome = Run({"--rows", "2", "--cols", "2", "--seed", "1", "--log", "full.out"}, long(c.limit));
        EXPECT_EQ(outcome.signal, 0) << "the write past the file size limit killed nn-batch";
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("File I/O error: Cannot write information. (log file 'full.out': File too large)"),
                  std::string::npos)
            << outcome.err;
        EXPECT_EQ(outcome.LastLine(), c.last);
        const std::string kept = ReadFile(Path("full.out"));
        EXPECT_EQ(kept.size(), c.limit);
        EXPECT_EQ(kept.substr(0, headerSize), std::string(kDefaultTwoByTwoHeader).substr(0, c.limit));
    }

    // Inputs of 5 V times nn_A = 1e308 overflow the memory in iteration 1.
    outcome = Run({"--request", "10", "--set", "nn_A=1e308", "--seed", "1"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("Floating point overflow."), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.LastLine(), "iterations=1 converged=no");
}

// A request file that cannot fit the network is refused as soon as that
// shows, however long it is or would be: nn-batch neither waits for its end
// nor holds it in memory.
TEST_F(BatchTest, RequestFilesThatCannotFitAreRefusedEarly)
{
    std::ofstream(Path("ok.txt")) << "1 2\n3 4\n";
    const Outcome small = Run({"--rows", "2", "--cols", "2", "--request-file", "ok.txt", "--iterations", "1",
                               "--seed", "1"});
    ASSERT_EQ(small.status, 0) << small.err;

    fs::create_directory(Path("requests"));
    Outcome outcome = Run({"--request-file", "requests", "--seed", "1"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("request file 'requests' is a directory"), std::string::npos) << outcome.err;

    outcome = Run({"--request-file", "/dev/zero", "--seed", "1"}, 0, 30);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("line 1: a value longer than"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("\\x00\\x00"), std::string::npos) << outcome.err;

    // A pipe fed one endless line, in the pattern of each case: what the
    // program takes before it stops must stay far below what is offered.
    const std::string fifo = Path("endless.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto previousPipeHandler = signal(SIGPIPE, SIG_IGN);
    const struct {
        const char *pattern;
        const char *named;
    } cases[] = {
        {"1, ", "line 1: more than 100 values"},
        {"7", "line 1: a value longer than 400 characters"},
        {" ", "is longer than"},
    };
    constexpr std::size_t kOffered = 100 << 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        std::size_t written = 0;
        std::thread writer([&] {
            // The reader is the program: wait for it to open the pipe.
            int fd = -1;
            for (int tries = 0; fd < 0 && tries < 3000; ++tries) {
                fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0)
                    usleep(10000);
            }
            if (fd < 0)
                return;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            std::string block;
            while (block.size() < 65536)
                block += c.pattern;
            while (written < kOffered) {
                const ssize_t n = write(fd, block.data(), block.size());
                if (n <= 0)
                    break;   // EPIPE: the program closed its end
                written += std::size_t(n);
            }
            close(fd);
        });
        outcome = Run({"--rows", "100", "--cols", "100", "--request-file", "endless.fifo", "--seed", "1"}, 0, 60);
        writer.join();
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.err.find(c.named), std::string::npos) << outcome.err;
        EXPECT_LT(written, std::size_t(8 << 20)) << "bytes taken from the pipe";
        EXPECT_LT(outcome.maxResidentKiB, small.maxResidentKiB + 32 * 1024) << "KiB at most in memory";
    }
    signal(SIGPIPE, previousPipeHandler);
}

// Standard output that cannot be written ends the run at the first write the
// system refuses, names the reason, and exits with 1: a pipe whose reader has
// gone (SIGPIPE ignored, as some callers leave it) and a full device.
TEST_F(BatchTest, FailedWritesToStandardOutputStopTheRun)
{
    const struct {
        const char *name;
        std::function<void()> setup;
        const char *reason;
    } cases[] = {
        {"closed pipe",
         [] {
             int ends[2];
             if (pipe(ends) != 0)
                 _exit(126);
             close(ends[0]);
             dup2(ends[1], 1);
             signal(SIGPIPE, SIG_IGN);
         },
         "cannot write to standard output: Broken pipe"},
        {"full device",
         [] {
             const int full = open("/dev/full", O_WRONLY);
             if (full < 0)
                 _exit(126);
             dup2(full, 1);
         },
         "cannot write to standard output: No space left on device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Path("dump.out"));
        // nn_MinIter keeps the run going to 2000 iterations unless it stops.
        const Outcome outcome = Run({"--rows", "10", "--cols", "10", "--set", "nn_MinIter=3000", "--dump", "--seed",
                                     "1", "--log", "dump.out"},
                                    0, 120, c.setup);
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
        // One message, and the log shows the run stopped after a few
        // iterations (header and request line are 14 lines).
        EXPECT_EQ(outcome.err.find("standard output"), outcome.err.rfind("standard output")) << outcome.err;
        const std::string log = ReadFile(Path("dump.out"));
        const auto lines = std::count(log.begin(), log.end(), '\n');
        EXPECT_GE(lines, 15);
        EXPECT_LE(lines, 14 + 5) << "iterations after the first failed write";
    }
}

namespace {

const char *const kTryHelp = "Try 'nn-batch --help' for more information.\n";

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST_F(BatchTest, CommandLineConventions)
{
    // Each fault: one line naming it, then the pointer to --help; nothing runs.
    const struct {
        std::vector<std::string> args;
        const char *line;
    } faults[] = {
        {{"--bogus=1"}, "nn-batch: unrecognized option '--bogus=1'"},
        {{"--r", "3"}, "nn-batch: option '--r' is ambiguous; possibilities: '--rows' '--request' '--request-file' '--run'"},
        {{"--req=1"}, "nn-batch: option '--req' is ambiguous; possibilities: '--request' '--request-file'"},
        {{"--seed", "1", "--cols"}, "nn-batch: option '--cols' requires an argument"},
        {{"--triangle=yes"}, "nn-batch: option '--triangle' doesn't allow an argument"},
        {{"--tri=yes"}, "nn-batch: option '--triangle' doesn't allow an argument"},
        {{"-x"}, "nn-batch: invalid option -- 'x'"},
        {{"--seed", "1", "extra"}, "nn-batch: unexpected argument 'extra'"},
        {{"--seed", "1", "--", "--rows", "3"}, "nn-batch: unexpected argument '--rows'"},
        {{"--rows", "1"}, "nn-batch: --rows needs a whole number from 2 to 4096, not '1'"},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.line);
        const Outcome outcome = Run(fault.args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err, std::string(fault.line) + "\n" + kTryHelp);
        EXPECT_EQ(outcome.out, "");
    }

    // Unambiguous abbreviations, "=" values and "--" give the same run.
    const Outcome full = Run({"--rows", "3", "--cols", "2", "--request", "4", "--iterations", "7", "--seed", "5",
                              "--dump"});
    ASSERT_EQ(full.status, 0) << full.err;
    const Outcome shortened = Run({"--ro=3", "--co", "2", "--request=4", "--it", "7", "--see=5", "--du", "--"});
    EXPECT_EQ(shortened.status, 0) << shortened.err;
    EXPECT_EQ(shortened.out, full.out);

    // --version and --help (or -h) print on stdout and end at once, whatever follows.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--version"}, {"--vers", "--rows", "1"}}) {
        const Outcome version = Run(args);
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.err, "");
        ASSERT_FALSE(version.out.empty());
        EXPECT_EQ(Lines(version.out).front(), "nn-batch (Neural Network) " NN_VERSION);
    }
    const Outcome help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: nn-batch [OPTION]...\n", 0), 0u) << help.out;
    EXPECT_EQ(Run({"-h"}).out, help.out);
    for (const char *option : {"--rows", "--cols", "--set", "--parameters", "--save-parameters", "--request",
                               "--request-file", "--triangle", "--iterations", "--run", "--seed", "--log", "--dump",
                               "--summation", "--help", "--version"})
        EXPECT_NE(help.out.find(std::string(" ") + option + " "), std::string::npos) << option;
}

TEST_F(BatchTest, WindowProgramOptions)
{
    // Answered before any window opens; QT_QPA_PLATFORM=offscreen only keeps
    // a program that wrongly went on from needing a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const Outcome version = RunProgram(NN_WINDOW_PROGRAM_PATH, {"--version"});
    EXPECT_EQ(version.status, 0);
    ASSERT_FALSE(version.out.empty());
    EXPECT_EQ(Lines(version.out).front(), "neural-network (Neural Network) " NN_VERSION);

    const Outcome help = RunProgram(NN_WINDOW_PROGRAM_PATH, {"--he"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: neural-network [OPTION]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos);

    const struct {
        std::vector<std::string> args;
        const char *line;
    } faults[] = {
        {{"--rows", "3"}, "neural-network: unrecognized option '--rows'"},
        {{"-platform", "xcb"}, "neural-network: invalid option -- 'p'"},
        {{"--help=all"}, "neural-network: option '--help' doesn't allow an argument"},
        {{"Kvor0000.out"}, "neural-network: unexpected argument 'Kvor0000.out'"},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.line);
        const Outcome outcome = RunProgram(NN_WINDOW_PROGRAM_PATH, fault.args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err, std::string(fault.line) + "\nTry 'neural-network --help' for more information.\n");
        EXPECT_EQ(outcome.out, "");
    }
}

// --help and --version whose text cannot be written (standard output on a
// full device) say so in one line and fail, in both programs.
TEST_F(BatchTest, AnswerThatCannotBeWrittenFails)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const auto toFullDevice = [] {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0)
            _exit(126);
        dup2(full, 1);
    };
    for (const auto &[program, name] : {std::pair{NN_BATCH_PATH, "nn-batch"},
                                        std::pair{NN_WINDOW_PROGRAM_PATH, "neural-network"}}) {
        for (const char *option : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(name) + " " + option);
            const Outcome outcome = RunProgram(program, {option}, 0, 120, toFullDevice);
            EXPECT_EQ(outcome.signal, 0);
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.err,
                      std::string(name) + ": cannot write to standard output: No space left on device\n");
        }
    }
}

TEST_F(BatchTest, SavedParametersReadBackBitForBit)
{
    // Values whose shortest decimal form needs all 17 digits, a negative
    // zero and whole fields.
    const std::vector<std::string> sets = {"--set", "nn_Beta=0.1",  "--set", "os_MinOO=1e-4",
                                           "--set", "nn_A=1250.0000000000002", "--set", "op_Res=10",
                                           "--set", "ip_MinV=-0.0", "--set", "os_Spots=2e2"};
    std::vector<std::string> args = {"--rows", "3", "--cols", "3", "--request", "6", "--iterations", "5",
                                     "--seed", "9", "--dump", "--save-parameters", "saved.toml"};
    args.insert(args.end(), sets.begin(), sets.end());
    const Outcome first = Run(args);
    ASSERT_EQ(first.status, 0) << first.err;

    NetworkRecord expected;
    LoadDefaults(expected);
    for (std::size_t k = 1; k < sets.size(); k += 2) {
        const std::string &setting = sets[k];
        const auto equals = setting.find('=');
        ASSERT_EQ(StoreParameter(expected, *FindParameter(setting.substr(0, equals)), setting.substr(equals + 1)), "");
    }
    // Every field once, in the setup dialog's order, with a value that reads
    // back to the same double (or integer).
    const std::string saved = ReadFile(Path("saved.toml"));
    std::vector<std::string> lines;
    for (const std::string &line : Lines(saved))
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    ASSERT_EQ(lines.size(), kParameters.size()) << saved;
    for (std::size_t k = 0; k < kParameters.size(); ++k) {
        const ParameterInfo &info = kParameters[k];
        const std::string prefix = std::string(info.name) + " = ";
        ASSERT_EQ(lines[k].rfind(prefix, 0), 0u) << lines[k];
        const std::string value = lines[k].substr(prefix.size());
        if (info.kind == ParameterKind::Integer) {
            EXPECT_EQ(value, std::to_string(expected.*info.whole));
        } else {
            const double read = std::strtod(value.c_str(), nullptr);
            EXPECT_EQ(std::memcmp(&read, &(expected.*info.real), sizeof read), 0) << lines[k];
            // A TOML float, never an integer: a point or an exponent.
            EXPECT_NE(value.find_first_of(".e"), std::string::npos) << lines[k];
        }
    }

    // The file in place of the --set options gives the same run.
    const Outcome second = Run({"--rows", "3", "--cols", "3", "--request", "6", "--iterations", "5", "--seed", "9",
                                "--dump", "--parameters", "saved.toml"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);

    // Python's TOML reader takes the file as it is, with the same values.
    if (access("/usr/bin/python3", X_OK) == 0) {
        const std::string command = "/usr/bin/python3 -c 'import sys, tomllib\n"
                                    "d = tomllib.load(open(sys.argv[1], \"rb\"))\n"
                                    "for k, v in d.items(): print(k, type(v).__name__, repr(v))' "
                                    + Path("saved.toml") + " 2>&1";
        FILE *pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string printed;
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe))
            printed += buffer;
        ASSERT_EQ(pclose(pipe), 0) << printed;
        const std::vector<std::string> rows = Lines(printed);
        ASSERT_EQ(rows.size(), kParameters.size()) << printed;
        for (std::size_t k = 0; k < kParameters.size(); ++k) {
            const ParameterInfo &info = kParameters[k];
            std::istringstream row(rows[k]);
            std::string name, type, value;
            row >> name >> type >> value;
            EXPECT_EQ(name, info.name);
            if (info.kind == ParameterKind::Integer) {
                EXPECT_EQ(type, "int");
                EXPECT_EQ(value, std::to_string(expected.*info.whole));
            } else {
                EXPECT_EQ(type, "float") << rows[k];
                const double read = std::strtod(value.c_str(), nullptr);
                EXPECT_EQ(std::memcmp(&read, &(expected.*info.real), sizeof read), 0) << rows[k];
            }
        }
    }

    // Never overwritten: the run does not start.
    const Outcome again = Run({"--seed", "1", "--save-parameters", "saved.toml"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("saved.toml"), std::string::npos) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(ReadFile(Path("saved.toml")), saved);
}

TEST_F(BatchTest, ParameterFilesAndSetApplyInOrder)
{
    std::ofstream(Path("p.toml")) << "# shared settings\r\n"
                                     "\n"
                                     "  nn_Beta\t=  0.05   # steeper\n"
                                     "op_Res=10\r\n"
                                     "   # the end\n";
    auto saved = [&](const std::vector<std::string> &args, const std::string &field) {
        std::vector<std::string> all = args;
        const std::string name = "out" + std::to_string(counter_++) + ".toml";
        all.insert(all.end(), {"--iterations", "1", "--seed", "1", "--save-parameters", name});
        const Outcome outcome = Run(all);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        for (const std::string &line : Lines(ReadFile(Path(name))))
            if (line.rfind(field + " = ", 0) == 0)
                return line.substr(field.size() + 3);
        return std::string("(missing)");
    };
    EXPECT_EQ(saved({"--parameters", "p.toml"}, "nn_Beta"), "0.050000000000000003");
    EXPECT_EQ(saved({"--parameters", "p.toml"}, "op_Res"), "10");
    EXPECT_EQ(saved({"--parameters", "p.toml", "--set", "nn_Beta=0.5"}, "nn_Beta"), "0.5");
    EXPECT_EQ(saved({"--set", "nn_Beta=0.5", "--parameters", "p.toml"}, "nn_Beta"), "0.050000000000000003");
    EXPECT_EQ(saved({"--set", "op_Res=4", "--parameters", "p.toml", "--set", "nn_A=2"}, "op_Res"), "10");

    const struct {
        const char *content;
        const char *message;   // after "parameter file 'bad.toml', "
    } faults[] = {
        {"nn_A = 1\nnn_Beta 0.1\n", "line 2: expected NAME = VALUE, not 'nn_Beta 0.1'"},
        {"nn_X = 1\n", "line 1: unknown parameter 'nn_X'"},
        {"# x\n = 4\n", "line 2: no parameter name before '='"},
        {"nn_A =   # nothing\n", "line 1: no value for nn_A"},
        {"nn_A = 1,5\n", "line 1: nn_A: '1,5' is not a valid floating point value"},
        {"nn_A = \"1.5\"\n", "line 1: nn_A: '\"1.5\"' is not a valid floating point value"},
        {"\n\nop_Res = 7.5\n", "line 3: op_Res: '7.5' is not a valid integer value"},
        {"nn_A = 1e999\n", "line 1: nn_A: '1e999' is not a valid floating point value"},
        {"nn_A = 1\nnn_dt = 2\nnn_A = 3\n", "line 3: nn_A is set twice (first on line 1)"},
        {"[network]\nnn_A = 1\n", "line 1: expected NAME = VALUE, not '[network]'"},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.content);
        std::ofstream(Path("bad.toml"), std::ios::trunc) << fault.content;
        const Outcome outcome = Run({"--parameters", "bad.toml", "--seed", "1"});
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err, std::string("nn-batch: parameter file 'bad.toml', ") + fault.message + "\n" + kTryHelp);
        EXPECT_EQ(outcome.out, "");
    }
    const Outcome missing = Run({"--parameters", "none.toml"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, std::string("nn-batch: cannot read parameter file 'none.toml': No such file or directory\n")
                               + kTryHelp);
}

// --variation: off (every deviation 0) the log is the plain one byte for
// byte and has no side file; on, the log differs and its side file holds
// the settings as TOML that Python's reader takes; bad settings are usage
// errors; an existing side file stops the run before any log is made.
TEST_F(BatchTest, VariationOptionAndSideFile)
{
    const std::vector<std::string> common = {"--rows", "5", "--cols", "4", "--request", "0.6", "--iterations", "8",
                                             "--seed", "12"};
    auto run = [&](std::vector<std::string> extra, const std::string &log) {
        std::vector<std::string> args = common;
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--log", log});
        return Run(args);
    };
    ASSERT_EQ(run({}, "plain.out").status, 0);
    ASSERT_EQ(run({"--variation", "spot_sd=0", "--variation", "seed=4"}, "off.out").status, 0);
    EXPECT_EQ(ReadFile(Path("off.out")), ReadFile(Path("plain.out")));
    EXPECT_FALSE(fs::exists(Path("off.out.variation.toml")));

    const Outcome on = run({"--variation", "vcsel_gain_sd=0.1", "--variation", "spot_sd=0.05", "--variation",
                            "detector_offset_sd=1e-3", "--variation", "noise_sd=0.01", "--variation", "seed=77"},
                           "on.out");
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_NE(ReadFile(Path("on.out")), ReadFile(Path("plain.out")));
    const std::string script = "import sys, tomllib; t = tomllib.load(open(sys.argv[1], 'rb'))['variation']; "
                               "print(*(f'{k}={t[k]!r}' for k in sorted(t)))";
    FILE *pipe = popen(("/usr/bin/python3 -c \"" + script + "\" " + Path("on.out.variation.toml") + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string parsed;
    for (char buffer[256]; std::fgets(buffer, sizeof buffer, pipe);)
        parsed += buffer;
    EXPECT_EQ(pclose(pipe), 0) << parsed;
    EXPECT_EQ(parsed, "detector_gain_sd=0.0 detector_offset_sd=0.001 noise_sd=0.01 seed=77 spot_sd=0.05 "
                      "vcsel_gain_sd=0.1\n");

    const struct {
        const char *argument;
        const char *message;
    } faults[] = {
        {"spot_sd", "--variation needs NAME=VALUE, not 'spot_sd'"},
        {"gain_sd=0.1", "--variation gain_sd: unknown variation setting 'gain_sd'"},
        {"spot_sd=-0.1", "--variation spot_sd: spot_sd is a standard deviation: it cannot be negative, not '-0.1'"},
        {"noise_sd=x", "--variation noise_sd: 'x' is not a valid floating point value"},
        {"seed=-2", "--variation seed: the chip seed must be a whole number from 0 to 9223372036854775807, not '-2'"},
    };
    for (const auto &fault : faults) {
        const Outcome outcome = Run({"--variation", fault.argument});
        EXPECT_EQ(outcome.status, 2) << fault.argument;
        EXPECT_EQ(outcome.err, std::string("nn-batch: ") + fault.message + "\n" + kTryHelp);
    }

    // Exact summation adds up the chip's weighted spots: the two go together.
    const Outcome exact = Run({"--variation", "spot_sd=0.1", "--summation", "exact", "--iterations", "3", "--seed", "1"});
    EXPECT_EQ(exact.status, 0) << exact.err;
    EXPECT_EQ(exact.err, "");
    EXPECT_NE(exact.out.find("iterations=3 converged="), std::string::npos) << exact.out;
    EXPECT_EQ(Run({"--variation", "spot_sd=0", "--summation", "exact", "--iterations", "1"}).status, 0)
        << "variation off";

    std::ofstream(Path("taken.out.variation.toml")) << "someone's";
    const Outcome taken = run({"--variation", "spot_sd=0.1"}, "taken.out");
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.err, "nn-batch: cannot create log file 'taken.out.variation.toml': File exists\n");
    EXPECT_FALSE(fs::exists(Path("taken.out")));
    EXPECT_EQ(ReadFile(Path("taken.out.variation.toml")), "someone's");
}

// A parameter file's summation and [variation] table: the run equals the one
// the command-line options give, later options override the file, the
// saved file carries them only when they are not the defaults and reads
// back (also with tomllib), and bad entries name their line.
class ParameterFileTest : public BatchTest {
protected:
    // Without noise the default 8 x 8 array puts detector sums where the
    // two summation modes differ in the last digit.
    std::string RunDumped(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {"--rows", "8", "--cols", "8", "--request", "4", "--iterations", "12",
                                         "--seed", "3", "--dump"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome outcome = Run(args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return outcome.out;
    }

    // A chip in a parameter file, and the same chip as options.
    void WriteChipFile() const
    {
        std::ofstream(Path("chip.toml")) << "nn_Beta = 0.04\n"
                                            "\n"
                                            "[ variation ]   # this chip\n"
                                            "vcsel_gain_sd = 0.1\n"
                                            "spot_sd=0.05\n"
                                            "\tdetector_offset_sd = 1e-3\n"
                                            "noise_sd = 0.01\r\n"
                                            "seed = 77\n";
    }
    const std::vector<std::string> chipOptions_ = {"--set", "nn_Beta=0.04", "--variation", "vcsel_gain_sd=0.1",
                                                   "--variation", "spot_sd=0.05", "--variation",
                                                   "detector_offset_sd=1e-3", "--variation", "noise_sd=0.01",
                                                   "--variation", "seed=77"};

    // Exact summation without noise in a file, and the same noise as options.
    void WriteExactFile() const
    {
        std::ofstream(Path("exact.toml")) << "ip_MinusNoise = 0.0\nip_PlusNoise = 0.0\n"
                                             "summation = 'exact'  # order-free\n";
    }
    const std::vector<std::string> quiet_ = {"--set", "ip_MinusNoise=0", "--set", "ip_PlusNoise=0"};

    static std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string> &second)
    {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    }
};

// Variation: the table, the options, and the side file of a log made with
// the options, all give the same run; later options override the file, key
// by key, and the file overrides earlier ones.
TEST_F(ParameterFileTest, VariationTableEqualsTheOptions)
{
    WriteChipFile();
    const std::string byOptions = RunDumped(Joined(chipOptions_, {"--log", "chip.out"}));
    ASSERT_TRUE(byOptions != RunDumped({"--set", "nn_Beta=0.04"})) << "the variation changes the run";
    EXPECT_TRUE(RunDumped({"--parameters", "chip.toml"}) == byOptions);
    EXPECT_TRUE(RunDumped({"--set", "nn_Beta=0.04", "--parameters", "chip.out.variation.toml"}) == byOptions);

    const std::string spot02 = RunDumped(Joined(chipOptions_, {"--variation", "spot_sd=0.2"}));
    ASSERT_TRUE(spot02 != byOptions);
    EXPECT_TRUE(RunDumped({"--parameters", "chip.toml", "--variation", "spot_sd=0.2"}) == spot02);
    EXPECT_TRUE(RunDumped({"--variation", "spot_sd=0.2", "--parameters", "chip.toml"}) == byOptions);
}

// Summation: the file's mode equals the option's; a later option wins. Exact
// summation and variation go together, wherever they come from.
TEST_F(ParameterFileTest, SummationEqualsTheOption)
{
    WriteExactFile();
    const std::string exact = RunDumped(Joined(quiet_, {"--summation", "exact"}));
    const std::string ordered = RunDumped(quiet_);
    ASSERT_TRUE(exact != ordered) << "a case where the modes differ in the last digits";
    EXPECT_TRUE(RunDumped({"--parameters", "exact.toml"}) == exact);
    EXPECT_TRUE(RunDumped({"--parameters", "exact.toml", "--summation", "ordered"}) == ordered);
    EXPECT_TRUE(RunDumped({"--summation", "ordered", "--parameters", "exact.toml"}) == exact);

    WriteChipFile();
    const std::vector<std::string> exactChip = Joined(chipOptions_, {"--summation", "exact"});
    const std::string exactChipRun = RunDumped(exactChip);
    EXPECT_TRUE(RunDumped({"--parameters", "chip.toml", "--summation", "exact"}) == exactChipRun);
    EXPECT_TRUE(RunDumped({"--parameters", "exact.toml", "--parameters", "chip.toml"})
                == RunDumped(Joined(quiet_, exactChip)));
}

// Saved: with the summation and the variation only when they are not the
// defaults; the file reads back, here and with tomllib.
TEST_F(ParameterFileTest, SavedWithSummationAndVariationWhenNotDefault)
{
    WriteChipFile();
    WriteExactFile();
    auto saved = [&](std::vector<std::string> extra) {
        const std::string name = "saved" + std::to_string(counter_++) + ".toml";
        extra.insert(extra.end(), {"--save-parameters", name});
        RunDumped(extra);
        return ReadFile(Path(name));
    };
    const std::string plain = saved({"--set", "nn_Beta=0.04"});
    EXPECT_EQ(saved({"--set", "nn_Beta=0.04", "--variation", "spot_sd=0", "--variation", "seed=1"}), plain);
    const std::string quietPlain = saved(quiet_);
    EXPECT_EQ(saved({"--parameters", "exact.toml", "--summation", "ordered"}), quietPlain);
    EXPECT_EQ(saved({"--parameters", "exact.toml"}), quietPlain + "summation = \"exact\"\n");
    const std::string chipSaved = saved({"--parameters", "chip.toml"});
    EXPECT_EQ(chipSaved, plain + "\n[variation]\nvcsel_gain_sd = 0.1\nspot_sd = 0.05\ndetector_gain_sd = 0.0\n"
                                 "detector_offset_sd = 0.001\nnoise_sd = 0.01\nseed = 77\n");
    EXPECT_EQ(saved({"--set", "nn_Beta=0.04", "--variation", "seed=5"}),
              plain + "\n[variation]\nvcsel_gain_sd = 0.0\nspot_sd = 0.0\ndetector_gain_sd = 0.0\n"
                      "detector_offset_sd = 0.0\nseed = 5\n");
    std::ofstream(Path("reread.toml")) << chipSaved;
    EXPECT_TRUE(RunDumped({"--parameters", "reread.toml"}) == RunDumped(chipOptions_));
    std::ofstream(Path("both.toml")) << quietPlain + "summation = \"exact\"\n";
    FILE *pipe = popen(("/usr/bin/python3 -c \"import sys, tomllib\nfor p in sys.argv[1:]:\n"
                        " t = tomllib.load(open(p, 'rb')); print(t['ip_PlusNoise'] if 'summation' in t else t['nn_Beta'], "
                        "t.get('summation'), t.get('variation'))\" "
                        + Path("both.toml") + " " + Path("reread.toml") + " 2>&1").c_str(),
                       "r");
    ASSERT_NE(pipe, nullptr);
    std::string parsed;
    for (char buffer[256]; std::fgets(buffer, sizeof buffer, pipe);)
        parsed += buffer;
    EXPECT_EQ(pclose(pipe), 0) << parsed;
    EXPECT_EQ(parsed, "0.0 exact None\n0.04 None {'vcsel_gain_sd': 0.1, 'spot_sd': 0.05, 'detector_gain_sd': 0.0, "
                      "'detector_offset_sd': 0.001, 'noise_sd': 0.01, 'seed': 77}\n");
}

TEST_F(ParameterFileTest, BadSummationOrVariationNamesItsLine)
{
    const struct {
        const char *content;
        const char *message;   // after "parameter file 'bad.toml', "
    } faults[] = {
        {"[variation]\nspot_sd = -0.1\n",
         "line 2: spot_sd: spot_sd is a standard deviation: it cannot be negative, not '-0.1'"},
        {"[variation]\ngain_sd = 0.1\n", "line 2: unknown variation setting 'gain_sd'"},
        {"[variation]\nnn_A = 1\n",
         "line 2: unknown variation setting 'nn_A' (the parameters, summation and max_iterations come before "
         "[variation])"},
        {"[variation]\nsummation = \"exact\"\n",
         "line 2: unknown variation setting 'summation' (the parameters, summation and max_iterations come before "
         "[variation])"},
        {"spot_sd = 0.1\n",
         "line 1: unknown parameter 'spot_sd' (a device variation setting: it goes in the [variation] table)"},
        {"[variation]\nseed = 1.5\n",
         "line 2: seed: the chip seed must be a whole number from 0 to 9223372036854775807, not '1.5'"},
        {"[variation]\nseed = 9223372036854775808\n",
         "line 2: seed: the chip seed must be a whole number from 0 to 9223372036854775807, not "
         "'9223372036854775808'"},
        {"[variation]\nnoise_sd = 1e999\n", "line 2: noise_sd: '1e999' is not a valid floating point value"},
        {"[variation]\nnoise_sd =   # none\n", "line 2: no value for noise_sd"},
        {"[variation]\nspot_sd = 0.1\nspot_sd = 0.2\n", "line 3: spot_sd is set twice (first on line 2)"},
        {"[variation]\n\n[variation]\n", "line 3: [variation] appears twice (first on line 1)"},
        {"[variations]\n", "line 1: expected NAME = VALUE, not '[variations]'"},
        {"[[variation]]\n", "line 1: expected NAME = VALUE, not '[[variation]]'"},
        {"summation = exact\n", "line 1: summation must be \"ordered\" or \"exact\", in quotes, not 'exact'"},
        {"summation = \"Exact\"\n", "line 1: summation must be \"ordered\" or \"exact\", in quotes, not '\"Exact\"'"},
        {"summation = \"exact'\n", "line 1: summation must be \"ordered\" or \"exact\", in quotes, not '\"exact''"},
        {"summation = 'exact'\nsummation = \"exact\"\n", "line 2: summation is set twice (first on line 1)"},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.content);
        std::ofstream(Path("bad.toml"), std::ios::trunc) << fault.content;
        const Outcome outcome = Run({"--parameters", "bad.toml", "--seed", "1"});
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err, std::string("nn-batch: parameter file 'bad.toml', ") + fault.message + "\n" + kTryHelp);
        EXPECT_EQ(outcome.out, "");
    }
}
