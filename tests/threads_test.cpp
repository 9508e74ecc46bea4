// The ordered cross sums on two threads: the same doubles as one thread and
// as the plain loop, for the split rows and for whole runs.

#include "simd_paths.hpp"
#include "CrossSumThreads.h"
#include "EngineCross.h"
#include "EngineSimd.h"
#include "Iteration.h"
#include "Literal.h"
#include "Scenario.h"
#include "Simulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// How long a test waits for the worker to take part in a job: only a guard
// against a hang, as long as a machine many times busier than idle may
// keep the worker from its processor.
constexpr auto kWorkerPatience = std::chrono::seconds(300);

using scenario::SameBits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> LiteralCrossSums(const std::vector<double> &opt, int rows, int cols)
{
    std::vector<double> sums(opt.size());
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            double sum = 0.0;
            for (int k = 0; k < rows; ++k)
                if (k != i)
                    sum = sum + opt[k * cols + j];
            for (int k = 0; k < cols; ++k)
                if (k != j)
                    sum = sum + opt[i * cols + k];
            sums[i * cols + j] = sum;
        }
    return sums;
}

// Values of very different sizes and signs, and zeros of both signs: every
// change in the order of a neuron's additions shows.
std::vector<double> RandomPowers(int rows, int cols, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> exponent(-20.0, 20.0);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<double> opt(std::size_t(rows) * cols);
    for (double &x : opt) {
        const int p = pick(random);
        x = p == 0 ? -0.0 : p == 1 ? 0.0 : (p % 2 ? -1 : 1) * std::pow(10.0, exponent(random));
    }
    return opt;
}

// Under emulation (NN_EMULATED set, as the arm64 check does) the long tests
// keep every size and kind of hand-over but run fewer iterations.
bool Emulated()
{
    return std::getenv("NN_EMULATED") != nullptr;
}

std::string Mismatch(const std::vector<double> &got, const std::vector<double> &expected)
{
    for (std::size_t n = 0; n < got.size(); ++n)
        if (!SameBits(got[n], expected[n]))
            return "neuron " + std::to_string(n) + ": " + std::to_string(got[n]) + " vs "
                + std::to_string(expected[n]);
    return "";
}

// -------------------------------------------------------------- the sums

TEST(CrossSumThreads, SameDoublesAsOneThreadAndThePlainLoop)
{
    // Squares on both sides of the two-thread threshold, the largest
    // network, and the narrowest in both directions.
    int square = 2;
    while (CrossSumThreads::Additions(square, square) < CrossSumThreads::kMinimumAdditions)
        ++square;
    const std::pair<int, int> sizes[] = {{2, 2},   {2, 3},   {3, 2},    {5, 7},   {2, 100},         {100, 2},
                                         {40, 63}, {63, 40}, {13, 99}, {100, 100}, {square - 1, square - 1},
                                         {square, square}};
    std::uint32_t seed = 1;
    for (auto [rows, cols] : sizes) {
        const std::vector<double> opt = RandomPowers(rows, cols, seed++);
        const std::vector<double> expected = LiteralCrossSums(opt, rows, cols);
        for (SimdPath path : SupportedPaths()) {
            PathScope scope(path);
            SCOPED_TRACE(testing::Message() << rows << "x" << cols << " on " << SimdPathName(path));
            std::vector<double> one(opt.size(), kNaN);
            CrossSums(opt.data(), rows, cols, one.data());
            EXPECT_EQ(Mismatch(one, expected), "") << "one thread";

            // Threshold as shipped, then split at every size.
            for (std::size_t minimum : {CrossSumThreads::kMinimumAdditions, std::size_t(0)}) {
                CrossSumThreads threads;
                ASSERT_TRUE(threads.SetThreads(2));
                threads.SetMinimumAdditions(minimum);
                for (int repeat = 0; repeat < 3; ++repeat) {   // the parked worker takes the next job
                    std::vector<double> two(opt.size(), kNaN);
                    threads.Sum(opt.data(), rows, cols, two.data());
                    ASSERT_EQ(Mismatch(two, expected), "") << "two threads from " << minimum << " additions";
                }
            }
            CrossSumThreads single;
            ASSERT_TRUE(single.SetThreads(1));
            single.SetMinimumAdditions(0);
            std::vector<double> kept(opt.size(), kNaN);
            single.Sum(opt.data(), rows, cols, kept.data());
            EXPECT_EQ(Mismatch(kept, expected), "") << "threads set to 1";
        }
        const int split = CrossSumThreads::SplitRow(rows, cols);
        EXPECT_GE(split, 1);
        EXPECT_LT(split, rows);
    }
}

