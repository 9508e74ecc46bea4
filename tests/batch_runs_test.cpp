// Many runs in one call (BatchRunner) against the same runs each on a
// simulation of its own, on every vector path: the same iteration counts,
// flags, errors, answers and request planes.

#include "BatchRuns.h"
#include "simd_paths.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Sends randomised batches through one BatchRunner and repeats each run on a fresh single-threaded
// Simulation as the reference. MakeCase builds the setup, the runs and the request planes the runs
// point into; ExpectSameAsAlone runs the batch, then calls RunAlone for each run and compares the
// two results field by field. The request sum and the request planes are compared as bytes, so
// even a difference in the last bit fails. A separate test checks which run and which parameter a
// failed batch reports.
struct Single {
    BatchOutcome outcome;
    std::vector<double> request;
};

// The run as a new network makes it.
Single RunAlone(const BatchSetup &setup, const BatchRun &run)
{
    Simulation simulation;
    EXPECT_EQ(simulation.Allocate(setup.rows, setup.cols), std::nullopt);
    simulation.SetThreads(1);
    simulation.SetSummation(run.summation);
    EXPECT_TRUE(simulation.SetIterationLimit(setup.maxIterations));
    for (const BatchSetting &setting : setup.settings[run.settings])
        EXPECT_TRUE(simulation.SetParameter(setting.info->name, setting.value).Ok());
    if (run.request)
        std::memcpy(simulation.Record().ReqPlane.data(), run.request,
                    simulation.Record().ReqPlane.size() * sizeof(double));
    if (setup.triangle)
        simulation.ApplyTestTriangle();
    simulation.Seed(run.seed);
    if (run.variation) {
        EXPECT_EQ(simulation.SetVariation(setup.variations[*run.variation]), std::nullopt);
    }
    AnswerObserver answers(simulation);
    const CommandResult result =
        setup.iterations ? simulation.Iterate(*setup.iterations, &answers) : simulation.Run(&answers);
    Single single;
    single.outcome.iterations = simulation.Iteration();
    single.outcome.converged = simulation.Converged();
    const NetworkRecord &record = simulation.Record();
    if (result.Ok()) {
        const std::vector<std::uint8_t> &won = answers.Tracker().CurrentWinners();
        single.outcome.outcome = answers.Tracker().Outcome(single.outcome.converged);
        single.outcome.winners = CountWinners(won.data(), won.size());
        single.outcome.permutation = IsPermutation(won.data(), setup.rows, setup.cols);
        single.outcome.requestSum = RequestSum(record.ReqPlane.data(), won.data(), won.size());
        single.outcome.answerIteration = answers.Tracker().AnswerIteration();
        single.outcome.assignment = AssignmentText(won.data(), setup.rows, setup.cols);
    } else {
        single.outcome.error = result.message;
    }
    single.request.assign(record.ReqPlane.data(), record.ReqPlane.data() + record.ReqPlane.size());
    return single;
}

BatchSetting Set(const char *name, double value)
{
    // The name must be a known parameter, since RunAlone reads the name through the pointer found
    // here.
    return BatchSetting{FindParameter(name), value, std::nullopt};
}

// Runs that differ in everything a sweep varies: seeds, requests, noise,
// values that overflow after a few iterations, summation, chips. With
// `lanes` runs, most share the first settings and the ordered sums, so that
// lanes end at different iterations and take the next runs; a request of
// 1e308 in some planes overflows in the first iteration, in a batch whose
// other lanes go on.
struct Case {
    BatchSetup setup;
    std::vector<BatchRun> runs;
    // Owns the values that the request pointers in runs refer to. A copied Case would still point
    // into the planes of its source.
    std::vector<std::vector<double>> planes;
};

Case MakeCase(int rows, int cols, std::optional<int> iterations, int maxIterations, unsigned seed, int lanes = 0)
{
    Case c;
    c.setup.rows = rows;
    c.setup.cols = cols;
    c.setup.iterations = iterations;
    c.setup.maxIterations = maxIterations;
    c.setup.triangle = seed % 2 == 1;
    const double spots = 2.0 * (rows + cols - 2);
    c.setup.settings = {
        {Set("os_Spots", spots), Set("ip_PlusNoise", 0.05), Set("ip_MinusNoise", -0.05)},
        {Set("os_Spots", spots), Set("ip_PlusNoise", 3.0), Set("ip_MinusNoise", -3.0)},   // never settles
        {Set("nn_dt", 3.0), Set("nn_Bias", 1e307)},                                       // overflows
        {Set("os_Spots", spots), Set("nn_MinIter", 3000)},                                // settles, never converges
        {Set("nn_Tlpf", 0.0)},                                                            // refused by the check
    };
    VariationSettings chip;
    chip.vcsel_gain_sd = 0.05;
    chip.seed = 3;
    VariationSettings other = chip;
    other.seed = 4;
    other.noise_sd = 0.02;
    c.setup.variations = {chip, other};
    std::mt19937 random(seed);
    const int runs = lanes > 0 ? lanes : 24;
    c.planes.resize(runs);
    for (int k = 0; k < runs; ++k) {
        c.planes[k].resize(std::size_t(rows) * std::size_t(cols));
        for (double &value : c.planes[k])
            value = double(random() % 11);
        if (random() % 8 == 0)
            c.planes[k][random() % c.planes[k].size()] = 1e308;
    }
    for (int k = 0; k < runs; ++k) {
        BatchRun run;
        run.seed = std::uint32_t(random());
        const bool common = lanes > 0 && random() % 8 != 0;
        run.summation = !common && random() % 2 ? Summation::Exact : Summation::Ordered;
        run.settings = common ? 0 : random() % c.setup.settings.size();
        const unsigned chipChoice = common ? 3 : random() % 4;
        if (chipChoice < 2)
            run.variation = chipChoice;
        if (random() % 4 != 0)
            run.request = c.planes[k].data();
        c.runs.push_back(run);
    }
    return c;
}

