// The exact summation mode end to end: the simulation's iterations against
// the literal stages with every detector's sum taken exactly in MPFR and
// rounded once; and the ordered mode, still the default, against the
// literal stages as they are.

#include "simd_paths.hpp"
#include "CrossSumThreads.h"
#include "EngineSimd.h"
#include "Literal.h"
#include "LiteralExact.h"
#include "Scenario.h"
#include "Simulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// A literal iteration in either mode.
struct Oracle {
    NetworkRecord record;
    NoiseGenerator noise;
    Summation summation;
    int iteration = 0;
    bool converged = false;

    void Iterate()
    {
        if (summation == Summation::Ordered) {
            literal::Iterate(record, iteration, converged, noise);
            return;
        }
        ++iteration;
        literal::OutputStage(record, iteration, converged, nullptr);
        literal::ExactInputStage(record, noise);
        literal::MemoryStage(record);
    }
};

// Runs the simulation and the oracle side by side, comparing every plane
// after every iteration.
void ExpectSameRuns(Simulation &simulation, Oracle &oracle, int iterations)
{
    for (int k = 1; k <= iterations; ++k) {
        const CommandResult result = simulation.Iterate(1);
        ASSERT_TRUE(result.Ok()) << "iteration " << k << ": " << result.message;
        oracle.Iterate();
        ASSERT_EQ(scenario::RecordDifference(simulation.Record(), oracle.record), "") << "iteration " << k;
        ASSERT_EQ(simulation.Converged(), oracle.converged) << "iteration " << k;
    }
}

Oracle OracleOf(const Simulation &simulation, std::uint32_t seed)
{
    return Oracle{simulation.Record(), NoiseGenerator(seed), simulation.SummationMode()};
}

TEST(ExactSummation, RandomisedNetworksMatchTheExactLiteralStages)
{
    const struct {
        int rows, cols;
        std::uint32_t seed;
        double memorySpread;
    } cases[] = {{2, 2, 1, 0.0}, {5, 9, 2, 50.0}, {16, 16, 3, 20.0}, {30, 20, 4, 5.0}, {100, 3, 5, 100.0}};
    for (SimdPath path : SupportedPaths())
        for (const auto &c : cases) {
            PathScope scope(path);
            SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " on " + SimdPathName(path));
            Simulation simulation;
            ASSERT_FALSE(simulation.Allocate(c.rows, c.cols));
            scenario::Randomise(simulation.Record(), c.seed, c.memorySpread);
            simulation.Seed(c.seed);
            simulation.SetSummation(Summation::Exact);
            Oracle oracle = OracleOf(simulation, c.seed);
            ExpectSameRuns(simulation, oracle, 12);
        }
}

// The same networks with the stages shared between two threads at every
// size (the exact sums' rows, the detectors, noise and quantisers), on
// every vector path.
TEST(ExactSummation, TwoThreadsMatchTheExactLiteralStages)
{
    const struct {
        int rows, cols;
        std::uint32_t seed;
        double memorySpread;
    } cases[] = {{2, 2, 1, 0.0}, {5, 9, 2, 50.0}, {1, 7, 6, 5.0}, {30, 20, 4, 5.0}, {100, 3, 5, 100.0}};
    for (SimdPath path : SupportedPaths())
        for (const auto &c : cases) {
            PathScope scope(path);
            SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " on " + SimdPathName(path));
            NetworkRecord record = scenario::Network(c.rows, c.cols);
            scenario::Randomise(record, c.seed, c.memorySpread);
            Oracle oracle{record, NoiseGenerator(c.seed), Summation::Exact};
            CrossSumThreads threads;
            ASSERT_TRUE(threads.SetThreads(2));
            threads.SetWeighing(false);
            threads.SetMinimumAdditions(0);
            threads.SetMinimumNeurons(0);
            RunState state;
            NoiseGenerator noise(c.seed);
            for (int k = 1; k <= 12; ++k) {
                ASSERT_EQ(Iterate(record, state, noise, Summation::Exact, &threads).error, FpError::None);
                oracle.Iterate();
                ASSERT_EQ(scenario::RecordDifference(record, oracle.record), "") << "iteration " << k;
                ASSERT_EQ(state.Converged, oracle.converged) << "iteration " << k;
            }
        }
}