// Any two neighbouring row ranges give the whole sums, and a range writes
// its own rows only.
TEST(CrossSumRows, RangesComposeAndTouchOnlyTheirRows)
{
    for (auto [rows, cols] : {std::pair{7, 5}, std::pair{4, 9}, std::pair{2, 2}}) {
        const std::vector<double> opt = RandomPowers(rows, cols, 40 + rows);
        const std::vector<double> expected = LiteralCrossSums(opt, rows, cols);
        for (SimdPath path : SupportedPaths()) {
            PathScope scope(path);
            for (int first = 0; first <= rows; ++first)
                for (int end = first; end <= rows; ++end) {
                    SCOPED_TRACE(testing::Message() << rows << "x" << cols << " rows " << first << ".." << end
                                                    << " on " << SimdPathName(path));
                    std::vector<double> sums(opt.size(), kNaN);
                    CrossSumRows(opt.data(), rows, cols, sums.data(), first, end);
                    for (int n = 0; n < rows * cols; ++n) {
                        const bool inside = n / cols >= first && n / cols < end;
                        ASSERT_TRUE(SameBits(sums[n], inside ? expected[n] : kNaN)) << "neuron " << n;
                    }
                }
        }
    }
}

// The worker's rows raise their flags on the calling thread, where the
// stage reads them. Row 0 is the caller's and adds only finite terms; row
// 1, the worker's, adds two huge powers or two opposite infinities.
TEST(CrossSumThreads, TheWorkersFloatingPointFlagsReachTheCaller)
{
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const struct {
        const char *name;
        std::vector<double> opt;
        int flag;
    } cases[] = {
        {"overflow", {0, 0, 0, 1e308, 1e308, 1e308}, FE_OVERFLOW},
        {"invalid", {0, 0, 0, kInf, -kInf, 1}, FE_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(CrossSumThreads::SplitRow(2, 3), 1);
        std::vector<double> sums(6);
        std::feclearexcept(FE_ALL_EXCEPT);
        CrossSumRows(c.opt.data(), 2, 3, sums.data(), 0, 1);   // the caller's row alone: no flag
        ASSERT_FALSE(std::fetestexcept(c.flag));

        CrossSumThreads threads;
        ASSERT_TRUE(threads.SetThreads(2));
        threads.SetMinimumAdditions(0);
        // Until the worker has summed row 1 (the caller sums it when the
        // worker is late).
        const auto deadline = std::chrono::steady_clock::now() + kWorkerPatience;
        bool workerSummed = false;
        while (!workerSummed) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker never took part";
            threads.Prepare(2, 3);
            const std::size_t before = threads.WorkerParts();
            std::feclearexcept(FE_ALL_EXCEPT);
            threads.Sum(c.opt.data(), 2, 3, sums.data());
            workerSummed = threads.WorkerParts() > before;
            EXPECT_TRUE(std::fetestexcept(c.flag));
        }
        std::feclearexcept(FE_ALL_EXCEPT);
        const std::vector<double> finite = {1, 2, 3, 4, 5, 6};
        threads.Sum(finite.data(), 2, 3, sums.data());   // the last job's flags do not stay
        EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO));
    }
}

