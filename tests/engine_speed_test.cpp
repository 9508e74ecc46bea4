#include "EngineSimd.h"
#include "Iteration.h"
#include "Literal.h"
#include "Scenario.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace {

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// 100 x 100 neurons, zero noise, requests spread over all stages: the
// engine and the literal stages run the full 2000 iterations from the same
// start and must end with the same doubles; the engine must be much faster.
TEST(EngineSpeed, TwoThousandIterationsOfAHundredByHundred)
{
    NetworkRecord engine = scenario::Network(100, 100);
    engine.os_Spots = 396.0;
    engine.ip_MinusNoise = 0.0;
    engine.ip_PlusNoise = 0.0;
    scenario::Randomise(engine, 2000);
    ASSERT_EQ(CheckParameters(engine), std::nullopt);
    NetworkRecord oracle = engine;

    RunState state;
    NoiseGenerator engineNoise(1), oracleNoise(1);
    const auto engineStart = std::chrono::steady_clock::now();
    for (int n = 0; n < kIterationLimit; ++n)
        ASSERT_EQ(Iterate(engine, state, engineNoise).error, FpError::None);
    const double engineSeconds = Seconds(std::chrono::steady_clock::now() - engineStart);

    int iteration = 0;
    bool converged = false;
    const auto oracleStart = std::chrono::steady_clock::now();
    for (int n = 0; n < kIterationLimit; ++n)
        literal::Iterate(oracle, iteration, converged, oracleNoise);
    const double oracleSeconds = Seconds(std::chrono::steady_clock::now() - oracleStart);

    EXPECT_EQ(scenario::RecordDifference(engine, oracle), "");
    EXPECT_EQ(state.Converged, converged);

    const double ratio = oracleSeconds / engineSeconds;
    std::printf("engine (%s) %.3f s, literal %.3f s for %d iterations: %.1f times faster\n",
                SimdPathName(ActiveSimdPath()), engineSeconds, oracleSeconds, kIterationLimit, ratio);
    RecordProperty("ratio", std::to_string(ratio));
    // Loose on purpose: a busy machine must not make this fail.
    EXPECT_GE(ratio, 10.0);
}

} // namespace
