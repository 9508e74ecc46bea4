// nn-bench --cross-threads: the ordered cross sums on one thread and split
// over two, at square sizes from 10 x 10 to 100 x 100; whole iterations in
// both modes with one and two threads from 8 x 8 to 100 x 100, and the exact
// iteration's crossover in median ratios; and at
// 100 x 100 on every vector path against the literal stages. Wall-clock time; each figure is the
// best of many rounds, the two counts taken in turn, so that a passing load
// on a shared machine weighs as little as it can.

#include "CrossSumThreads.h"
#include "EngineCross.h"
#include "EngineSimd.h"
#include "Iteration.h"
#include "Literal.h"
#include "Scenario.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 40;

// Microseconds per call of work, the best round of kRounds.
template <typename Work>
double BestMicroseconds(int calls, Work &&work, double best)
{
    const auto start = Clock::now();
    for (int n = 0; n < calls; ++n)
        work();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
    return std::min(best, us);
}

// Calls that take about a millisecond together, from a first guess.
template <typename Work>
int CallsPerRound(Work &&work)
{
    const auto start = Clock::now();
    work();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return std::max(1, int(1000.0 / std::max(us, 0.05)));
}

void CrossSumTable()
{
    std::printf("Cross sums, square networks (us per call, best of %d rounds)\n", kRounds);
    std::printf("%8s %12s %12s %12s %10s\n", "size", "additions", "1 thread", "2 threads", "1/2");
    std::mt19937 random(5);
    std::uniform_real_distribution<double> power(0.0, 1e-3);
    for (int size = 10; size <= 100; size += 5) {
        std::vector<double> opt(std::size_t(size) * size), sums(opt.size());
        for (double &x : opt)
            x = power(random);
        CrossSumThreads one, two;
        one.SetThreads(1);
        two.SetThreads(2);
        two.SetMinimumAdditions(0);
        auto single = [&] { one.Sum(opt.data(), size, size, sums.data()); };
        auto split = [&] { two.Sum(opt.data(), size, size, sums.data()); };
        split();   // starts the worker
        const int calls = CallsPerRound(single);
        double bestOne = 1e300, bestTwo = 1e300;
        for (int round = 0; round < kRounds; ++round) {
            bestOne = BestMicroseconds(calls, single, bestOne);
            for (int warm = 0; warm < std::max(4, calls / 10); ++warm)
                split();   // the worker awake, as from one iteration to the next
            bestTwo = BestMicroseconds(calls, split, bestTwo);
        }
        const char *mark = CrossSumThreads::Additions(size, size) >= CrossSumThreads::kMinimumAdditions ? " *" : "";
        std::printf("%8d %12zu %12.2f %12.2f %10.2f%s\n", size, CrossSumThreads::Additions(size, size), bestOne,
                    bestTwo, bestOne / bestTwo, mark);
    }
    std::printf("(* two threads at this size; from %zu additions on)\n\n", CrossSumThreads::kMinimumAdditions);
}

// A network of nn-bench's kind, iterated from its start again every 200
// iterations: the work of a network still on its way.
struct Run {
    Run(const NetworkRecord &start, Summation summation) : start(start), record(start), summation(summation) {}

    void Step()
    {
        if (++since == 200) {
            record = start;
            state.Iteration = 0;
            state.Converged = false;
            since = 0;
        }
        Iterate(record, state, noise, summation, &threads);
    }

    const NetworkRecord &start;
    NetworkRecord record;
    Summation summation;
    RunState state;
    NoiseGenerator noise{1};
    CrossSumThreads threads;
    int since = 0;
};

NetworkRecord Start(int size)
{
    NetworkRecord start = scenario::Network(size, size);
    start.os_Spots = 2.0 * (size + size - 2);
    start.ip_MinusNoise = 0.0;
    start.ip_PlusNoise = 0.0;
    scenario::Randomise(start, 11);
    return start;
}