// Many hand-overs on a network of the size that splits by default, in every
// pattern the worker meets: a sum right after another, a sum announced by
// Prepare, a sum after a pause long enough for the worker to sleep in the
// kernel, a pool ended while its worker is awake and one ended while it
// sleeps; each pool started anew. Every sum has the one-thread doubles, and
// the worker has summed its rows in some of them (not only the caller).
TEST(CrossSumThreads, ManyHandOversGiveTheOneThreadSums)
{
    constexpr int kSize = 100;
    const std::vector<double> opt = RandomPowers(kSize, kSize, 11);
    std::vector<double> expected(opt.size());
    CrossSums(opt.data(), kSize, kSize, expected.data());
    std::size_t workerSums = 0;
    for (int pool = 0; pool < 12; ++pool) {
        CrossSumThreads threads;
        ASSERT_TRUE(threads.SetThreads(2));
        ASSERT_GE(CrossSumThreads::Additions(kSize, kSize), CrossSumThreads::kMinimumAdditions);
        for (int n = 0; n < 40; ++n) {
            if (n % 3 == 1)
                threads.Prepare(kSize, kSize);
            if (n % 10 == 9)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::vector<double> sums(opt.size(), kNaN);
            threads.Sum(opt.data(), kSize, kSize, sums.data());
            ASSERT_EQ(Mismatch(sums, expected), "") << "pool " << pool << ", sum " << n;
        }
        if (pool % 2 == 0)
            threads.Prepare(kSize, kSize);   // ended while awake
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));   // ended while asleep
        workerSums += threads.WorkerParts();
    }
    // On a busy machine the worker may not wake in time for any of these
    // sums (the caller then sums both halves): go on until it has taken part.
    const auto deadline = std::chrono::steady_clock::now() + kWorkerPatience;
    while (workerSums == 0 && std::chrono::steady_clock::now() < deadline) {
        CrossSumThreads threads;
        ASSERT_TRUE(threads.SetThreads(2));
        for (int n = 0; n < 40; ++n) {
            std::vector<double> sums(opt.size(), kNaN);
            threads.Sum(opt.data(), kSize, kSize, sums.data());
            ASSERT_EQ(Mismatch(sums, expected), "") << "extra sum " << n;
        }
        workerSums += threads.WorkerParts();
    }
    EXPECT_GT(workerSums, 0u);
}

TEST(CrossSumThreads, ThreadCountSettings)
{
    CrossSumThreads threads;
    for (int refused : {0, 3, -1}) {
        EXPECT_FALSE(threads.SetThreads(refused)) << refused;
        EXPECT_EQ(threads.Threads(), DefaultCrossSumThreads());
    }

    const char *before = std::getenv("NN_THREADS");
    const std::string saved = before ? before : "";
    const int many = std::thread::hardware_concurrency() == 1 ? 1 : 2;
    const std::pair<const char *, int> settings[] = {{"1", 1}, {"2", many}, {"", many}, {"one", many}};
    for (auto [value, expected] : settings) {
        setenv("NN_THREADS", value, 1);
        EXPECT_EQ(DefaultCrossSumThreads(), expected) << "NN_THREADS=" << value;
        Simulation simulation;
        EXPECT_EQ(simulation.Threads(), expected) << "NN_THREADS=" << value;
    }
    unsetenv("NN_THREADS");
    EXPECT_EQ(DefaultCrossSumThreads(), many);
    if (before)
        setenv("NN_THREADS", saved.c_str(), 1);
}

