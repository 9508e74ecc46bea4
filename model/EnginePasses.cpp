#include "EnginePasses.h"

#include "CorrectExp.h"
#include "EngineSimd.h"

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <emmintrin.h>

// The loops are written once, always inlined, and compiled again inside a
// function for each instruction set, where the compiler vectorises them.
// Vector and scalar instructions round alike; with contraction off no
// multiply and add are fused, so the doubles do not depend on the path.

namespace {

// exp(x) with its overflow not counted as an error (the output is then 0).
// Arguments above 709 are rare, and only they can overflow.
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

// The exponent, the exponential and the quotient in passes of their own, so
// that the first and the last run in vectors around the calls of exp.
//
// Three kinds of neuron need no call of exp: below -38 the exponential is
// under 2^-54, so 1 + exp(x) rounds to exactly 1 whatever its value; above
// 709.79 exp overflows to +inf; and with a request of 0 the quotient
// is span * 0 / (1 + e), the same for every e that is not NaN. They get 0 or
// +inf in place of exp(x); the others are listed, without a branch on the
// neuron, and exp is called on the list. exp's own flags other than overflow
// are none that a stage reports.
// The listing of neurons from..size of one chunk for Sigmoid, one at a time,
// appended after the needed ones already listed; returns the new count.
[[gnu::always_inline]] inline std::size_t ListScalar(double *chunk, const double *requests, std::size_t from,
                                                     std::size_t size, unsigned *listed, double *exponents,
                                                     std::size_t needed)
{
    for (std::size_t n = from; n < size; ++n) {
        const double x = chunk[n];
        const bool one = (x < -38.0) | ((requests[n] == 0.0) & (x == x));
        const bool overflows = x > 709.79;
        // +inf or +0.0, by its bits: no jump that a random mix mispredicts.
        chunk[n] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(HUGE_VAL) & -std::uint64_t(overflows));
        listed[needed] = unsigned(n);
        exponents[needed] = x;
        needed += !(one | overflows);
    }
    return needed;
}

// The listing of one chunk for Sigmoid, two neurons at a time in SSE2
// registers: the same tests as the plain loop, as compare masks; the listed
// neurons keep their order.
inline std::size_t ListSse2(double *chunk, const double *requests, std::size_t size, unsigned *listed,
                            double *exponents)
{
    const __m128d low = _mm_set1_pd(-38.0);
    const __m128d high = _mm_set1_pd(709.79);
    const __m128d zero = _mm_setzero_pd();
    const __m128d infinity = _mm_set1_pd(HUGE_VAL);
    std::size_t needed = 0;
    std::size_t n = 0;
    for (; n + 2 <= size; n += 2) {
        const __m128d x = _mm_loadu_pd(chunk + n);
        const __m128d one = _mm_or_pd(_mm_cmplt_pd(x, low),
                                      _mm_and_pd(_mm_cmpeq_pd(_mm_loadu_pd(requests + n), zero), _mm_cmpord_pd(x, x)));
        const __m128d overflows = _mm_cmpgt_pd(x, high);
        _mm_storeu_pd(chunk + n, _mm_and_pd(overflows, infinity));
        const int skipped = _mm_movemask_pd(_mm_or_pd(one, overflows));
        listed[needed] = unsigned(n);
        exponents[needed] = _mm_cvtsd_f64(x);
        needed += !(skipped & 1);
        listed[needed] = unsigned(n + 1);
        exponents[needed] = _mm_cvtsd_f64(_mm_unpackhi_pd(x, x));
        needed += !(skipped & 2);
    }
    return ListScalar(chunk, requests, n, size, listed, exponents, needed);
}

// The quotients of Sigmoid and their count, two neurons at a time in SSE2
// registers, in the order of the plain loop's operations. Returns how many
// neurons it has done (all but an odd last one).
inline std::size_t QuotientsSse2(const double *request, double *output, std::size_t count, double span,
                                 double below, double above, long *settled)
{
    const __m128d spans = _mm_set1_pd(span);
    const __m128d ones = _mm_set1_pd(1.0);
    const __m128d belows = _mm_set1_pd(below);
    const __m128d aboves = _mm_set1_pd(above);
    long outside = 0;
    std::size_t n = 0;
    for (; n + 2 <= count; n += 2) {
        const __m128d v = _mm_div_pd(_mm_mul_pd(spans, _mm_loadu_pd(request + n)),
                                     _mm_add_pd(ones, _mm_loadu_pd(output + n)));
        const int mask = _mm_movemask_pd(_mm_or_pd(_mm_cmpgt_pd(belows, v), _mm_cmplt_pd(aboves, v)));
        outside += (mask & 1) + (mask >> 1);
        _mm_storeu_pd(output + n, v);
    }
    *settled += outside;
    return n;
}

template <bool kListSse2>
[[gnu::always_inline]] inline std::size_t Sigmoid(const double *request, const double *memory, double *output,
                                                  std::size_t count, double span, double minusBeta, double below,
                                                  double above)
{
    for (std::size_t n = 0; n < count; ++n)
        output[n] = minusBeta * memory[n];

    constexpr std::size_t kChunk = 512;
    unsigned listed[kChunk];
    double exponents[kChunk];
    for (std::size_t start = 0; start < count; start += kChunk) {
        const std::size_t size = count - start < kChunk ? count - start : kChunk;
        double *chunk = output + start;
        const double *requests = request + start;
        std::size_t needed = 0;
        if constexpr (kListSse2) {
            needed = ListSse2(chunk, requests, size, listed, exponents);
        } else {
            needed = ListScalar(chunk, requests, 0, size, listed, exponents, 0);
        }
        for (std::size_t m = 0; m < needed; ++m)
            chunk[listed[m]] = QuietExp(exponents[m]);
    }

    long settled = 0;
    std::size_t first = 0;
    if constexpr (kListSse2)
        first = QuotientsSse2(request, output, count, span, below, above, &settled);
    for (std::size_t n = first; n < count; ++n) {
        const double v = span * request[n] / (1.0 + output[n]);
        // Strict comparisons, on the value before the DAC.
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

#define NN_PASSES(Name, Target, ListSse2)                                                                    \
    Target std::size_t Sigmoid##Name(const double *request, const double *memory, double *output,            \
                                     std::size_t count, double span, double minusBeta, double below,         \
                                     double above)                                                           \
    {                                                                                                        \
        return Sigmoid<ListSse2>(request, memory, output, count, span, minusBeta, below, above);             \
    }                                                                                                        \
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

NN_PASSES(Sse2, , true)
NN_PASSES(Avx2, __attribute__((target("avx2"))), false)
NN_PASSES(Avx512, __attribute__((target("avx512f,prefer-vector-width=512"))), false)

#undef NN_PASSES

} // namespace

#define NN_DISPATCH(Call)                 \
    switch (ActiveSimdPath()) {           \
    case SimdPath::Avx512:                \
        return Call##Avx512;              \
    case SimdPath::Avx2:                  \
        return Call##Avx2;                \
    case SimdPath::Sse2:                  \
        break;                            \
    }                                     \
    return Call##Sse2;

std::size_t SigmoidPass(const double *request, const double *memory, double *output, std::size_t count,
                        double span, double minusBeta, double below, double above)
{
    auto pass = [] { NN_DISPATCH(Sigmoid) };
    return pass()(request, memory, output, count, span, minusBeta, below, above);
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