void ExpectSameAsAlone(BatchRunner &runner, const Case &c)
{
    std::vector<BatchOutcome> outcomes;
    std::vector<double> requests(c.runs.size() * std::size_t(c.setup.rows) * std::size_t(c.setup.cols));
    ASSERT_EQ(runner.Run(c.setup, c.runs, outcomes, requests.data()), std::nullopt);
    const std::size_t plane = std::size_t(c.setup.rows) * std::size_t(c.setup.cols);
    for (std::size_t k = 0; k < c.runs.size(); ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        const Single alone = RunAlone(c.setup, c.runs[k]);
        const BatchOutcome &got = outcomes[k];
        EXPECT_EQ(got.iterations, alone.outcome.iterations);
        EXPECT_EQ(got.converged, alone.outcome.converged);
        EXPECT_EQ(got.error, alone.outcome.error);
        EXPECT_EQ(got.outcome, alone.outcome.outcome);
        EXPECT_EQ(got.winners, alone.outcome.winners);
        EXPECT_EQ(got.permutation, alone.outcome.permutation);
        EXPECT_EQ(std::memcmp(&got.requestSum, &alone.outcome.requestSum, sizeof(double)), 0);
        EXPECT_EQ(got.answerIteration, alone.outcome.answerIteration);
        EXPECT_EQ(got.assignment, alone.outcome.assignment);
        EXPECT_EQ(std::memcmp(requests.data() + k * plane, alone.request.data(), plane * sizeof(double)), 0);
    }
}

TEST(BatchRuns, EachRunIsTheRunAloneOnEveryPath)
{
    for (SimdPath path : SupportedPaths()) {
        SCOPED_TRACE(SimdPathName(path));
        PathScope scope(path);
        // One runner through cases of other sizes: nothing of a call stays
        // for the next.
        BatchRunner runner;
        ExpectSameAsAlone(runner, MakeCase(4, 4, std::nullopt, 2000, 1));
        ExpectSameAsAlone(runner, MakeCase(3, 7, 40, 2000, 2));
        ExpectSameAsAlone(runner, MakeCase(6, 2, std::nullopt, 300, 3));
        ExpectSameAsAlone(runner, MakeCase(4, 4, std::nullopt, 2000, 4));
        // Lanes refilled: more runs of one group than a batch has lanes.
        ExpectSameAsAlone(runner, MakeCase(16, 16, std::nullopt, 2000, 5, 30));
        ExpectSameAsAlone(runner, MakeCase(32, 32, std::nullopt, 2000, 10, 12));
        ExpectSameAsAlone(runner, MakeCase(5, 9, std::nullopt, 400, 6, 60));
        ExpectSameAsAlone(runner, MakeCase(8, 8, 90, 2000, 7, 40));
        ExpectSameAsAlone(runner, MakeCase(2, 2, std::nullopt, 2000, 8, 300));
    }
}

// Lanes give every field of a run alone: the same runner with lanes off
// makes the same outcomes (a check of the test's own reference too).
TEST(BatchRuns, LanesOffGiveTheSameOutcomes)
{
    const Case c = MakeCase(4, 4, std::nullopt, 2000, 9, 100);
    BatchRunner runner;
    std::vector<BatchOutcome> lanes, alone;
    ASSERT_EQ(runner.Run(c.setup, c.runs, lanes), std::nullopt);
    runner.SetLaneLimit(0);
    ASSERT_EQ(runner.Run(c.setup, c.runs, alone), std::nullopt);
    std::size_t errors = 0, converged = 0;
    std::set<int> iterations;
    for (std::size_t k = 0; k < c.runs.size(); ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        EXPECT_EQ(lanes[k].iterations, alone[k].iterations);
        EXPECT_EQ(lanes[k].error, alone[k].error);
        EXPECT_EQ(lanes[k].assignment, alone[k].assignment);
        EXPECT_EQ(lanes[k].answerIteration, alone[k].answerIteration);
        errors += !alone[k].error.empty();
        converged += alone[k].converged;
        if (alone[k].converged)
            iterations.insert(alone[k].iterations);
    }
    // The case holds what it is meant to: errors, converged runs, and runs
    // that converge at many different iterations.
    EXPECT_GT(errors, 5u);
    EXPECT_GT(converged, 50u);
    EXPECT_GT(iterations.size(), 20u);
}

TEST(BatchRuns, ARunThatCannotBeMadeNamesItself)
{
    BatchSetup setup;
    setup.rows = setup.cols = 3;
    // op_Res takes whole numbers only, so 0.5 is refused. Only the last run selects this second
    // list, hence the expected index 2.
    setup.settings = {{}, {Set("op_Res", 0.5)}};
    std::vector<BatchRun> runs(3);
    runs[2].settings = 1;
    BatchRunner runner;
    std::vector<BatchOutcome> outcomes;
    const auto failure = runner.Run(setup, runs, outcomes);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->run, 2u);
    EXPECT_EQ(failure->kind, BatchFailure::Kind::Value);
    EXPECT_NE(failure->message.find("op_Res"), std::string::npos) << failure->message;
}

} // namespace