// The balanced split moves a row per job towards where both parts take as
// long, by their times per row, within the middle half of the rows; jobs
// the caller did alone or of another split leave it, and another size
// starts again from half.
TEST(CrossSumThreads, BalancedSplitFollowsThePartsTimes)
{
    CrossSumThreads threads;
    ASSERT_EQ(threads.BalancedSplit(100), 50);
    // Part 0's rows cost twice part 1's: both take as long at 33 1/3 rows.
    auto job = [&](double slower, bool workerRan = true) {
        const int split = threads.BalancedSplit(100);
        threads.PartsTook(100, split, split * slower * 1e-6, (100 - split) * 1e-6, workerRan);
        return threads.BalancedSplit(100);
    };
    EXPECT_EQ(job(2.0), 49);
    EXPECT_EQ(job(2.0, false), 49);   // the caller did both parts
    threads.PartsTook(100, 48, 1e-3, 1e-6, true);   // not the current split
    EXPECT_EQ(threads.BalancedSplit(100), 49);
    for (int n = 0; n < 40; ++n)
        job(2.0);
    EXPECT_EQ(threads.BalancedSplit(100), 34);

    // Far apart: no further than a quarter of the rows either way.
    for (int n = 0; n < 100; ++n)
        job(20.0);
    EXPECT_EQ(threads.BalancedSplit(100), 25);
    for (int n = 0; n < 100; ++n)
        job(0.01);
    EXPECT_EQ(threads.BalancedSplit(100), 75);

    EXPECT_EQ(threads.BalancedSplit(60), 30);
    threads.StartBalanceAt(2, 1);
    for (double slower : {10.0, 0.1})
        for (int n = 0; n < 5; ++n) {
            threads.PartsTook(2, 1, slower, 1.0, true);
            EXPECT_EQ(threads.BalancedSplit(2), 1);
        }
}

// A worker found wanting leaves the next iterations to the caller: 1, 2, 4
// ... of them (up to kAloneMost) each time it is found wanting again,
// nothing split meanwhile; one job that pays starts the count from 1 again.
// One late job among good ones is not enough.
TEST(CrossSumThreads, AWorkerThatCostsMoreThanItSavesIsLeftOutForLonger)
{
    CrossSumThreads threads;
    ASSERT_TRUE(threads.SetThreads(2));
    threads.SetMinimumAdditions(0);
    threads.SetMinimumNeurons(0);
    ASSERT_TRUE(threads.SplitsNeurons(CrossSumThreads::Passes::Iteration, 2500));
    for (int n = 0; n < 8; ++n)
        threads.WeighWorker(1e-4);
    threads.WeighWorker(-2e-4);   // one late wake-up
    EXPECT_EQ(threads.AloneIterations(), 0);

    auto alone = [&] {   // iterations until the worker is tried again
        int iterations = 0;
        for (; threads.AloneIterations() > 0; ++iterations) {
            EXPECT_FALSE(threads.SplitsNeurons(CrossSumThreads::Passes::Iteration, 2500));
            EXPECT_FALSE(threads.SplitsSums(100, 100));
            threads.Prepare(100, 100);
        }
        EXPECT_TRUE(threads.SplitsSums(100, 100));
        return iterations;
    };
    int expected = 1;
    for (int round = 0; round < 14; ++round) {
        threads.WeighWorker(-1.0);
        EXPECT_EQ(alone(), expected) << "round " << round;
        expected = std::min(2 * expected, CrossSumThreads::kAloneMost);
    }
    threads.WeighWorker(1.0);
    threads.WeighWorker(-100.0);
    EXPECT_EQ(alone(), 1);
}

// ------------------------------------------------------------------ runs

// Which passes two threads share, forced at every size: the ordered sums
// with the passes over the neurons, or the passes over the neurons alone
// (as in the ordered mode between the thresholds); the exact mode's
// iteration in one job, or its stages each on their own.
struct Split {
    const char *name;
    std::size_t additions, neurons, iteration;
};
constexpr std::size_t kNever = std::size_t(-1);
constexpr Split kSplits[] = {{"sums and neurons", 0, 0, 0},
                             {"neurons only", kNever, 0, 0},
                             {"stages apart", 0, 0, kNever}};

void Force(CrossSumThreads &threads, const Split &split)
{
    ASSERT_TRUE(threads.SetThreads(2));
    threads.SetWeighing(false);
    threads.SetMinimumAdditions(split.additions);
    threads.SetMinimumNeurons(split.neurons);
    threads.SetMinimumNeurons(CrossSumThreads::Passes::Iteration, split.iteration);
}

