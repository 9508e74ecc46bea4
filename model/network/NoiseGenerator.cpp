#include "NoiseGenerator.h"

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