// Every neuron alike: all spots equal, so each detector's exact sum is 14
// times one spot, which the ordered sum misses by an ulp or two. The
// detector range is centred on the exact sum, eight ulps wide, with a
// power-of-two slope, so that the voltage is 2^k (sum - os_MinDet) exactly
// and each ulp of the sum moves it by half a volt: the two modes give
// different input planes.
TEST(ExactSummation, ShowsInTheInputPlaneWhereTheOrderedSumsRoundDifferently)
{
    Simulation exact, ordered;
    for (Simulation *simulation : {&exact, &ordered}) {
        ASSERT_FALSE(simulation->Allocate(8, 8));
        simulation->FillRequest(10.0);
        ASSERT_TRUE(simulation->SetParameter("ip_MinusNoise", 0.0).Ok());
        ASSERT_TRUE(simulation->SetParameter("ip_PlusNoise", 0.0).Ok());
        ASSERT_TRUE(simulation->SetParameter("ip_MinV", 0.0).Ok());
        ASSERT_TRUE(simulation->SetParameter("ip_MaxV", 4.0).Ok());
    }
    EXPECT_EQ(ordered.SummationMode(), Summation::Ordered);   // the default
    exact.SetSummation(Summation::Exact);

    // One spot as the input stage computes it: every output is the DAC's top
    // level after the first output stage (request 10, memory 0).
    const NetworkRecord &r = exact.Record();
    const double slope = (r.os_MaxOO - r.os_MinOO) / (r.op_MaxV - r.op_MinV);
    const double spot = (0.01 * r.os_Trans) * (slope * r.op_MaxV + (r.os_MinOO - slope * r.op_MinV)) / r.os_Spots;
    const double centre = 14.0 * spot;   // one rounding: the correctly rounded exact sum
    const double ulp = std::nextafter(centre, 1.0) - centre;
    ASSERT_EQ(centre - std::nextafter(centre, 0.0), ulp);   // not at a power of two
    for (Simulation *simulation : {&exact, &ordered}) {
        ASSERT_TRUE(simulation->SetParameter("os_MinDet", centre - 4 * ulp).Ok());
        ASSERT_TRUE(simulation->SetParameter("os_MaxDet", centre + 4 * ulp).Ok());
    }

    Oracle exactOracle = OracleOf(exact, 1), orderedOracle = OracleOf(ordered, 1);
    exact.Seed(1);
    ordered.Seed(1);
    ExpectSameRuns(exact, exactOracle, 1);
    ExpectSameRuns(ordered, orderedOracle, 1);
    // The exact sum is the centre of the range: 2 V before the ADC.
    EXPECT_EQ(exact.Record().InPlane[3][4], literal::Quantise(0.0, 4.0, 8, 2.0));
    EXPECT_NE(scenario::PlaneDifference("InPlane", exact.Record().InPlane, ordered.Record().InPlane), "");

    ExpectSameRuns(exact, exactOracle, 10);
    ExpectSameRuns(ordered, orderedOracle, 10);

    // Reset ends the simulation, not the choice of mode.
    exact.Reset();
    EXPECT_EQ(exact.SummationMode(), Summation::Exact);
}

// Spots near +-0.85e308 whose exact sums are all finite, while some ordered
// sums overflow on the way (two giants of one sign before the giant of the
// other): the ordered mode stops at "Floating point overflow", the exact
// mode runs on.
TEST(ExactSummation, RunsOnWhereOrderedPartialSumsOverflow)
{
    // Request 10 gives the top output (+0.85e308 W), 0 the bottom
    // (-0.85e308 W), 1 a level near the middle (a few 1e305 W).
    const double requests[3][3] = {{1, 10, 1}, {10, 0, 0}, {1, 10, 0}};
    Simulation exact, ordered;
    for (Simulation *simulation : {&exact, &ordered}) {
        ASSERT_FALSE(simulation->Allocate(3, 3));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                ASSERT_TRUE(simulation->SetRequest(i, j, requests[i][j]));
        for (auto [name, value] : {std::pair{"os_MinOO", -0.85e308}, std::pair{"os_MaxOO", 0.85e308},
                                   std::pair{"os_Trans", 100.0}, std::pair{"os_Spots", 1.0},
                                   std::pair{"os_MinDet", -0.8e308}, std::pair{"os_MaxDet", 0.8e308},
                                   std::pair{"ip_MinusNoise", 0.0}, std::pair{"ip_PlusNoise", 0.0}})
            ASSERT_TRUE(simulation->SetParameter(name, value).Ok()) << name;
        simulation->Seed(3);
    }
    exact.SetSummation(Summation::Exact);

    const CommandResult stopped = ordered.Iterate(1);
    EXPECT_EQ(stopped.error, FpError::Overflow);
    EXPECT_EQ(stopped.message, "Floating point overflow");

    Oracle oracle = OracleOf(exact, 3);
    ExpectSameRuns(exact, oracle, 1);
}

} // namespace