// Iterations with the stages split at every size, against the literal
// stages (ordered) and one thread (exact, whose literal stages are in the
// exact-sum tests), plane by plane after every iteration, with noise on.
TEST(CrossSumThreads, IterationsMatchTheLiteralStages)
{
    const struct {
        int rows, cols, iterations;
    } cases[] = {{2, 100, 200}, {100, 2, 200}, {6, 9, 300}, {1, 13, 100}, {3, 3, 100}, {40, 40, 40}, {100, 100, 25}};
    const int scale = Emulated() ? 5 : 1;
    for (const auto &c : cases)
        for (const Split &split : kSplits) {
            SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << ", " << split.name);
            NetworkRecord engine = scenario::Network(c.rows, c.cols);
            scenario::Randomise(engine, 3, 20.0);
            NetworkRecord oracle = engine, exactTwo = engine, exactOne = engine;
            CrossSumThreads threads, exactThreads;
            Force(threads, split);
            Force(exactThreads, split);
            RunState state, exactTwoState, exactOneState;
            NoiseGenerator engineNoise(7), oracleNoise(7), exactTwoNoise(7), exactOneNoise(7);
            int iteration = 0;
            bool converged = false;
            for (int n = 0; n < c.iterations / scale; ++n) {
                const StageResult result = Iterate(engine, state, engineNoise, Summation::Ordered, &threads);
                literal::Iterate(oracle, iteration, converged, oracleNoise);
                ASSERT_EQ(result.error, FpError::None);
                ASSERT_EQ(scenario::RecordDifference(engine, oracle), "") << "iteration " << iteration;
                ASSERT_EQ(state.Converged, converged) << "iteration " << iteration;
                ASSERT_EQ(engineNoise.State(), oracleNoise.State()) << "iteration " << iteration;

                const StageResult two = Iterate(exactTwo, exactTwoState, exactTwoNoise, Summation::Exact, &exactThreads);
                const StageResult one = Iterate(exactOne, exactOneState, exactOneNoise, Summation::Exact);
                ASSERT_EQ(two.error, one.error);
                ASSERT_EQ(two.settled, one.settled);
                ASSERT_EQ(scenario::RecordDifference(exactTwo, exactOne), "") << "exact, iteration " << n;
                ASSERT_EQ(exactTwoState.Converged, exactOneState.Converged) << "exact, iteration " << n;
                ASSERT_EQ(exactTwoNoise.State(), exactOneNoise.State()) << "exact, iteration " << n;
            }
        }
}

TEST(NoiseGenerator, SkipIsThatManyDraws)
{
    for (std::uint64_t count : {0, 1, 2, 3, 8, 1000, 4097, 65536, 99999}) {
        NoiseGenerator drawn(12345), skipped(12345);
        for (std::uint64_t n = 0; n < count; ++n)
            drawn.Next();
        skipped.Skip(count);
        EXPECT_EQ(skipped.State(), drawn.State()) << count;
    }
}