// Whole iterations in both modes on one thread, on two with the thresholds
// as shipped, and on two with the output stage's passes split at every size
// (the rest as shipped, the iteration not in one job), or the input
// stage's, or the whole iteration in one job: the crossovers.
// Before each timed round a few untimed iterations, as in a run, where the
// worker is awake from one iteration to the next.
void IterationTable()
{
    std::printf("Whole iteration, square networks (us, best of %d rounds)\n", kRounds);
    std::printf("%8s %8s %10s %10s %10s %10s %10s %8s\n", "size", "mode", "1 thread", "2 threads", "output 2",
                "input 2", "one job 2", "1/2");
    constexpr std::size_t kNever = std::size_t(-1);
    for (int size : {8, 16, 24, 32, 40, 50, 64, 72, 80, 90, 100})
        for (Summation summation : {Summation::Ordered, Summation::Exact}) {
            const NetworkRecord start = Start(size);
            Run one(start, summation), two(start, summation), output(start, summation), input(start, summation),
                job(start, summation);
            one.threads.SetThreads(1);
            two.threads.SetThreads(2);
            output.threads.SetThreads(2);
            output.threads.SetMinimumNeurons(CrossSumThreads::Passes::Output, 0);
            output.threads.SetMinimumNeurons(CrossSumThreads::Passes::Input, kNever);
            output.threads.SetMinimumNeurons(CrossSumThreads::Passes::Iteration, kNever);
            input.threads.SetThreads(2);
            input.threads.SetMinimumNeurons(CrossSumThreads::Passes::Output, kNever);
            input.threads.SetMinimumNeurons(CrossSumThreads::Passes::Input, 0);
            input.threads.SetMinimumNeurons(CrossSumThreads::Passes::Iteration, kNever);
            job.threads.SetThreads(2);
            job.threads.SetMinimumAdditions(0);
            job.threads.SetMinimumNeurons(CrossSumThreads::Passes::Iteration, 0);
            Run *runs[] = {&one, &two, &output, &input, &job};
            double best[5] = {1e300, 1e300, 1e300, 1e300, 1e300};
            const int calls = CallsPerRound([&] { one.Step(); });
            for (int round = 0; round < kRounds; ++round)
                for (int n = 0; n < 5; ++n) {
                    for (int warm = 0; warm < std::max(4, calls / 10); ++warm)
                        runs[n]->Step();
                    best[n] = BestMicroseconds(calls, [&] { runs[n]->Step(); }, best[n]);
                }
            std::printf("%8d %8s %10.2f %10.2f %10.2f %10.2f %10.2f %8.2f\n", size, SummationName(summation), best[0],
                        best[1], best[2], best[3], best[4], best[0] / best[1]);
        }
    std::printf("(two threads share the output stage's passes from %zu neurons on, the input stage's from %zu; "
                "the iteration is one job from %zu)\n\n",
                CrossSumThreads::kMinimumOutputNeurons, CrossSumThreads::kMinimumInputNeurons,
                CrossSumThreads::kMinimumIterationNeurons);
}

