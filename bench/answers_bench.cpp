// What following the answer through a run costs: the plain iteration
// beside the iteration followed by AnswerTracker::Step, at 32 x 32 and
// 100 x 100 neurons on one thread, and Step alone. Run alone with
// --benchmark_filter=Answers.
//
// The network is nn-bench's: default parameters, zero noise, os_Spots =
// 2 (rows + cols - 2), requests over all request stages, back to the start
// every 200 iterations.

#include "Answers.h"
#include "CrossSumThreads.h"
#include "Iteration.h"
#include "Scenario.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

void RunFollowed(benchmark::State &bench, int size, bool followed)
{
    CrossSumThreads threads;
    threads.SetThreads(1);
    NetworkRecord start = scenario::Network(size, size);
    start.os_Spots = 2.0 * (size + size - 2);
    start.ip_MinusNoise = start.ip_PlusNoise = 0.0;
    scenario::Randomise(start, 11);
    NetworkRecord record = start;
    RunState state;
    NoiseGenerator noise(1);
    AnswerTracker tracker;
    tracker.Start(record, 0);
    int sinceRestart = 0;
    for (auto _ : bench) {
        if (++sinceRestart == 200) {
            record = start;
            state.Iteration = 0;
            state.Converged = false;
            sinceRestart = 0;
            tracker.Start(record, 0);
        }
        Iterate(record, state, noise, Summation::Ordered, &threads);
        if (followed)
            tracker.Step(record, state.Iteration);
        benchmark::DoNotOptimize(record.MemPlane.data());
    }
    bench.SetItemsProcessed(bench.iterations() * size * size);
}

// Step alone, between two planes that differ in one neuron (late in a run,
// when most outputs keep their level) or in every neuron (the worst case:
// each is judged again). The two planes are made before the timing.
void RunStep(benchmark::State &bench, int size, bool everyNeuron)
{
    NetworkRecord planes[2] = {scenario::Network(size, size), scenario::Network(size, size)};
    std::mt19937 random(11);
    std::uniform_real_distribution<double> level(planes[0].op_MinV, planes[0].op_MaxV);
    for (std::size_t n = 0; n < planes[0].OutPlane.size(); ++n) {
        planes[0].OutPlane.data()[n] = level(random);
        planes[1].OutPlane.data()[n] = everyNeuron ? level(random) : planes[0].OutPlane.data()[n];
    }
    if (!everyNeuron)
        planes[1].OutPlane.data()[0] += 1.0;
    AnswerTracker tracker;
    tracker.Start(planes[0], 0);
    int iteration = 0;
    for (auto _ : bench) {
        ++iteration;
        tracker.Step(planes[iteration % 2], iteration);
        benchmark::DoNotOptimize(tracker.CurrentWinners().data());
    }
    bench.SetItemsProcessed(bench.iterations() * size * size);
}

const bool kRegistered = [] {
    for (int size : {32, 100})
        for (bool followed : {false, true})
            benchmark::RegisterBenchmark(("Answers/Iterate/" + std::to_string(size) + "x" + std::to_string(size)
                                          + (followed ? "/followed" : "/plain"))
                                             .c_str(),
                                         RunFollowed, size, followed)
                ->Unit(benchmark::kMicrosecond);
    for (int size : {100, 1000})
        for (bool everyNeuron : {false, true})
            benchmark::RegisterBenchmark(("Answers/Step/" + std::to_string(size) + "x" + std::to_string(size)
                                          + (everyNeuron ? "/every neuron changed" : "/one neuron changed"))
                                             .c_str(),
                                         RunStep, size, everyNeuron)
                ->Unit(benchmark::kMicrosecond);
    return true;
}();

} // namespace
