#include "EngineSimd.h"
#include "Iteration.h"
#include "ParameterCheck.h"
#include "Literal.h"
#include "Scenario.h"
#include "sanitizer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

namespace {

struct Times {
    double processor;   // seconds of this thread's processor time
    double wall;        // seconds on the clock
};

Times Measure(const std::function<void()> &work)
{
    auto processorNow = [] {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    };
    const double processorStart = processorNow();
    const auto wallStart = std::chrono::steady_clock::now();
    work();
    return {processorNow() - processorStart,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count()};
}

NetworkRecord SpeedNetwork()
{
    NetworkRecord record = scenario::Network(100, 100);
    record.os_Spots = 396.0;
    record.ip_MinusNoise = 0.0;
    record.ip_PlusNoise = 0.0;
    scenario::Randomise(record, 2000);
    return record;
}

// 100 x 100 neurons, zero noise, requests spread over all stages: the
// literal stages and the engine, on every vector path this processor has,
// run the full 2000 iterations from the same start and must end with the
// same doubles; the engine must be much faster. The ratio is of processor
// time, which a busy machine disturbs less than the clock.
TEST(EngineSpeed, TwoThousandIterationsOfAHundredByHundred)
{
    NetworkRecord oracle = SpeedNetwork();
    ASSERT_EQ(CheckParameters(oracle), std::nullopt);
    int iteration = 0;
    bool converged = false;
    NoiseGenerator oracleNoise(1);
    const Times literalTimes = Measure([&] {
        for (int n = 0; n < kIterationLimit; ++n)
            literal::Iterate(oracle, iteration, converged, oracleNoise);
    });
    std::printf("literal stages: %.3f s processor, %.3f s clock for %d iterations\n", literalTimes.processor,
                literalTimes.wall, kIterationLimit);

    for (SimdPath path : kAllSimdPaths) {
        if (!SelectSimdPath(path))
            continue;
        SCOPED_TRACE(SimdPathName(path));
        NetworkRecord engine = SpeedNetwork();
        RunState state;
        NoiseGenerator engineNoise(1);
        FpError error = FpError::None;
        const Times engineTimes = Measure([&] {
            for (int n = 0; n < kIterationLimit && error == FpError::None; ++n)
                error = Iterate(engine, state, engineNoise).error;
        });
        EXPECT_EQ(error, FpError::None);
        EXPECT_EQ(scenario::RecordDifference(engine, oracle), "");
        EXPECT_EQ(state.Converged, converged);

        const double ratio = literalTimes.processor / engineTimes.processor;
        std::printf("engine, %s: %.3f s processor, %.3f s clock: %.1f times faster\n", SimdPathName(path),
                    engineTimes.processor, engineTimes.wall, ratio);
        RecordProperty(std::string("ratio_") + SimdPathName(path), std::to_string(ratio));
        // Loose on purpose: a busy machine must not make this fail.
        if (!kSanitizer) {
            EXPECT_GE(ratio, 10.0);
        }
    }
    SelectSimdPath(BestSimdPath());
    if (kSanitizer)
        GTEST_SKIP() << kTimingUnderSanitizer << " (the results were compared)";
}

} // namespace
