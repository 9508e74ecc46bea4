// The detector sums of one input stage, three ways: the ordered sums of the
// engine (each detector's partners added in their fixed order), the
// order-free exact sums (two-double row and column sums, on each instruction
// set this processor has), and the long accumulator those fall back to; and
// a whole iteration in each summation mode, on one thread and on two (wall
// time, as the NumPy script's is taken). The network is nn-bench's:
// default parameters, os_Spots = 2 (rows + cols - 2), requests spread over
// all stages, zero noise, the state back at its start every 200 iterations.

#include "CrossSumThreads.h"
#include "EngineCross.h"
#include "ExactSum.h"
#include "Iteration.h"
#include "Scenario.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int kSizes[] = {8, 16, 32, 50, 100};

std::vector<double> Spots(int size)
{
    NetworkRecord record = scenario::Network(size, size);
    record.os_Spots = 2.0 * (size + size - 2);
    scenario::Randomise(record, 11);
    RunState state;
    NoiseGenerator noise;
    Iterate(record, state, noise);
    return std::vector<double>(record.OptPlane.data(), record.OptPlane.data() + record.OptPlane.size());
}

void Ordered(benchmark::State &bench, int size)
{
    const std::vector<double> spots = Spots(size);
    std::vector<double> sums(spots.size());
    for (auto _ : bench) {
        CrossSums(spots.data(), size, size, sums.data());
        benchmark::DoNotOptimize(sums.data());
        benchmark::ClobberMemory();
    }
}

void Exact(benchmark::State &bench, int size, SimdPath path)
{
    const std::vector<double> spots = Spots(size);
    std::vector<double> sums(spots.size());
    if (ExactCrossSums(spots.data(), size, size, sums.data(), path) != ExactSumMethod::Expansions)
        bench.SkipWithError("the plane needs the accumulator");
    for (auto _ : bench) {
        ExactCrossSums(spots.data(), size, size, sums.data(), path);
        benchmark::DoNotOptimize(sums.data());
        benchmark::ClobberMemory();
    }
}

void Accumulator(benchmark::State &bench, int size)
{
    const std::vector<double> spots = Spots(size);
    std::vector<double> sums(spots.size());
    for (auto _ : bench) {
        ExactCrossSumsByAccumulator(spots.data(), size, size, sums.data());
        benchmark::DoNotOptimize(sums.data());
        benchmark::ClobberMemory();
    }
}

void WholeIteration(benchmark::State &bench, int size, Summation summation, int threadCount)
{
    CrossSumThreads threads;
    threads.SetThreads(threadCount);
    NetworkRecord start = scenario::Network(size, size);
    start.os_Spots = 2.0 * (size + size - 2);
    start.ip_MinusNoise = 0.0;
    start.ip_PlusNoise = 0.0;
    scenario::Randomise(start, 11);
    NetworkRecord record = start;
    RunState state;
    NoiseGenerator noise;
    int sinceRestart = 0;
    for (auto _ : bench) {
        if (sinceRestart++ == 200) {
            bench.PauseTiming();
            record = start;
            state.Iteration = 0;
            state.Converged = false;
            noise.Seed(1);
            sinceRestart = 0;
            bench.ResumeTiming();
        }
        Iterate(record, state, noise, summation, &threads);
        benchmark::ClobberMemory();
    }
}

} // namespace

int main(int argc, char **argv)
{
    // SSE2 runs the portable path's exact sums.
    const SimdPath paths[] = {SimdPath::Portable, SimdPath::Avx2, SimdPath::Avx512};
    for (int size : kSizes) {
        const std::string suffix = "/" + std::to_string(size) + "x" + std::to_string(size);
        benchmark::RegisterBenchmark(("Ordered" + suffix).c_str(), Ordered, size);
        for (SimdPath path : paths)
            if (SimdPathSupported(path))
                benchmark::RegisterBenchmark(("Exact " + std::string(SimdPathName(path)) + suffix).c_str(), Exact,
                                             size, path);
        benchmark::RegisterBenchmark(("Accumulator" + suffix).c_str(), Accumulator, size);
    }
    for (int size : kSizes)
        for (Summation summation : {Summation::Ordered, Summation::Exact})
            for (int threads : {1, 2})
                benchmark::RegisterBenchmark(("Iterate " + std::string(SummationName(summation)) + " "
                                              + std::to_string(threads) + (threads == 1 ? " thread/" : " threads/")
                                              + std::to_string(size) + "x" + std::to_string(size))
                                                 .c_str(),
                                             WholeIteration, size, summation, threads)
                    ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
