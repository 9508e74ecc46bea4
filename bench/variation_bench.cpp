// Iterations of the engine with device variation beside the plain engine,
// at 32 x 32 and 100 x 100 neurons: what each part of the variation model
// costs. Run alone with --benchmark_filter=Variation; "plain" is the
// iteration without variation, measured in the same run for the ratios;
// at 100 x 100 each is timed on one thread and on two ("two threads/"),
// the second thread taking part as in the programs.
//
// The network is nn-bench's: default parameters, zero noise, os_Spots =
// 2 (rows + cols - 2), requests over all request stages, back to the start
// every 200 iterations.

#include "CrossSumThreads.h"
#include "Iteration.h"
#include "Scenario.h"
#include "Variation.h"
#include "VariationStage.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Setting {
    const char *name;
    VariationSettings settings;
};

const Setting kSettings[] = {
    {"plain", {}},
    {"gains and offsets", {0.05, 0.0, 0.05, 0.01, std::nullopt, 1}},
    {"spot efficiency", {0.0, 0.05, 0.0, 0.0, std::nullopt, 1}},
    {"all factors", {0.05, 0.05, 0.05, 0.01, std::nullopt, 1}},
    {"all factors, Gaussian noise", {0.05, 0.05, 0.05, 0.01, 0.01, 1}},
};

// Chips are drawn once per size and setting: a 100 x 100 chip has two
// million spot factors.
const ChipModel &ChipFor(int size, const Setting &setting)
{
    static std::map<std::pair<int, std::string>, std::unique_ptr<ChipModel>> chips;
    auto &chip = chips[{size, setting.name}];
    if (!chip)
        chip = std::make_unique<ChipModel>(DrawChip(size, size, setting.settings));
    return *chip;
}

void RunVaried(benchmark::State &bench, int size, const Setting *setting, int threadCount)
{
    CrossSumThreads threads;
    threads.SetThreads(threadCount);
    const ChipModel &chip = ChipFor(size, *setting);
    NetworkRecord start = scenario::Network(size, size);
    start.os_Spots = 2.0 * (size + size - 2);
    start.ip_MinusNoise = start.ip_PlusNoise = 0.0;
    scenario::Randomise(start, 11);
    NetworkRecord record = start;
    RunState state;
    NoiseGenerator noise(1);
    int sinceRestart = 0;
    for (auto _ : bench) {
        if (++sinceRestart == 200) {
            record = start;
            state.Iteration = 0;
            state.Converged = false;
            sinceRestart = 0;
        }
        Iterate(record, state, noise, chip, Summation::Ordered, &threads);
        benchmark::DoNotOptimize(record.MemPlane.data());
    }
    bench.SetItemsProcessed(bench.iterations() * size * size);
}

// The Gaussian input noise of one 100 x 100 input stage alone, in vectors
// of 2, 4 or 8 lanes.
void RunNoise(benchmark::State &bench, int lanes)
{
    std::vector<double> input(100 * 100, 0.0);
    NoiseGenerator noise(1);
    for (auto _ : bench) {
        GaussianNoisePass(input.data(), 100, 100, 0.01, noise, lanes);
        benchmark::DoNotOptimize(input.data());
    }
    bench.SetItemsProcessed(bench.iterations() * 100 * 100);
}

// The bound on the spot factors' cost: a plain read of as many bytes as a
// 100 x 100 chip's factors (2 x 100^3 of them: 8 MB of floats, or 6 MB
// packed in three bytes each, as the AVX-512 path reads them where it can),
// summed in vectors with independent chains, as the weighted cross sums
// read them once per iteration.
void RunFactorRead(benchmark::State &bench, std::size_t bytes)
{
    typedef float Quad __attribute__((vector_size(16)));
    const std::size_t count = bytes / sizeof(float);
    const std::vector<float> factors(count, 1.0f);
    for (auto _ : bench) {
        const float *p = factors.data();
        // Hides what p points to. (DoNotOptimize(p) lets GCC 12 pick the
        // memory alternative of its operand and lose p at times.)
        asm volatile("" : "+r"(p));
        Quad sum[8] = {};
        for (std::size_t n = 0; n + 32 <= count; n += 32)
            for (int k = 0; k < 8; ++k) {
                Quad v;
                std::memcpy(&v, p + n + 4 * k, sizeof v);
                sum[k] += v;
            }
        benchmark::DoNotOptimize(sum);
    }
    bench.SetBytesProcessed(bench.iterations() * std::int64_t(bytes));
}

const bool kRegistered = [] {
    constexpr std::size_t kFactors = 2 * 100 * 100 * 100;
    benchmark::RegisterBenchmark("Variation/Iterate/100x100/bound: reading 8 MB of spot factors", RunFactorRead,
                                 kFactors * 4)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Variation/Iterate/100x100/bound: reading 6 MB of packed spot factors",
                                 RunFactorRead, kFactors * 3)
        ->Unit(benchmark::kMicrosecond);
    for (int lanes : {2, 4, 8})
        benchmark::RegisterBenchmark(("Variation/GaussianNoise/100x100/" + std::to_string(lanes) + " lanes").c_str(),
                                     RunNoise, lanes)
            ->Unit(benchmark::kMicrosecond);
    for (int size : {32, 100})
        for (int threadCount : {1, 2})
            for (const Setting &setting : kSettings) {
                if (threadCount == 2 && size < 100)
                    continue;   // too small to be shared
                const std::string threads = threadCount == 2 ? "two threads/" : "";
                benchmark::RegisterBenchmark(("Variation/Iterate/" + std::to_string(size) + "x" + std::to_string(size)
                                              + "/" + threads + setting.name)
                                                 .c_str(),
                                             RunVaried, size, &setting, threadCount)
                    ->Unit(benchmark::kMicrosecond);
            }
    return true;
}();

} // namespace
