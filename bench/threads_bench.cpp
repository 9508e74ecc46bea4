// nn-bench --cross-threads: the ordered cross sums on one thread and split
// over two, at square sizes from 10 x 10 to 100 x 100, and a whole iteration
// at 100 x 100 with one and two threads. Wall-clock time; each figure is the
// best of many rounds, the two counts taken in turn, so that a passing load
// on a shared machine weighs as little as it can.

#include "CrossSumThreads.h"
#include "EngineCross.h"
#include "Iteration.h"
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
            bestTwo = BestMicroseconds(calls, split, bestTwo);
        }
        const char *mark = CrossSumThreads::Additions(size, size) >= CrossSumThreads::kMinimumAdditions ? " *" : "";
        std::printf("%8d %12zu %12.2f %12.2f %10.2f%s\n", size, CrossSumThreads::Additions(size, size), bestOne,
                    bestTwo, bestOne / bestTwo, mark);
    }
    std::printf("(* two threads at this size; from %zu additions on)\n\n", CrossSumThreads::kMinimumAdditions);
}

void IterationAt100()
{
    constexpr int kSize = 100;
    NetworkRecord start = scenario::Network(kSize, kSize);
    start.os_Spots = 2.0 * (kSize + kSize - 2);
    start.ip_MinusNoise = 0.0;
    start.ip_PlusNoise = 0.0;
    scenario::Randomise(start, 11);

    struct Run {
        Run(const NetworkRecord &start) : record(start) {}
        NetworkRecord record;
        RunState state;
        NoiseGenerator noise{1};
        CrossSumThreads threads;
        int since = 0;
    };
    Run runs[2] = {start, start};
    runs[0].threads.SetThreads(1);
    runs[1].threads.SetThreads(2);
    double best[2] = {1e300, 1e300};
    for (int round = 0; round < kRounds; ++round)
        for (int n = 0; n < 2; ++n) {
            Run &run = runs[n];
            best[n] = BestMicroseconds(
                100,
                [&] {
                    // Back to the start every 200 iterations: the work of a
                    // network still on its way.
                    if (++run.since == 200) {
                        run.record = start;
                        run.state.Iteration = 0;
                        run.state.Converged = false;
                        run.since = 0;
                    }
                    Iterate(run.record, run.state, run.noise, Summation::Ordered, &run.threads);
                },
                best[n]);
        }
    std::printf("Whole iteration, 100x100, ordered sums (us, best of %d rounds of 100)\n", kRounds);
    std::printf("  1 thread %.1f   2 threads %.1f   1/2 %.2f\n", best[0], best[1], best[0] / best[1]);
}

} // namespace

int RunCrossThreadsBenchmark()
{
    CrossSumTable();
    IterationAt100();
    return 0;
}
