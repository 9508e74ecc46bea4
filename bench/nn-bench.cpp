// Each stage and a whole iteration, engine and literal stages side by side,
// at 8 x 8, 32 x 32 and 100 x 100 neurons; the whole iteration of the engine
// once for every vector path this processor has. At the end a table of how
// many times faster the engine is.
//
// The network: default parameters, zero noise, os_Spots = 2 (rows + cols - 2)
// (one spot per partner), requests spread over all request stages. The
// state goes back to its start every 200 iterations so that the measured
// work stays that of a network still on its way.

#include "EngineSimd.h"
#include "Iteration.h"
#include "Literal.h"
#include "Scenario.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kRestartEvery = 200;
constexpr int kSizes[] = {8, 32, 100};

enum class Stage { Output, Input, Memory, Iteration };

const char *StageName(Stage stage)
{
    switch (stage) {
    case Stage::Output:
        return "OutputStage";
    case Stage::Input:
        return "InputStage";
    case Stage::Memory:
        return "MemoryStage";
    case Stage::Iteration:
        break;
    }
    return "Iterate";
}

struct Network {
    explicit Network(int size) : record(scenario::Network(size, size))
    {
        record.os_Spots = 2.0 * (size + size - 2);
        record.ip_MinusNoise = 0.0;
        record.ip_PlusNoise = 0.0;
        scenario::Randomise(record, 11);
        start = record;
    }

    // Back to the starting state, and one iteration into it so that every
    // plane holds a value a stage can read.
    void Restart()
    {
        record.OutPlane = start.OutPlane;
        record.InPlane = start.InPlane;
        record.MemPlane = start.MemPlane;
        state.Iteration = 0;
        state.Converged = false;
        noise.Seed(1);
        Iterate(record, state, noise);
    }

    NetworkRecord record;
    NetworkRecord start;
    RunState state;
    NoiseGenerator noise;
};

void RunEngine(benchmark::State &bench, int size, Stage stage, SimdPath path)
{
    SelectSimdPath(path);
    Network network(size);
    network.Restart();
    int sinceRestart = 0;
    for (auto _ : bench) {
        if (++sinceRestart == kRestartEvery) {
            network.Restart();
            sinceRestart = 0;
        }
        switch (stage) {
        case Stage::Output:
            ++network.state.Iteration;
            OutputStage(network.record, network.state);
            break;
        case Stage::Input:
            InputStage(network.record, network.noise);
            break;
        case Stage::Memory:
            MemoryStage(network.record);
            break;
        case Stage::Iteration:
            Iterate(network.record, network.state, network.noise);
            break;
        }
        benchmark::DoNotOptimize(network.record.MemPlane.data());
    }
    bench.SetItemsProcessed(bench.iterations() * size * size);
    SelectSimdPath(BestSimdPath());
}

void RunLiteral(benchmark::State &bench, int size, Stage stage)
{
    Network network(size);
    network.Restart();
    int iteration = network.state.Iteration;
    bool converged = false;
    int sinceRestart = 0;
    for (auto _ : bench) {
        if (++sinceRestart == kRestartEvery) {
            network.Restart();
            iteration = network.state.Iteration;
            converged = false;
            sinceRestart = 0;
        }
        switch (stage) {
        case Stage::Output:
            literal::OutputStage(network.record, ++iteration, converged, nullptr);
            break;
        case Stage::Input:
            literal::InputStage(network.record, network.noise);
            break;
        case Stage::Memory:
            literal::MemoryStage(network.record);
            break;
        case Stage::Iteration:
            literal::Iterate(network.record, iteration, converged, network.noise);
            break;
        }
        benchmark::DoNotOptimize(network.record.MemPlane.data());
    }
    bench.SetItemsProcessed(bench.iterations() * size * size);
}

std::string Name(const char *who, Stage stage, int size, const char *path = nullptr)
{
    std::string name = std::string(who) + "/" + StageName(stage);
    if (path)
        name += std::string("/") + path;
    return name + "/" + std::to_string(size) + "x" + std::to_string(size);
}

// The console table, and the processor time of every run kept for the
// ratios: on a shared machine it varies less than the wall-clock time.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &reports) override
    {
        for (const Run &run : reports)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(reports);
    }

    void PrintRatios() const
    {
        std::printf("\nLiteral stages / engine (%s), times faster:\n", SimdPathName(BestSimdPath()));
        std::printf("%-12s", "size");
        for (Stage stage : {Stage::Output, Stage::Input, Stage::Memory, Stage::Iteration})
            std::printf("%14s", StageName(stage));
        std::printf("\n");
        for (int size : kSizes) {
            std::printf("%-12s", (std::to_string(size) + "x" + std::to_string(size)).c_str());
            for (Stage stage : {Stage::Output, Stage::Input, Stage::Memory, Stage::Iteration}) {
                const auto literal = times_.find(Name("Literal", stage, size));
                const auto engine = times_.find(Name("Engine", stage, size));
                if (literal == times_.end() || engine == times_.end() || engine->second <= 0)
                    std::printf("%14s", "-");
                else
                    std::printf("%14.1f", literal->second / engine->second);
            }
            std::printf("\n");
        }
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

int RunCrossThreadsBenchmark();   // threads_bench.cpp
int RunJobCrossoverBenchmark();   // threads_bench.cpp

int main(int argc, char **argv)
{
    // The ordered cross sums on one and two threads, and the crossover; or
    // the iteration in one job of two threads against one thread alone (run
    // it beside a program that keeps one processor busy to see a busy
    // machine).
    for (int n = 1; n < argc; ++n) {
        if (std::string(argv[n]) == "--cross-threads")
            return RunCrossThreadsBenchmark();
        if (std::string(argv[n]) == "--job-crossover")
            return RunJobCrossoverBenchmark();
    }

    const SimdPath best = BestSimdPath();
    for (int size : kSizes) {
        for (Stage stage : {Stage::Output, Stage::Input, Stage::Memory, Stage::Iteration}) {
            benchmark::RegisterBenchmark(Name("Engine", stage, size).c_str(), RunEngine, size, stage, best)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(Name("Literal", stage, size).c_str(), RunLiteral, size, stage)
                ->Unit(benchmark::kMicrosecond);
        }
        for (SimdPath path : kAllSimdPaths)
            if (SimdPathSupported(path))
                for (Stage stage : {Stage::Output, Stage::Input, Stage::Iteration})
                    if (stage == Stage::Iteration || size == kSizes[std::size(kSizes) - 1])
                        benchmark::RegisterBenchmark(Name("Engine", stage, size, SimdPathName(path)).c_str(),
                                                     RunEngine, size, stage, path)
                            ->Unit(benchmark::kMicrosecond);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
