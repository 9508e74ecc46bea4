// Runs of small networks in lanes beside the same runs one network at a
// time, through BatchRunner, per size: where lanes stop paying
// (kMaxLaneNeurons), with the limit lifted. Run alone with
// --benchmark_filter=Lanes.
//
// The runs are a sweep's: default parameters, os_Spots = 2 (rows + cols -
// 2), ip_PlusNoise = -ip_MinusNoise = 0.05, requests over the 11 request
// stages, until converged, one seed each. Items are network-iterations.

#include "BatchRuns.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

void RunBatch(benchmark::State &bench, int size, bool lanes)
{
    BatchSetup setup;
    setup.rows = setup.cols = size;
    setup.settings = {{BatchSetting{FindParameter("os_Spots"), 2.0 * (2 * size - 2), std::nullopt},
                       BatchSetting{FindParameter("ip_PlusNoise"), 0.05, std::nullopt},
                       BatchSetting{FindParameter("ip_MinusNoise"), -0.05, std::nullopt}}};
    const int count = 64;
    const std::size_t plane = std::size_t(size) * std::size_t(size);
    std::vector<double> planes(std::size_t(count) * plane);
    std::mt19937 random(11);
    for (double &value : planes)
        value = double(random() % 11);
    std::vector<BatchRun> runs(count);
    for (int k = 0; k < count; ++k) {
        runs[k].seed = std::uint32_t(k + 1);
        runs[k].request = planes.data() + std::size_t(k) * plane;
    }
    BatchRunner runner;
    runner.SetLaneLimit(lanes ? std::size_t(-1) : 0);
    std::vector<BatchOutcome> outcomes;
    std::int64_t iterations = 0;
    for (auto _ : bench) {
        runner.Run(setup, runs, outcomes);
        for (const BatchOutcome &outcome : outcomes)
            iterations += outcome.iterations;
    }
    bench.SetItemsProcessed(iterations);
}

void Sizes(benchmark::internal::Benchmark *b)
{
    for (int size : {4, 8, 16, 24, 32, 40, 48})
        b->Arg(size);
    b->Unit(benchmark::kMillisecond);
}

void LanesOn(benchmark::State &bench) { RunBatch(bench, int(bench.range(0)), true); }
void LanesOff(benchmark::State &bench) { RunBatch(bench, int(bench.range(0)), false); }

BENCHMARK(LanesOn)->Apply(Sizes);
BENCHMARK(LanesOff)->Apply(Sizes);

} // namespace
