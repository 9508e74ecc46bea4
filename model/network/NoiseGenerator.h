#pragma once

#include <cstdint>

// Whole numbers 0..32767 from a generator defined to the bit, so that the same
// seed gives the same noise on every platform.
class NoiseGenerator {
public:
    explicit NoiseGenerator(std::uint32_t seed = 1) : state_(seed) {}
    void Seed(std::uint32_t seed) { state_ = seed; }
    std::uint32_t State() const { return state_; }   // Seed(State()) resumes the sequence
    int Next()
    {
        state_ = Step(state_);
        return NumberOf(state_);
    }
    // As count calls of Next, in O(log count) steps.
    void Skip(std::uint64_t count);

    // The recurrence s' = a s + c (mod 2^32), and the number Next returns
    // for a state: for kernels that step many states side by side.
    static constexpr std::uint32_t kMultiplier = 1103515245u;
    static constexpr std::uint32_t kIncrement = 12345u;
    static constexpr std::uint32_t Step(std::uint32_t state) { return state * kMultiplier + kIncrement; }
    static constexpr int NumberOf(std::uint32_t state) { return int((state / 65536u) % 32768u); }

private:
    std::uint32_t state_;
};

// The calendar time in whole seconds, the default noise seed.
std::uint32_t ClockSeed();
// A seed from the calendar time in nanoseconds, for tools that may be
// started several times within a second.
std::uint32_t FineClockSeed();