// Floating-point errors met on the worker's neurons alone: each stage
// reports the error one thread reports, the input stage's flags stay out of
// the output stage's, and an output stage that fails leaves the input
// plane as one thread leaves it. The worker may be late for any one stage
// (the caller then does its part): the stages are repeated until it has
// done its part in every case.
TEST(CrossSumThreads, StageErrorsOnTheWorkersNeuronsAsOnOneThread)
{
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // 2 x 8: the worker's part is row 1 in every split.
    auto network = [] {
        NetworkRecord r = scenario::Network(2, 8);
        r.op_MinV = 0.0;
        r.op_MaxV = 10.0;
        r.nn_Beta = 1.0;
        r.ReqPlane.Fill(0.0);
        r.MemPlane.Fill(1000.0);
        return r;
    };
    const struct {
        const char *name;
        std::function<void(NetworkRecord &)> change;
        FpError output, input;
    } cases[] = {
        {"sigmoid overflows", [](NetworkRecord &r) { for (int j = 0; j < 8; ++j) r.ReqPlane[1][j] = 1e308; },
         FpError::Overflow, FpError::None},
        {"sigmoid gives inf / inf",
         [](NetworkRecord &r) {
             for (int j = 0; j < 8; ++j) {
                 r.ReqPlane[1][j] = kInf;
                 r.MemPlane[1][j] = -1e6;
             }
         },
         FpError::Invalid, FpError::None},
        {"row sums overflow",
         [](NetworkRecord &r) {
             r.op_MaxV = 1.0;
             r.os_MinOO = 0.0;
             r.os_MaxOO = 1e308;
             r.os_Trans = 100.0;
             r.os_Spots = 1.0;
             for (int j = 0; j < 8; ++j) r.ReqPlane[1][j] = 1.0;
         },
         FpError::None, FpError::Overflow},
    };
    ASSERT_EQ(CrossSumThreads::SplitRow(2, 8, 0.0), 1);
    for (const auto &c : cases)
        for (const Split &split : kSplits)
            for (Summation summation : {Summation::Ordered, Summation::Exact}) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << split.name << ", " << SummationName(summation));
                CrossSumThreads threads;
                Force(threads, split);
                const auto deadline = std::chrono::steady_clock::now() + kWorkerPatience;
                bool workerOutput = false, workerInput = false;
                for (int round = 0; !(workerOutput && (workerInput || c.output != FpError::None)); ++round) {
                    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker never took part";
                    NetworkRecord one = network(), two = network();
                    c.change(one);
                    c.change(two);
                    RunState oneState, twoState;
                    NoiseGenerator oneNoise(3), twoNoise(3);
                    const FpError oneOutput = OutputStage(one, oneState).error;
                    threads.Prepare(2, 8);
                    std::size_t before = threads.WorkerParts();
                    const FpError twoOutput = OutputStage(two, twoState, &threads).error;
                    workerOutput |= threads.WorkerParts() > before;
                    ASSERT_EQ(oneOutput, c.output);
                    ASSERT_EQ(twoOutput, oneOutput);
                    if (oneOutput == FpError::None) {
                        const FpError oneInput = InputStage(one, oneNoise, summation).error;
                        before = threads.WorkerParts();
                        const FpError twoInput = InputStage(two, twoNoise, summation, &threads).error;
                        workerInput |= threads.WorkerParts() > before;
                        ASSERT_EQ(oneInput, c.input);
                        ASSERT_EQ(twoInput, oneInput);
                    }
                    ASSERT_EQ(scenario::RecordDifference(two, one), "") << "round " << round;
                }
            }
}

