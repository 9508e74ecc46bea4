#include "EnginePasses.h"

#include "CorrectExp.h"
#include "EngineSigmoid.h"
#include "EngineSimd.h"
#include "ExpVector.h"

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>

// The loops are written once, always inlined, and compiled again inside a
// function for each instruction set, where the compiler vectorises them.
// Vector and scalar instructions round alike; with contraction off no
// multiply and add are fused, so the doubles do not depend on the path.

namespace {

// exp(x) with its overflow not counted as an error (the output is then 0).
inline double QuietExp(double x)
{
    if (x <= 709.0) [[likely]]
        return CorrectExp(x);
    std::fenv_t environment;
    std::feholdexcept(&environment);
    const double e = CorrectExp(x);
    std::fesetenv(&environment);
    return e;
}

// The sigmoid on SSE2, two neurons at a time, with the exp in vectors too.
// Below -38 the exponential is under 2^-54, so 1 + exp(x) rounds to exactly 1
// whatever its value; with a request of 0 the quotient is span * 0 / (1 + e),
// the same for every e that is not NaN. Other lanes whose exp the vector
// rounding test leaves undecided, or whose argument lies outside [-708, 709]
// (overflow, NaN), get CorrectExp one at a time.
std::size_t SigmoidSse2(const double *request, const double *memory, double *output, std::size_t count,
                        double span, double minusBeta, double below, double above)
{
    using V = exp_vector::Types<2>::Vector;
    using I = exp_vector::Types<2>::Integers;
    const exp_detail::Constants &c = exp_detail::Table();
    long settled = 0;
    std::size_t n = 0;
    for (; n + 2 <= count; n += 2) {
        V requests, x;
        std::memcpy(&requests, request + n, sizeof requests);
        std::memcpy(&x, memory + n, sizeof x);
        x = minusBeta * x;
        const I inRange = (x >= exp_detail::kFastLow) & (x <= exp_detail::kFastHigh);
        const I small = x < -38.0;
        const I irrelevant = small | ((requests == 0.0) & (x == x));
        I decided;
        V e = exp_vector::FastExp<2>((V) ((I) x & inRange), c, irrelevant | ~inRange, &decided);
        e = (V) ((I) e & ~small);
        const I alone = ~irrelevant & ~(decided & inRange);
        if (alone[0] | alone[1]) [[unlikely]] {
            for (int l = 0; l < 2; ++l)
                if (alone[l])
                    e[l] = QuietExp(x[l]);
        }
        const V v = span * requests / (1.0 + e);
        // Strict comparisons, on the value before the DAC.
        const I outside = (below > v) | (above < v);
        settled -= outside[0] + outside[1];
        std::memcpy(output + n, &v, sizeof v);
    }
    for (; n < count; ++n) {
        const double x = minusBeta * memory[n];
        double e = 0.0;
        if (!(x < -38.0) && !(request[n] == 0.0 && x == x))
            e = QuietExp(x);
        const double v = span * request[n] / (1.0 + e);
        settled += (below > v) | (above < v);
        output[n] = v;
    }
    return std::size_t(settled);
}

[[gnu::always_inline]] inline void Vcsel(const double *output, double *optical, std::size_t count, double slope,
                                         double intercept, double transmitted, double spots)
{
    for (std::size_t n = 0; n < count; ++n)
        optical[n] = transmitted * (slope * output[n] + intercept) / spots;
}

// The generator's recurrence s' = a s + c (mod 2^32), and the same
// recurrence taken eight steps at a time: s8 = a^8 s + c (a^7 + ... + 1).
constexpr std::uint32_t kMultiplier = 1103515245u;
constexpr std::uint32_t kIncrement = 12345u;

constexpr std::uint32_t EightStepMultiplier()
{
    std::uint32_t m = 1;
    for (int n = 0; n < 8; ++n)
        m *= kMultiplier;
    return m;
}

constexpr std::uint32_t EightStepIncrement()
{
    std::uint32_t c = 0;
    for (int n = 0; n < 8; ++n)
        c = c * kMultiplier + kIncrement;
    return c;
}

// Draws count numbers as the generator would, one after the other: eight
// neighbouring states advance side by side, each eight steps at a time.
[[gnu::always_inline]] inline void Draw(NoiseGenerator &noise, double *draws, std::size_t count)
{
    std::uint32_t state = noise.State();
    std::uint32_t lanes[8];
    for (int l = 0; l < 8; ++l) {
        state = state * kMultiplier + kIncrement;
        lanes[l] = state;
    }
    state = noise.State();
    std::size_t n = 0;
    for (; n + 8 <= count; n += 8) {
        for (int l = 0; l < 8; ++l)
            draws[n + l] = double((lanes[l] >> 16) & 32767u);
        state = lanes[7];
        for (int l = 0; l < 8; ++l)
            lanes[l] = lanes[l] * EightStepMultiplier() + EightStepIncrement();
    }
    noise.Seed(state);
    for (; n < count; ++n)
        draws[n] = noise.Next();
}

// The draws first, in order; the arithmetic on them runs in vectors, a
// chunk at a time.
[[gnu::always_inline]] inline void Detector(double *input, std::size_t count, double slope, double intercept,
                                            double noiseSpan, double noiseLow, NoiseGenerator &noise)
{
    constexpr std::size_t kChunk = 256;
    double draws[kChunk];
    for (std::size_t start = 0; start < count; start += kChunk) {
        const std::size_t size = count - start < kChunk ? count - start : kChunk;
        Draw(noise, draws, size);
        double *chunk = input + start;
        for (std::size_t n = 0; n < size; ++n)
            chunk[n] = (draws[n] * (1.0 / 32767) * noiseSpan + noiseLow) + (slope * chunk[n] + intercept);
    }
}

[[gnu::always_inline]] inline void Memory(const double *input, double *memory, std::size_t count, double rate,
                                          double bias, double a)
{
    for (std::size_t n = 0; n < count; ++n)
        memory[n] = rate * (bias - a * input[n]) + memory[n];
}

#define NN_PASSES(Name, Target)                                                                              \
    Target void Vcsel##Name(const double *output, double *optical, std::size_t count, double slope,          \
                            double intercept, double transmitted, double spots)                              \
    {                                                                                                        \
        Vcsel(output, optical, count, slope, intercept, transmitted, spots);                                 \
    }                                                                                                        \
    Target void Detector##Name(double *input, std::size_t count, double slope, double intercept,             \
                               double noiseSpan, double noiseLow, NoiseGenerator &noise)                     \
    {                                                                                                        \
        Detector(input, count, slope, intercept, noiseSpan, noiseLow, noise);                                \
    }                                                                                                        \
    Target void Memory##Name(const double *input, double *memory, std::size_t count, double rate,            \
                             double bias, double a)                                                          \
    {                                                                                                        \
        Memory(input, memory, count, rate, bias, a);                                                         \
    }

