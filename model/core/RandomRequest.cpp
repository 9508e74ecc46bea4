/*
 * Fills a request plane with random values between a low and a high bound, either continuous or on
 * evenly spaced stages. The rule's seed and the run's seed are hashed into a pool, the pool sets
 * the state of a 128-bit generator, and the plane is filled from its draws in index order. Each
 * call builds its own generator, so the same rule, run seed and count give the same doubles
 * whatever was drawn before.
 */
#include "RandomRequest.h"

namespace {

// SeedSequence: the entropy (one 32-bit word per seed below 2^32) hashed
// into a pool of four words, and words of state drawn from the pool.
constexpr std::uint32_t kInitA = 0x43b0d7e5u, kMultA = 0x931e8875u;
constexpr std::uint32_t kInitB = 0x8b51f9ddu, kMultB = 0x58f38dedu;
constexpr std::uint32_t kMixLeft = 0xca01f9ddu, kMixRight = 0x4973f715u;
constexpr int kPool = 4;

struct SeedPool {
    std::uint32_t words[kPool];

    SeedPool(std::uint32_t first, std::uint32_t second)
    {
        std::uint32_t hash = kInitA;
        // The hash moves on with every call, so equal words hash differently by position and the
        // order of the calls is part of the result.
        auto hashmix = [&](std::uint32_t value) {
            value ^= hash;
            hash *= kMultA;
            value *= hash;
            return value ^ value >> 16;
        };
        auto mix = [](std::uint32_t x, std::uint32_t y) {
            const std::uint32_t result = kMixLeft * x - kMixRight * y;
            return result ^ result >> 16;
        };
        const std::uint32_t entropy[2] = {first, second};
        for (int i = 0; i < kPool; ++i)
            words[i] = hashmix(i < 2 ? entropy[i] : 0u);
        for (int source = 0; source < kPool; ++source)
            for (int target = 0; target < kPool; ++target)
                if (source != target)
                    words[target] = mix(words[target], hashmix(words[source]));
    }

    // generate_state(4, uint64): eight 32-bit words, paired low word first.
    void State(std::uint64_t out[4]) const
    {
        std::uint32_t hash = kInitB;
        std::uint32_t drawn[8];
        for (int i = 0; i < 8; ++i) {
            // The second pass over the four words gives new values because the hash has moved on.
            std::uint32_t value = words[i % kPool];
            value ^= hash;
            hash *= kMultB;
            value *= hash;
            drawn[i] = value ^ value >> 16;
        }
        for (int i = 0; i < 4; ++i)
            out[i] = std::uint64_t(drawn[2 * i]) | std::uint64_t(drawn[2 * i + 1]) << 32;
    }
};

// PCG64 (XSL-RR on a 128-bit linear congruential state), with the buffered
// upper half that NumPy hands out as the next 32-bit draw.
class Pcg64 {
public:
    explicit Pcg64(const SeedPool &pool)
    {
        std::uint64_t words[4];
        pool.State(words);
        const Word seed = Word(words[0]) << 64 | words[1];
        // The low bit keeps the increment odd, which the full period of the generator needs.
        increment_ = (Word(words[2]) << 64 | words[3]) << 1 | 1u;
        state_ = 0;
        Step();
        state_ += seed;
        Step();
    }

    std::uint64_t Next64()
    {
        Step();
        const std::uint64_t x = std::uint64_t(state_ >> 64) ^ std::uint64_t(state_);
        const unsigned rotation = unsigned(state_ >> 122);
        // The mask turns a shift by 64, undefined when the rotation is 0, into a shift by 0.
        return x >> rotation | x << ((64u - rotation) & 63u);
    }

    std::uint32_t Next32()
    {
        if (buffered_) {
            buffered_ = false;
            return upper_;
        }
        const std::uint64_t next = Next64();
        buffered_ = true;
        upper_ = std::uint32_t(next >> 32);
        return std::uint32_t(next);
    }

private:
    using Word = unsigned __int128;
    static constexpr Word kMultiplier = Word(2549297995355413924ull) << 64 | 4865540595714422341ull;

    void Step() { state_ = state_ * kMultiplier + increment_; }

    Word state_ = 0, increment_ = 0;
    bool buffered_ = false;
    std::uint32_t upper_ = 0;
};

// A whole number 0 .. range (range below 2^32), Lemire's method with
// rejection, as NumPy's bounded integers draw it.
std::uint32_t Bounded(Pcg64 &generator, std::uint32_t range)
{
    const std::uint64_t excluded = std::uint64_t(range) + 1;
    std::uint64_t m = std::uint64_t(generator.Next32()) * excluded;
    std::uint32_t leftover = std::uint32_t(m);
    if (leftover < excluded) {
        // Redrawing the lowest 2^32 mod excluded leftovers makes all results equally likely. For
        // range 4, excluded is 5 and the threshold 1, so just a leftover of 0 is drawn again.
        const std::uint32_t threshold = std::uint32_t((std::uint64_t(UINT32_MAX) - range) % excluded);
        while (leftover < threshold) {
            m = std::uint64_t(generator.Next32()) * excluded;
            leftover = std::uint32_t(m);
        }
    }
    return std::uint32_t(m >> 32);
}

} // namespace

void DrawRandomRequest(const RandomRequestRule &rule, std::uint32_t runSeed, double *plane, std::size_t count)
{
    const double span = rule.high - rule.low;
    // One stage has no steps to divide by, so the plane is all low and nothing is drawn.
    if (rule.stages && *rule.stages == 1) {
        for (std::size_t n = 0; n < count; ++n)
            plane[n] = rule.low;
        return;
    }
    Pcg64 generator(SeedPool(rule.seed, runSeed));
    if (!rule.stages) {
        for (std::size_t n = 0; n < count; ++n) {
            // The top 53 bits times 2^-53 give a u from 0 up to but not including 1, each exact in
            // a double.
            const double u = double(generator.Next64() >> 11) * (1.0 / 9007199254740992.0);
            plane[n] = rule.low + span * u;
        }
        return;
    }
    // With 5 stages from 0 to 1 the range is 4, and a draw of 3 gives 0 + 1 * 3 / 4 = 0.75.
    const std::uint32_t range = *rule.stages - 1;
    const double steps = double(range);
    for (std::size_t n = 0; n < count; ++n)
        plane[n] = rule.low + span * double(Bounded(generator, range)) / steps;
}