// The iteration in one job, and its stages shared one at a time (as above
// the largest network of one job), in both modes, with floating-point
// errors met on the worker's rows alone, on the caller's rows, or in a
// stage's constants, and planes that need the exact sums' long accumulator:
// the same error, planes, noise, convergence and watched flags as one
// thread, whatever flags were up before. An input stage that fails leaves the memory plane as it was,
// also on the rows whose part had no error. The worker may be late for any
// one iteration (the caller then does both parts): each case is repeated
// until it has done its part.
TEST(CrossSumThreads, IterationInOneJobFailsAsOneThread)
{
    constexpr int kWatched = FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO;
    // 2 x 8, outputs near 0 V in row 0 and near op_MaxV in row 1 (the
    // worker's): spots of 0 W and os_MaxOO W with the VCSEL set below.
    auto network = [] {
        NetworkRecord r = scenario::Network(2, 8);
        r.op_MinV = 0.0;
        r.op_MaxV = 1.0;
        r.nn_Beta = 1.0;
        r.os_MinOO = 0.0;
        r.os_MaxOO = 1.0;
        r.os_Trans = 100.0;
        r.os_Spots = 1.0;
        r.ReqPlane.Fill(0.0);
        for (int j = 0; j < 8; ++j)
            r.ReqPlane[1][j] = 1.0;
        r.MemPlane.Fill(1000.0);
        return r;
    };
    const struct {
        const char *name;
        std::function<void(NetworkRecord &)> change;
        FpError error;
    } cases[] = {
        {"no error", [](NetworkRecord &) {}, FpError::None},
        {"sigmoid overflows on the worker's rows",
         [](NetworkRecord &r) {
             r.op_MaxV = 10.0;
             for (int j = 0; j < 8; ++j) r.ReqPlane[1][j] = 1e308;
         },
         FpError::Overflow},
        {"sigmoid overflows on the caller's rows",
         [](NetworkRecord &r) {
             r.op_MaxV = 10.0;
             for (int j = 0; j < 8; ++j) r.ReqPlane[0][j] = 1e308;
         },
         FpError::Overflow},
        {"output constants overflow", [](NetworkRecord &r) { r.op_MinV = -1e308; r.op_MaxV = 1e308; },
         FpError::Overflow},
        // Detectors of row 1 see 7 W, of row 0 1 W: 7 W times the slope
        // overflows, 1 W does not.
        {"detectors overflow on the worker's rows",
         [](NetworkRecord &r) { r.ip_MaxV = 1e308; r.os_MinDet = 0.0; r.os_MaxDet = 2.0; }, FpError::Overflow},
        {"input constants overflow", [](NetworkRecord &r) { r.ip_MinV = -1e308; r.ip_MaxV = 1e308; },
         FpError::Overflow},
        // Spots some 2^100 apart: the long accumulator's sums.
        {"long accumulator", [](NetworkRecord &r) { r.os_MinOO = 1e-30; }, FpError::None},
        {"long accumulator overflows", [](NetworkRecord &r) { r.os_MaxOO = 1e308; }, FpError::Overflow},
        // Inputs of 0 V in row 0 and 1e300 V in row 1.
        {"memory overflows on the worker's rows",
         [](NetworkRecord &r) {
             r.ip_MinV = 0.0;
             r.ip_MaxV = 1e300;
             r.os_MinDet = 1.0;
             r.os_MaxDet = 7.0;
             r.nn_A = 1e10;
         },
         FpError::Overflow},
    };
    for (const auto &c : cases)
        for (int before : {0, FE_OVERFLOW | FE_UNDERFLOW | FE_INEXACT})
            for (Summation summation : {Summation::Exact, Summation::Ordered})
                for (bool oneJob : {true, false}) {
                    SCOPED_TRACE(testing::Message() << c.name << ", flags before " << before << ", "
                                                    << SummationName(summation) << (oneJob ? ", one job" : ", stages"));
                    CrossSumThreads threads;
                    ASSERT_TRUE(threads.SetThreads(2));
                    threads.SetWeighing(false);
                    threads.SetMinimumNeurons(oneJob ? CrossSumThreads::kMaximumIterationNeurons : 0);
                    threads.SetMinimumNeurons(CrossSumThreads::Passes::Iteration, 0);
                    if (!oneJob)
                        threads.SetMaximumIterationNeurons(15);
                    ASSERT_EQ(threads.SplitsNeurons(CrossSumThreads::Passes::Iteration, 16), oneJob);
                    threads.SetMinimumAdditions(0);
                    const auto deadline = std::chrono::steady_clock::now() + kWorkerPatience;
                    bool workerTookPart = false;
                    for (int round = 0; !workerTookPart; ++round) {
                        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker never took part";
                        NetworkRecord one = network();
                        c.change(one);
                        ASSERT_EQ(CheckParameters(one), std::nullopt);
                        NetworkRecord two = one;
                        RunState oneState, twoState;
                        NoiseGenerator oneNoise(3), twoNoise(3);
                        std::feclearexcept(FE_ALL_EXCEPT);
                        std::feraiseexcept(before);
                        const StageResult oneResult = Iterate(one, oneState, oneNoise, summation);
                        const int oneFlags = std::fetestexcept(FE_ALL_EXCEPT);
                        const std::size_t parts = threads.WorkerParts();
                        std::feclearexcept(FE_ALL_EXCEPT);
                        std::feraiseexcept(before);
                        const StageResult twoResult = Iterate(two, twoState, twoNoise, summation, &threads);
                        const int twoFlags = std::fetestexcept(FE_ALL_EXCEPT);
                        workerTookPart = threads.WorkerParts() > parts;
                        ASSERT_EQ(oneResult.error, c.error);
                        ASSERT_EQ(twoResult.error, oneResult.error) << "round " << round;
                        ASSERT_EQ(twoResult.settled, oneResult.settled) << "round " << round;
                        ASSERT_EQ(twoFlags & kWatched, oneFlags & kWatched) << "round " << round;
                        ASSERT_EQ(twoFlags & before & ~kWatched, before & ~kWatched) << "round " << round;
                        ASSERT_EQ(scenario::RecordDifference(two, one), "") << "round " << round;
                        ASSERT_EQ(twoNoise.State(), oneNoise.State()) << "round " << round;
                        ASSERT_EQ(twoState.Converged, oneState.Converged) << "round " << round;
                    }
                }
    std::feclearexcept(FE_ALL_EXCEPT);
}