// The iteration on one thread against one job of two at every size, in
// both modes:
// rounds of whole 200-iteration stretches from the start (at least 10 ms
// each way), the two taken in turn and the first alternating; the median of
// the rounds' ratios, and the quartiles beside it. Steadier on a shared
// machine than the best rounds above.
void JobCrossover()
{
    constexpr int kRatioRounds = 41;
    std::printf("Iteration, one thread / one job of two threads (median of %d rounds of 200-iteration "
                "stretches)\n",
                kRatioRounds);
    std::printf("%8s %8s %10s %10s %8s %16s\n", "size", "mode", "1 thread", "one job 2", "1/2", "middle half");
    for (Summation summation : {Summation::Ordered, Summation::Exact})
        for (int size : {16, 24, 32, 40, 50, 64, 80, 100}) {
            const NetworkRecord start = Start(size);
            Run one(start, summation), job(start, summation);
            one.threads.SetThreads(1);
            job.threads.SetThreads(2);
            job.threads.SetMinimumAdditions(0);
            job.threads.SetMinimumNeurons(CrossSumThreads::Passes::Iteration, 0);
            Run *runs[] = {&one, &job};
            std::vector<double> times[2], ratios;
            for (int round = 0; round < kRatioRounds; ++round) {
                double us[2];
                for (int k = 0; k < 2; ++k) {
                    const int n = round % 2 == 0 ? k : 1 - k;
                    Run &run = *runs[n];
                    int stretches = 0;
                    const auto begin = Clock::now();
                    double elapsed;
                    do {
                        run.since = 199;   // the next step starts from the beginning
                        for (int step = 0; step < 200; ++step)
                            run.Step();
                        ++stretches;
                        elapsed = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
                    } while (elapsed < 10000.0);
                    us[n] = elapsed / (200.0 * stretches);
                    times[n].push_back(us[n]);
                }
                ratios.push_back(us[0] / us[1]);
            }
            for (auto *values : {&times[0], &times[1], &ratios})
                std::sort(values->begin(), values->end());
            const int middle = kRatioRounds / 2;
            std::printf("%8d %8s %10.2f %10.2f %8.2f %7.2f .. %.2f\n", size, SummationName(summation),
                        times[0][middle], times[1][middle], ratios[middle], ratios[kRatioRounds / 4],
                        ratios[3 * kRatioRounds / 4]);
        }
    std::printf("(the iteration is one job from %zu neurons on)\n\n", CrossSumThreads::kMinimumIterationNeurons);
}

// A whole iteration at 100 x 100 (os_Spots = 396) on every vector path,
// one and two threads, in both modes, and the literal stages: how many
// times faster.
void PathsAt100()
{
    constexpr int kSize = 100;
    const NetworkRecord start = Start(kSize);
    NetworkRecord literalRecord = start;
    NoiseGenerator literalNoise(1);
    int iteration = 0, since = 0;
    bool converged = false;
    auto literalStep = [&] {
        if (++since == 200) {
            literalRecord = start;
            iteration = 0;
            converged = false;
            since = 0;
        }
        literal::Iterate(literalRecord, iteration, converged, literalNoise);
    };
    double literalBest = 1e300;
    for (int round = 0; round < 5; ++round)
        literalBest = BestMicroseconds(20, literalStep, literalBest);
    std::printf("Whole iteration, 100x100 (us, best of %d rounds), literal stages %.0f us\n", kRounds, literalBest);
    std::printf("%10s %8s %10s %10s %12s %12s\n", "path", "mode", "1 thread", "2 threads", "literal/1", "literal/2");
    for (SimdPath path : kAllSimdPaths) {
        if (!SimdPathSupported(path) || path == SimdPath::Portable)
            continue;
        SelectSimdPath(path);
        for (Summation summation : {Summation::Ordered, Summation::Exact}) {
            Run one(start, summation), two(start, summation);
            one.threads.SetThreads(1);
            two.threads.SetThreads(2);
            Run *runs[] = {&one, &two};
            double best[2] = {1e300, 1e300};
            for (int round = 0; round < kRounds; ++round)
                for (int n = 0; n < 2; ++n) {
                    for (int warm = 0; warm < 5; ++warm)
                        runs[n]->Step();
                    best[n] = BestMicroseconds(50, [&] { runs[n]->Step(); }, best[n]);
                }
            std::printf("%10s %8s %10.1f %10.1f %12.1f %12.1f\n", SimdPathName(path), SummationName(summation),
                        best[0], best[1], literalBest / best[0], literalBest / best[1]);
        }
    }
    SelectSimdPath(BestSimdPath());
}

} // namespace

int RunCrossThreadsBenchmark()
{
    CrossSumTable();
    IterationTable();
    JobCrossover();
    PathsAt100();
    return 0;
}

int RunJobCrossoverBenchmark()
{
    JobCrossover();
    return 0;
}