// No target: SSE2 on x86-64, NEON on arm64, plain code elsewhere.
NN_PASSES(Sse2, )
#if defined(__x86_64__)
NN_PASSES(Avx2, __attribute__((target("avx2"))))
NN_PASSES(Avx512, __attribute__((target("avx512f,prefer-vector-width=512"))))
#endif

#undef NN_PASSES

} // namespace

#if defined(__x86_64__)
#define NN_DISPATCH(Call)                 \
    switch (ActiveSimdPath()) {           \
    case SimdPath::Avx512:                \
        return Call##Avx512;              \
    case SimdPath::Avx2:                  \
        return Call##Avx2;                \
    case SimdPath::Sse2:                  \
    case SimdPath::Portable:              \
        break;                            \
    }                                     \
    return Call##Sse2;
#else
#define NN_DISPATCH(Call) return Call##Sse2;
#endif

std::size_t SigmoidPass(const double *request, const double *memory, double *output, std::size_t count,
                        double span, double minusBeta, double below, double above)
{
    switch (ActiveSimdPath()) {
    case SimdPath::Avx512:
        return HighwaySigmoid(HighwayTarget::Avx512, request, memory, output, count, span, minusBeta, below, above);
    case SimdPath::Avx2:
        return HighwaySigmoid(HighwayTarget::Avx2, request, memory, output, count, span, minusBeta, below, above);
    case SimdPath::Portable:
        return HighwaySigmoid(HighwayTarget::Best, request, memory, output, count, span, minusBeta, below, above);
    case SimdPath::Sse2:
        break;
    }
    return SigmoidSse2(request, memory, output, count, span, minusBeta, below, above);
}

void VcselPass(const double *output, double *optical, std::size_t count, double slope, double intercept,
               double transmitted, double spots)
{
    auto pass = [] { NN_DISPATCH(Vcsel) };
    pass()(output, optical, count, slope, intercept, transmitted, spots);
}

void DetectorPass(double *input, std::size_t count, double slope, double intercept, double noiseSpan,
                  double noiseLow, NoiseGenerator &noise)
{
    auto pass = [] { NN_DISPATCH(Detector) };
    pass()(input, count, slope, intercept, noiseSpan, noiseLow, noise);
}

void MemoryPass(const double *input, double *memory, std::size_t count, double rate, double bias, double a)
{
    auto pass = [] { NN_DISPATCH(Memory) };
    pass()(input, memory, count, rate, bias, a);
}

#undef NN_DISPATCH
