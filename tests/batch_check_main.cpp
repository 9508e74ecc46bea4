// batch-check: runs fixed chunks of runs through BatchRunner and prints
// every field of every run's outcome, doubles as hexadecimal floats, and a
// digest of the request plane each run ended with. Two builds of the same
// sources must print the same bytes (scripts/check-arm64 compares arm64
// with x86-64); batch_runs_test checks on each machine that a batched run is
// the run alone.
//
// The chunks differ in what a sweep varies: size (square, wide, tall),
// Run or a fixed count of iterations, seeds, request planes given or left by
// the parameters, the test triangle, noise, summation, chips, runs that
// overflow, are refused by the check, settle without converging or reach
// the limit, and one chunk that stops at a run that cannot be made. Small,
// as the arm64 build runs under emulation.

#include "BatchRuns.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

BatchSetting Set(const char *name, double value)
{
    return BatchSetting{FindParameter(name), value, std::nullopt};
}

// FNV-1a over the bytes of the doubles: any bit that differs shows.
std::uint64_t Digest(const double *values, std::size_t count)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (std::size_t k = 0; k < count; ++k) {
        unsigned char bytes[sizeof(double)];
        std::memcpy(bytes, values + k, sizeof(double));
        for (unsigned char byte : bytes)
            hash = (hash ^ byte) * 0x100000001b3u;
    }
    return hash;
}

// The settings and chips the runs of a chunk pick from.
BatchSetup Setup(int rows, int cols, std::optional<int> iterations, int maxIterations, bool triangle)
{
    BatchSetup setup;
    setup.rows = rows;
    setup.cols = cols;
    setup.iterations = iterations;
    setup.maxIterations = maxIterations;
    setup.triangle = triangle;
    const double spots = 2.0 * (rows + cols - 2);
    setup.settings = {
        {Set("os_Spots", spots), Set("ip_PlusNoise", 0.05), Set("ip_MinusNoise", -0.05)},
        {Set("os_Spots", spots), Set("ip_PlusNoise", 0.1), Set("ip_MinusNoise", -0.02)},
        {Set("os_Spots", spots), Set("ip_PlusNoise", 3.0), Set("ip_MinusNoise", -3.0)},   // never settles
        {Set("nn_dt", 3.0), Set("nn_Bias", 1e307)},                                       // overflows
        {Set("os_Spots", spots), Set("nn_MinIter", 3000)},                                // never converges
        {Set("nn_Tlpf", 0.0)},                                                            // refused when run
        {Set("os_Spots", spots), Set("op_Res", 12), Set("ip_Res", 3), Set("op_MinV", -5)},
    };
    VariationSettings gains;
    gains.vcsel_gain_sd = 0.05;
    gains.detector_gain_sd = 0.02;
    gains.seed = 3;
    VariationSettings noise;
    noise.spot_sd = 0.1;
    noise.noise_sd = 0.03;
    noise.seed = 11;
    setup.variations = {gains, noise};
    return setup;
}

// Runs drawn from a seeded generator: half of them on the first two
// settings, which settle on an answer, the others on any; one in four
// leaves the request plane to the parameters, one in two runs on a chip.
std::vector<BatchRun> Runs(const BatchSetup &setup, std::size_t count, std::vector<std::vector<double>> &planes,
                           unsigned seed)
{
    std::mt19937 random(seed);
    const std::size_t size = std::size_t(setup.rows) * std::size_t(setup.cols);
    planes.assign(count, std::vector<double>(size));
    std::vector<BatchRun> runs(count);
    for (std::size_t k = 0; k < count; ++k) {
        for (double &value : planes[k])
            value = double(random() % 11);
        BatchRun &run = runs[k];
        run.seed = std::uint32_t(random());
        run.summation = random() % 2 ? Summation::Exact : Summation::Ordered;
        run.settings = random() % 2 ? random() % 2 : random() % setup.settings.size();
        if (const unsigned chip = random() % 4; chip < 2)
            run.variation = chip;
        if (random() % 4 != 0)
            run.request = planes[k].data();
    }
    return runs;
}

void Print(const char *name, BatchRunner &runner, const BatchSetup &setup, const std::vector<BatchRun> &runs)
{
    std::vector<BatchOutcome> outcomes;
    const std::size_t size = std::size_t(setup.rows) * std::size_t(setup.cols);
    std::vector<double> requests(runs.size() * size);
    const auto failure = runner.Run(setup, runs, outcomes, requests.data());
    std::printf("%s: %d x %d, %zu runs\n", name, setup.rows, setup.cols, runs.size());
    // A failed call leaves the outcomes from the failed run on unwritten.
    const std::size_t made = failure ? failure->run : runs.size();
    for (std::size_t k = 0; k < made; ++k) {
        const BatchOutcome &o = outcomes[k];
        std::printf("%3zu %5d %d %-9s %3zu %d %a %5d [%s] %016llx %s\n", k, o.iterations, int(o.converged),
                    OutcomeName(o.outcome), o.winners, int(o.permutation), o.requestSum,
                    o.answerIteration.value_or(-1), o.assignment.c_str(),
                    (unsigned long long) Digest(requests.data() + k * size, size), o.error.c_str());
    }
    if (failure)
        std::printf("stopped at run %zu, kind %d: %s\n", failure->run, int(failure->kind), failure->message.c_str());
}

} // namespace

int main()
{
    BatchRunner runner;   // one runner for every chunk: nothing of a call stays for the next
    std::vector<std::vector<double>> planes;

    BatchSetup square = Setup(4, 4, std::nullopt, 400, false);
    Print("4 x 4 until converged", runner, square, Runs(square, 40, planes, 1));

    BatchSetup wide = Setup(3, 7, 60, 2000, true);
    Print("3 x 7, 60 iterations, triangle", runner, wide, Runs(wide, 16, planes, 2));

    BatchSetup tall = Setup(8, 5, std::nullopt, 600, false);
    Print("8 x 5 until converged", runner, tall, Runs(tall, 16, planes, 3));

    BatchSetup refused = Setup(4, 4, std::nullopt, 400, false);
    std::vector<BatchRun> runs = Runs(refused, 6, planes, 4);
    refused.settings.push_back({Set("op_Res", 0.5)});
    runs[4].settings = refused.settings.size() - 1;
    Print("4 x 4, a refused value", runner, refused, runs);
    return 0;
}
