#include "NoiseGenerator.h"

#include <chrono>
#include <cstdint>
#include <ctime>

void NoiseGenerator::Skip(std::uint64_t count)
{
    // Steps compose as maps x -> m x + a: square the step's map for each bit
    // of count, and apply it where the bit is set.
    std::uint32_t multiplier = 1, increment = 0;
    std::uint32_t stepMultiplier = kMultiplier, stepIncrement = kIncrement;
    for (; count != 0; count >>= 1) {
        if (count & 1) {
            multiplier = multiplier * stepMultiplier;
            increment = increment * stepMultiplier + stepIncrement;
        }
        stepIncrement = (stepMultiplier + 1) * stepIncrement;
        stepMultiplier = stepMultiplier * stepMultiplier;
    }
    state_ = multiplier * state_ + increment;
}

std::uint32_t ClockSeed()
{
    return static_cast<std::uint32_t>(std::time(nullptr));
}

std::uint32_t FineClockSeed()
{
    // Nanoseconds of the calendar clock, every bit of them spread over the
    // 32 bits (a 64-bit finaliser): runs started within the same second, or
    // the same microsecond on a coarse clock, still get seeds far apart.
    std::uint64_t x = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebu;
    x ^= x >> 31;
    return static_cast<std::uint32_t>(x ^ (x >> 32));
}
