/*
 * Carries a network's arrays of doubles through the VCSEL, detector, noise, sigmoid and memory
 * formulas, one value per neuron, on the instruction set that ActiveSimdPath reports. The public
 * passes at the end pick a compiled copy of a loop and call it; the sigmoid goes to the Highway
 * kernels or to the SSE2 code here instead. Passes with noise share state with the caller through
 * NoiseGenerator: they use one number per neuron in index order and leave the generator that many
 * steps on, so the order of those calls decides the voltages. InputConstantsOf forms the constants
 * of the VCSEL, detector and noise passes from a record.
 */
#include "EnginePasses.h"

#include "CorrectExp.h"
#include "EngineSigmoid.h"
#include "EngineSimd.h"

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include "ExpVector.h"

#include <emmintrin.h>
#endif

// The loops are written once, always inlined, and compiled again inside a
// function for each instruction set, where the compiler vectorises them.
// Vector and scalar instructions round alike; with contraction off no
// multiply and add are fused, so the doubles do not depend on the path.

namespace {

#if defined(__x86_64__)
using nn_sigmoid::QuietExp;

// The neurons left over after the last whole vector, one at a time.
inline std::size_t SigmoidTail(const double *request, const double *memory, double *output, std::size_t n,
                               std::size_t count, double span, double minusBeta, double below, double above)
{
    // Counts just the tail's own outputs; the caller adds this to the count of its vector loop. A
    // value equal to a limit is not counted, and neither is a NaN, which fails both comparisons.
    std::size_t settled = 0;
    for (; n < count; ++n) {
        const double v = nn_sigmoid::OneOutput(request[n], minusBeta * memory[n], span);
        settled += (below > v) | (above < v);
        output[n] = v;
    }
    return settled;
}

// The sigmoid on SSE2, two neurons at a time, with the exp in vectors too.
// Below -38 the exponential is under 2^-54, so 1 + exp(x) rounds to exactly 1
// whatever its value; with a request of 0 the quotient is span * 0 / (1 + e),
// the same for every e that is not NaN. Other lanes whose exp the vector
// rounding test leaves undecided, or whose argument lies outside [-708, 709]
// (overflow, NaN), get CorrectExp one at a time.
//
// Written with intrinsics: GCC lowers the vector extension's lane masks on
// SSE2 through general registers and conditional moves, twice as slow. The
// operations and their order are those of the Highway kernels' short exp
// (EngineSigmoid.cpp), so the doubles and the floating-point flags are the
// same on every path (the comparisons keep their kind: >=, > and < signal on
// NaN, == does not).
inline __m128d ShortExpSse2(__m128d x, const exp_detail::Constants &c, __m128d &decided)
{
    using namespace exp_detail;
    // Adding the large shift pushes the fraction bits out, so shifted holds x * inverseStep
    // rounded to an integer. Subtracting the shift gives that integer as a double (kd),
    // subtracting the bit patterns gives it as an integer (k). Simplifying the add and subtract
    // away would lose the rounding.
    const __m128d shift = _mm_set1_pd(kRoundingShift);
    const __m128d shifted = _mm_add_pd(_mm_mul_pd(x, _mm_set1_pd(c.inverseStep)), shift);
    const __m128d kd = _mm_sub_pd(shifted, shift);
    const __m128i k = _mm_sub_epi64(_mm_castpd_si128(shifted), _mm_castpd_si128(shift));
    // The low bits of k choose the table entry, the rest are the power of two. For k = -1 the
    // index is the last entry, kTableSize - 1, and the power is 2^-1.
    const __m128i j = _mm_and_si128(k, _mm_set1_epi64x(kTableSize - 1));
    // The exponent bias goes in before the shift, so that a negative k is positive by then and the
    // logical shift is right; SSE2 has no arithmetic right shift of 64-bit lanes. For k = -1 the
    // shifted value is 1022, which at bit 52 is the double 0.5.
    const __m128i biased = _mm_add_epi64(k, _mm_set1_epi64x(std::int64_t(1023) << kTableBits));
    const __m128d scale = _mm_castsi128_pd(_mm_slli_epi64(_mm_srli_epi64(biased, kTableBits), 52));

    // The reduced argument. The step is taken off in two parts, in this order, because one rounded
    // product would lose low bits that the result needs.
    const __m128d r = _mm_sub_pd(_mm_sub_pd(x, _mm_mul_pd(kd, _mm_set1_pd(c.step1))),
                                 _mm_mul_pd(kd, _mm_set1_pd(c.step2Rounded)));
    // By Horner's rule q becomes r^2/2 + r^3/6 + r^4/24 + r^5/120, which is exp(r) - 1 - r. The
    // linear term is left out here and enters through th * r below, where it loses less to
    // rounding.
    __m128d q = _mm_add_pd(_mm_set1_pd(1.0 / 24), _mm_mul_pd(r, _mm_set1_pd(1.0 / 120)));
    q = _mm_add_pd(_mm_set1_pd(1.0 / 6), _mm_mul_pd(r, q));
    q = _mm_add_pd(_mm_set1_pd(0.5), _mm_mul_pd(r, q));
    q = _mm_mul_pd(_mm_mul_pd(r, r), q);

    // SSE2 has no gather instruction, so the two indices pass through general registers.
    // _mm_set_pd takes the upper lane first, hence j1 before j0.
    const std::int64_t j0 = _mm_cvtsi128_si64(j);
    const std::int64_t j1 = _mm_cvtsi128_si64(_mm_unpackhi_epi64(j, j));
    const __m128d th = _mm_set_pd(c.high[j1], c.high[j0]);
    const __m128d tl = _mm_set_pd(c.low[j1], c.low[j0]);
    // The product (th + tl) * (1 + r + q) without its leading th and without the tiny tl * q. The
    // smaller terms are summed first, so that their low bits survive.
    const __m128d l = _mm_add_pd(_mm_mul_pd(th, r),
                                 _mm_add_pd(tl, _mm_add_pd(_mm_mul_pd(th, q), _mm_mul_pd(tl, r))));
    // hi is the rounded sum and lo what the rounding dropped, so together they still stand for th
    // + l. The order of the subtractions matters: lo would be 0 in exact arithmetic.
    const __m128d hi = _mm_add_pd(th, l);
    const __m128d lo = _mm_sub_pd(l, _mm_sub_pd(hi, th));
    // The rounding test: the result is moved down and up by the error bound, and where both round
    // to the same double the true value must round there too. Where they differ, the lane of the
    // returned value is a candidate and the caller has to replace it or ignore it.
    const __m128d e = _mm_mul_pd(hi, _mm_set1_pd(kShortBound));
    const __m128d down = _mm_add_pd(hi, _mm_sub_pd(lo, e));
    const __m128d up = _mm_add_pd(hi, _mm_add_pd(lo, e));
    decided = _mm_cmpeq_pd(down, up);
    // Scaling by a power of two is exact for arguments in the fast range, so it may follow the
    // rounding test.
    return _mm_mul_pd(down, scale);
}

// Each pair of neurons is computed in vectors throughout, and masks then say which lanes may keep
// the result. A lane falls back from the short exp to AccurateExp and from there to QuietExp, and
// a lane whose exp cannot change the output skips both.
std::size_t SigmoidSse2(const double *request, const double *memory, double *output, std::size_t count,
                                  double span, double minusBeta, double below, double above)
{
    using V = exp_vector::Types<2>::Vector;
    using I = exp_vector::Types<2>::Integers;
    const exp_detail::Constants &c = exp_detail::Table();
    const __m128d spans = _mm_set1_pd(span);
    const __m128d betas = _mm_set1_pd(minusBeta);
    const __m128d belows = _mm_set1_pd(below);
    const __m128d aboves = _mm_set1_pd(above);
    const __m128d low = _mm_set1_pd(exp_detail::kFastLow);
    const __m128d high = _mm_set1_pd(exp_detail::kFastHigh);
    const __m128d irrelevantBelow = _mm_set1_pd(-38.0);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d zero = _mm_setzero_pd();
    std::size_t settled = 0;
    std::size_t n = 0;
    for (; n + 2 <= count; n += 2) {
        const __m128d requests = _mm_loadu_pd(request + n);
        const __m128d x = _mm_mul_pd(betas, _mm_loadu_pd(memory + n));
        // Both comparisons are false for NaN, so a NaN argument counts as out of range.
        const __m128d inRange = _mm_and_pd(_mm_cmpge_pd(x, low), _mm_cmple_pd(x, high));
        const __m128d small = _mm_cmplt_pd(x, irrelevantBelow);
        // The test x == x keeps NaN out, since a NaN argument has to reach the output even with a
        // request of 0.
        const __m128d irrelevant = _mm_or_pd(small, _mm_and_pd(_mm_cmpeq_pd(requests, zero), _mm_cmpeq_pd(x, x)));
        // Lanes out of range become +0, so the vector exp works on a harmless argument there and
        // raises no overflow. Their e is then exp(0) = 1, which has nothing to do with x and must
        // be replaced or not matter.
        const __m128d inside = _mm_and_pd(x, inRange);
        __m128d decided;
        __m128d e = ShortExpSse2(inside, c, decided);
        // Lanes to decide: neither decided nor ignored (irrelevant or out of range).
        const int ignored = _mm_movemask_pd(irrelevant) | (~_mm_movemask_pd(inRange) & 3);
        // Bit l of each mask is lane l. With lane 0 decided (1) and lane 1 ignored (2) the union
        // is 3 and the slower exp is skipped.
        if ((_mm_movemask_pd(decided) | ignored) != 3) [[unlikely]] {
            I second;
            V accurate;
            std::memcpy(&accurate, &inside, sizeof accurate);
            accurate = exp_vector::AccurateExp<2>(accurate, c, &second);
            __m128d a, s;
            std::memcpy(&a, &accurate, sizeof a);
            std::memcpy(&s, &second, sizeof s);
            // Takes the accurate result just where the short test failed; lanes already decided
            // keep their value. The mask then grows by the lanes that the second test settles.
            e = _mm_or_pd(_mm_and_pd(e, decided), _mm_andnot_pd(decided, a));
            decided = _mm_or_pd(decided, s);
        }
        // Needed for arguments under the fast range: at x = -800 the lane holds exp(0) = 1, and 1
        // + e would be 2 and halve the output. With e cleared the divisor is 1.
        e = _mm_andnot_pd(small, e);
        // Lanes that matter and still have no valid exp. The decided bit of an out-of-range lane
        // speaks of exp(0), so it counts only together with inRange: at x = 800 and a request of 1
        // the lane is marked here.
        const int alone = ~_mm_movemask_pd(irrelevant) & ~_mm_movemask_pd(_mm_and_pd(decided, inRange)) & 3;
        if (alone != 0) [[unlikely]] {
            // The aligned stores need arrays on 16-byte boundaries. x is stored, not inside,
            // because QuietExp must see the true argument and not the 0 put in its place.
            alignas(16) double xs[2], es[2];
            _mm_store_pd(xs, x);
            _mm_store_pd(es, e);
            for (int l = 0; l < 2; ++l)
                if (alone >> l & 1)
                    es[l] = QuietExp(xs[l]);
            e = _mm_load_pd(es);
        }
        // The product with the span comes before the division, as in the formula. An infinite e
        // gives an output of 0 for a finite request and span.
        const __m128d v = _mm_div_pd(_mm_mul_pd(spans, requests), _mm_add_pd(one, e));
        // Strict comparisons, on the value before the DAC.
        const int outside = _mm_movemask_pd(_mm_or_pd(_mm_cmpgt_pd(belows, v), _mm_cmplt_pd(aboves, v)));
        // The mask has one bit per lane: 2 adds 0 + 1, 3 adds 1 + 1.
        settled += std::size_t((outside & 1) + (outside >> 1));
        _mm_storeu_pd(output + n, v);
    }
    // At most one neuron is left, when count is odd; n then already points to it.
    settled += SigmoidTail(request, memory, output, n, count, span, minusBeta, below, above);
    return settled;
}
#endif

// The division by spots comes last. Folding transmitted / spots into one factor ahead of the loop
// would round differently and change the doubles.
[[gnu::always_inline]] inline void Vcsel(const double *output, double *optical, std::size_t count, double slope,
                                         double intercept, double transmitted, double spots)
{
    for (std::size_t n = 0; n < count; ++n)
        optical[n] = transmitted * (slope * output[n] + intercept) / spots;
}

// The generator's recurrence taken `steps` steps at a time:
// a^steps s + c (a^(steps-1) + ... + 1).
constexpr std::uint32_t StepMultiplier(int steps)
{
    // Unsigned arithmetic wraps modulo 2^32, as the recurrence does, so the power needs no
    // reduction. Zero steps give 1.
    std::uint32_t m = 1;
    for (int n = 0; n < steps; ++n)
        m *= NoiseGenerator::kMultiplier;
    return m;
}

// Running the generator from state 0 leaves just the increment, because the term a^steps * 0
// vanishes. For two steps the state goes 0, c, a c + c.
constexpr std::uint32_t StepIncrement(int steps)
{
    std::uint32_t c = 0;
    for (int n = 0; n < steps; ++n)
        c = NoiseGenerator::Step(c);
    return c;
}

// Draws count numbers as the generator would, one after the other: kDrawLanes
// neighbouring states advance side by side, each kDrawLanes steps at a time.
// So many that the chain of multiplications (about ten cycles each in
// vectors) costs a third of a cycle a draw; eight lanes cost more than a
// cycle. The first eight states are stepped one by one, the others from
// them eight steps on.
constexpr int kDrawLanes = 32;

// Leaves the generator where count calls of Next would. With count = 70, two blocks of 32 give 64
// draws and Next gives the last 6; a count under 32 goes through Next alone.
[[gnu::always_inline]] inline void Draw(NoiseGenerator &noise, double *draws, std::size_t count)
{
    std::uint32_t state = noise.State();
    std::size_t n = 0;
    if (count >= std::size_t(kDrawLanes)) {
        std::uint32_t lanes[kDrawLanes];
        // Lane l holds the state l + 1 steps on, because the generator steps before it gives a
        // number.
        for (int l = 0; l < 8; ++l) {
            state = NoiseGenerator::Step(state);
            lanes[l] = state;
        }
        // Lane 8 is lane 0 moved on eight steps, the ninth state. The loop must run upwards, since
        // lanes 16 and later build on lanes set here.
        for (int l = 8; l < kDrawLanes; ++l)
            lanes[l] = lanes[l - 8] * StepMultiplier(8) + StepIncrement(8);
        for (; n + kDrawLanes <= count; n += kDrawLanes) {
            for (int l = 0; l < kDrawLanes; ++l)
                draws[n + std::size_t(l)] = NoiseGenerator::NumberOf(lanes[l]);
            // Taken before the lanes advance: this is the state of the last number handed out. The
            // lanes afterwards hold the next block, which may not be used.
            state = lanes[kDrawLanes - 1];
            for (int l = 0; l < kDrawLanes; ++l)
                lanes[l] = lanes[l] * StepMultiplier(kDrawLanes) + StepIncrement(kDrawLanes);
        }
    }
    // Has to come before the loop on Next, which goes on from this state. Without a full block it
    // puts back the state read at the start.
    noise.Seed(state);
    for (; n < count; ++n)
        draws[n] = noise.Next();
}

// The draws first, in order; then each value of the chunk from its draw and
// itself, in vectors, a chunk at a time.
template <typename Value>
[[gnu::always_inline]] inline void WithDraws(double *values, std::size_t count, NoiseGenerator &noise, Value value)
{
    // A multiple of kDrawLanes, so a full chunk needs no single draws. The chunk size has no
    // effect on the numbers, as the state carries over in noise: 600 values go as 256, 256 and 88.
    constexpr std::size_t kChunk = 256;
    double draws[kChunk];
    for (std::size_t start = 0; start < count; start += kChunk) {
        const std::size_t size = count - start < kChunk ? count - start : kChunk;
        Draw(noise, draws, size);
        double *chunk = values + start;
        for (std::size_t n = 0; n < size; ++n)
            chunk[n] = value(draws[n], chunk[n]);
    }
}

// The uniform noise of one draw, in volts.
[[gnu::always_inline]] inline double UniformNoise(double draw, double noiseSpan, double noiseLow)
{
    // The factor 1 / 32767 is a constant rounded once; dividing the draw by 32767 could give
    // another last bit. A draw of 0 gives noiseLow, a draw of 32767 gives noiseLow + noiseSpan up
    // to rounding.
    return draw * (1.0 / 32767) * noiseSpan + noiseLow;
}

// A detector's voltage from its incident power x and its draw.
[[gnu::always_inline]] inline double DetectorValue(double draw, double x, double slope, double intercept,
                                                   double noiseSpan, double noiseLow)
{
    // The line is summed on its own before the noise is added. Adding the intercept to the noise
    // first would round differently.
    return UniformNoise(draw, noiseSpan, noiseLow) + (slope * x + intercept);
}

// Overwrites the incident power with the voltage. The generator moves on by count numbers even
// when noiseSpan is 0, so its position depends on the number of neurons alone.
[[gnu::always_inline]] inline void Detector(double *input, std::size_t count, double slope, double intercept,
                                            double noiseSpan, double noiseLow, NoiseGenerator &noise)
{
    WithDraws(input, count, noise,
              [=](double draw, double x) { return DetectorValue(draw, x, slope, intercept, noiseSpan, noiseLow); });
}

// Detector of networks lying back to back, network k drawing from noise[k].
// Small networks eight at a time: their generators step side by side, one
// number each per neuron in its order (the generator's own recurrence, so
// each draws what it draws alone), then each network's values from its
// draws.
[[gnu::always_inline]] inline void DetectorNetworks(double *input, std::size_t neurons, std::size_t networks,
                                                    double slope, double intercept, double noiseSpan,
                                                    double noiseLow, NoiseGenerator *noise)
{
    constexpr std::size_t kGroup = 8;
    constexpr std::size_t kMostNeurons = 256;
    std::size_t k = 0;
    // The draws of a group lie on the stack, 256 * 8 doubles or 16 KiB at most. Larger networks
    // skip this block and go one at a time in the last loop, with k still 0.
    if (neurons <= kMostNeurons) {
        double draws[kMostNeurons * kGroup];
        for (; k + kGroup <= networks; k += kGroup) {
            // Each network's states for kAhead neighbouring neurons, stepped
            // kAhead steps at a time: kAhead chains of multiplications
            // side by side in place of one.
            constexpr std::size_t kAhead = 4;
            // states[a][g] is the state of network k + g for the neuron a places after the current
            // one, so row 0 is one step past the generator's present state.
            std::uint32_t states[kAhead][kGroup];
            for (std::size_t g = 0; g < kGroup; ++g) {
                std::uint32_t state = noise[k + g].State();
                for (std::size_t a = 0; a < kAhead; ++a) {
                    state = NoiseGenerator::Step(state);
                    states[a][g] = state;
                }
            }
            // The state behind the last number each network has drawn. It starts at the
            // generator's own state, so that networks of fewer than kAhead neurons step on from
            // there.
            std::uint32_t last[kGroup];
            for (std::size_t g = 0; g < kGroup; ++g)
                last[g] = noise[k + g].State();
            std::size_t n = 0;
            for (; n + kAhead <= neurons; n += kAhead) {
                for (std::size_t a = 0; a < kAhead; ++a)
                    for (std::size_t g = 0; g < kGroup; ++g)
                        draws[(n + a) * kGroup + g] = NoiseGenerator::NumberOf(states[a][g]);
                // Must be read before the states advance below; afterwards the last row belongs to
                // numbers not yet drawn.
                for (std::size_t g = 0; g < kGroup; ++g)
                    last[g] = states[kAhead - 1][g];
                for (std::size_t a = 0; a < kAhead; ++a)
                    for (std::size_t g = 0; g < kGroup; ++g)
                        states[a][g] = states[a][g] * StepMultiplier(int(kAhead)) + StepIncrement(int(kAhead));
            }
            // Up to three neurons remain. For 10 neurons the blocks cover 0 to 7, last holds the
            // eighth state, and neurons 8 and 9 are stepped from it.
            for (; n < neurons; ++n)
                for (std::size_t g = 0; g < kGroup; ++g) {
                    last[g] = NoiseGenerator::Step(last[g]);
                    draws[n * kGroup + g] = NoiseGenerator::NumberOf(last[g]);
                }
            // The draws lie neuron by neuron with the eight networks side by side, so network g
            // reads every eighth number. Seeding with last leaves each generator as Detector would
            // have left it.
            for (std::size_t g = 0; g < kGroup; ++g) {
                noise[k + g].Seed(last[g]);
                double *x = input + (k + g) * neurons;
                for (std::size_t n = 0; n < neurons; ++n)
                    x[n] = DetectorValue(draws[n * kGroup + g], x[n], slope, intercept, noiseSpan, noiseLow);
            }
        }
    }
    // The networks that do not fill a group. Of 19 small ones, 16 went above and the last 3 go
    // here, with the same doubles either way.
    for (; k < networks; ++k)
        Detector(input + k * neurons, neurons, slope, intercept, noiseSpan, noiseLow, noise[k]);
}

// The gain acts on the power, intercept included, before the transmitted share. With every gain 1
// the doubles are those of Vcsel.
[[gnu::always_inline]] inline void VcselGain(const double *output, const double *gain, double *optical,
                                             std::size_t count, double slope, double intercept, double transmitted,
                                             double spots)
{
    for (std::size_t n = 0; n < count; ++n)
        optical[n] = transmitted * ((slope * output[n] + intercept) * gain[n]) / spots;
}

// Here the gain acts on the incident power before the line, so the intercept is not scaled. It
// draws no noise and leaves the generators alone.
[[gnu::always_inline]] inline void DetectorGain(double *input, const double *gain, std::size_t count, double slope,
                                                double intercept)
{
    for (std::size_t n = 0; n < count; ++n)
        input[n] = slope * (input[n] * gain[n]) + intercept;
}

[[gnu::always_inline]] inline void Offset(double *input, const double *offset, std::size_t count)
{
    for (std::size_t n = 0; n < count; ++n)
        input[n] = input[n] + offset[n];
}

// Adds the noise on the same side as DetectorValue does. DetectorGain with gains of 1 followed by
// Noise therefore gives the doubles of Detector, from the same draws.
[[gnu::always_inline]] inline void Noise(double *input, std::size_t count, double noiseSpan, double noiseLow,
                                         NoiseGenerator &noise)
{
    WithDraws(input, count, noise,
              [=](double draw, double x) { return UniformNoise(draw, noiseSpan, noiseLow) + x; });
}

// Updates memory in place from its old value, so each call is one step forward and a repeated call
// is a second step. With rate 0.1, bias 1, a = 0.5, an input of 1 and a memory of 2, the new value
// is 0.1 * 0.5 + 2 = 2.05.
[[gnu::always_inline]] inline void Memory(const double *input, double *memory, std::size_t count, double rate,
                                          double bias, double a)
{
    for (std::size_t n = 0; n < count; ++n)
        memory[n] = rate * (bias - a * input[n]) + memory[n];
}

// Defines one set of wrappers with the suffix Name. The always-inlined loops have no target of
// their own and take on that of the wrapper, which is what compiles them for its instruction set.
// A new pass needs a wrapper here as well as a public function that dispatches to it.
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
    Target void DetectorNetworks##Name(double *input, std::size_t neurons, std::size_t networks, double slope, \
                                       double intercept, double noiseSpan, double noiseLow, NoiseGenerator *noise) \
    {                                                                                                        \
        DetectorNetworks(input, neurons, networks, slope, intercept, noiseSpan, noiseLow, noise);            \
    }                                                                                                        \
    Target void VcselGain##Name(const double *output, const double *gain, double *optical, std::size_t count, \
                                double slope, double intercept, double transmitted, double spots)            \
    {                                                                                                        \
        VcselGain(output, gain, optical, count, slope, intercept, transmitted, spots);                       \
    }                                                                                                        \
    Target void DetectorGain##Name(double *input, const double *gain, std::size_t count, double slope,       \
                                   double intercept)                                                         \
    {                                                                                                        \
        DetectorGain(input, gain, count, slope, intercept);                                                  \
    }                                                                                                        \
    Target void Offset##Name(double *input, const double *offset, std::size_t count)                         \
    {                                                                                                        \
        Offset(input, offset, count);                                                                        \
    }                                                                                                        \
    Target void Noise##Name(double *input, std::size_t count, double noiseSpan, double noiseLow,             \
                            NoiseGenerator &noise)                                                           \
    {                                                                                                        \
        Noise(input, count, noiseSpan, noiseLow, noise);                                                     \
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
// The body of a function that returns a pointer to the chosen wrapper. The wrappers of one pass
// differ in suffix alone and share a signature, so the returns agree on one type. Sse2 and
// Portable both leave the switch for the baseline copy.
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
// Other platforms have just the set built without a target, so there is nothing to choose.
#define NN_DISPATCH(Call) return Call##Sse2;
#endif

std::size_t SigmoidPass(const double *request, const double *memory, double *output, std::size_t count,
                        double span, double minusBeta, double below, double above)
{
    // The path is asked for on each call. The Highway kernels get an explicit target here, so they
    // follow the same choice as the other passes.
    switch (ActiveSimdPath()) {
    case SimdPath::Avx512:
        return HighwaySigmoid(HighwayTarget::Avx512, request, memory, output, count, span, minusBeta, below, above);
    case SimdPath::Avx2:
        return HighwaySigmoid(HighwayTarget::Avx2, request, memory, output, count, span, minusBeta, below, above);
    // On x86-64 this case returns. Elsewhere the return is compiled out and the label runs on into
    // Portable, which ends at HighwayTarget::Best.
    case SimdPath::Sse2:
#if defined(__x86_64__)
        return SigmoidSse2(request, memory, output, count, span, minusBeta, below, above);
#endif
    case SimdPath::Portable:
        break;
    }
    return HighwaySigmoid(HighwayTarget::Best, request, memory, output, count, span, minusBeta, below, above);
}

void VcselPass(const double *output, double *optical, std::size_t count, double slope, double intercept,
               double transmitted, double spots)
{
    // The lambda gives the macro's return statements a function of their own. The first pair of
    // parentheses below picks the wrapper, the second runs it; the passes that follow work the
    // same way.
    auto pass = [] { NN_DISPATCH(Vcsel) };
    pass()(output, optical, count, slope, intercept, transmitted, spots);
}

void DetectorPass(double *input, std::size_t count, double slope, double intercept, double noiseSpan,
                  double noiseLow, NoiseGenerator &noise)
{
    auto pass = [] { NN_DISPATCH(Detector) };
    pass()(input, count, slope, intercept, noiseSpan, noiseLow, noise);
}

void VcselGainPass(const double *output, const double *gain, double *optical, std::size_t count, double slope,
                   double intercept, double transmitted, double spots)
{
    auto pass = [] { NN_DISPATCH(VcselGain) };
    pass()(output, gain, optical, count, slope, intercept, transmitted, spots);
}

// Needs neurons * networks doubles in input and one generator per network in noise. Each generator
// ends neurons steps on, whether its network ran in a group or alone.
void DetectorPassOfNetworks(double *input, std::size_t neurons, std::size_t networks, double slope,
                            double intercept, double noiseSpan, double noiseLow, NoiseGenerator *noise)
{
    auto pass = [] { NN_DISPATCH(DetectorNetworks) };
    pass()(input, neurons, networks, slope, intercept, noiseSpan, noiseLow, noise);
}

void DetectorGainPass(double *input, const double *gain, std::size_t count, double slope, double intercept)
{
    auto pass = [] { NN_DISPATCH(DetectorGain) };
    pass()(input, gain, count, slope, intercept);
}

void OffsetPass(double *input, const double *offset, std::size_t count)
{
    auto pass = [] { NN_DISPATCH(Offset) };
    pass()(input, offset, count);
}

// Input must already hold voltages, since no line is applied here. The generator moves on by count
// numbers.
void NoisePass(double *input, std::size_t count, double noiseSpan, double noiseLow, NoiseGenerator &noise)
{
    auto pass = [] { NN_DISPATCH(Noise) };
    pass()(input, count, noiseSpan, noiseLow, noise);
}

void MemoryPass(const double *input, double *memory, std::size_t count, double rate, double bias, double a)
{
    auto pass = [] { NN_DISPATCH(Memory) };
    pass()(input, memory, count, rate, bias, a);
}

#undef NN_DISPATCH

// Each line is fixed by its two end points: the slope first, then the intercept from the slope and
// the low end. The two ends of a range must differ, or the division gives an infinite or NaN slope
// that passes into every output.
InputConstants InputConstantsOf(const NetworkRecord &record)
{
    InputConstants c;
    // With os_MinOO = 1 at op_MinV = 1 and os_MaxOO = 5 at op_MaxV = 3 the slope is 2 and the
    // intercept 1 - 2 * 1 = -1, so 3 gives 5 again.
    c.vcselSlope = (record.os_MaxOO - record.os_MinOO) / (record.op_MaxV - record.op_MinV);
    c.vcselIntercept = record.os_MinOO - c.vcselSlope * record.op_MinV;
    // os_Trans is a percentage: 50 becomes a share of 0.5.
    c.transmitted = 0.01 * record.os_Trans;
    c.spots = record.os_Spots;
    c.detectorSlope = (record.ip_MaxV - record.ip_MinV) / (record.os_MaxDet - record.os_MinDet);
    c.detectorIntercept = record.ip_MinV - c.detectorSlope * record.os_MinDet;
    // ip_MinusNoise is the signed low end, not a magnitude: from -0.1 to 0.1 the span is 0.2 and
    // the low end -0.1.
    c.noiseSpan = record.ip_PlusNoise - record.ip_MinusNoise;
    c.noiseLow = record.ip_MinusNoise;
    return c;
}