struct RunOutcome {
    CommandResult result;
    int iteration = 0;
    bool converged = false;
    NetworkRecord record;
    std::uint32_t noise = 0;
};

RunOutcome ManyIterations(int size, int threads, std::uint32_t seed, Summation summation, int iterations)
{
    Simulation simulation;
    RunOutcome outcome;
    if (simulation.Allocate(size, size) || !simulation.SetThreads(threads))
        return outcome;
    simulation.SetSummation(summation);
    simulation.Record().os_Spots = 396;
    scenario::Randomise(simulation.Record(), seed, 20.0);
    simulation.Seed(seed);
    outcome.result = simulation.Iterate(iterations);
    outcome.iteration = simulation.Iteration();
    outcome.converged = simulation.Converged();
    outcome.record = simulation.Record();
    outcome.noise = simulation.NoiseState();
    return outcome;
}

// Long commands on 100 x 100 networks, two simulations at a time on threads
// of their own, each with its own worker: the same planes, flags and noise as
// one thread, in both modes.
TEST(CrossSumThreads, LongCommandsOfSimulationsOnSeveralThreadsMatchOneThread)
{
    constexpr int kSize = 100;
    ASSERT_GE(CrossSumThreads::Additions(kSize, kSize), CrossSumThreads::kMinimumAdditions);
    ASSERT_GE(std::size_t(kSize) * kSize, CrossSumThreads::kMinimumIterationNeurons);
    const int iterations = Emulated() ? 100 : 1000;
    for (Summation summation : {Summation::Ordered, Summation::Exact}) {
        SCOPED_TRACE(SummationName(summation));
        RunOutcome two[2];
        std::thread first([&] { two[0] = ManyIterations(kSize, 2, 21, summation, iterations); });
        std::thread second([&] { two[1] = ManyIterations(kSize, 2, 22, summation, iterations); });
        first.join();
        second.join();
        for (int n = 0; n < 2; ++n) {
            SCOPED_TRACE(testing::Message() << "seed " << 21 + n);
            const RunOutcome one = ManyIterations(kSize, 1, 21 + n, summation, iterations);
            ASSERT_TRUE(one.result.Ok()) << one.result.message;
            ASSERT_TRUE(two[n].result.Ok()) << two[n].result.message;
            EXPECT_EQ(one.iteration, iterations);
            EXPECT_EQ(two[n].iteration, one.iteration);
            EXPECT_EQ(two[n].converged, one.converged);
            EXPECT_EQ(scenario::RecordDifference(two[n].record, one.record), "");
            EXPECT_EQ(two[n].noise, one.noise);
        }
    }
}

} // namespace
