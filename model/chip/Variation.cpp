#include "Variation.h"

#include "CorrectExp.h"
#include "EngineSimd.h"
#include "ZigguratTables.h"

#include <mpfr.h>

#if defined(__x86_64__) && !defined(__clang__)
#include <immintrin.h>   // declares the builtins of AllSet
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>
#include <utility>

// The vector helpers below are always inlined into a function compiled for
// one instruction set, so the ABI of vector arguments never comes into play.
#pragma GCC diagnostic ignored "-Wpsabi"
#include <string>

namespace {

// Mix, inlined where the noise is drawn.
[[gnu::always_inline]] inline std::uint64_t MixStep(std::uint64_t z)
{
    z += 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

} // namespace

std::uint64_t Mix(std::uint64_t z)
{
    return MixStep(z);
}

std::uint64_t VariationWord(std::uint64_t seed, DeviceKind kind, std::uint64_t a, std::uint64_t b,
                            std::uint64_t c, std::uint64_t d, std::uint64_t n)
{
    std::uint64_t z = Mix(seed);
    z = Mix(z ^ static_cast<std::uint64_t>(kind));
    z = Mix(z ^ a);
    z = Mix(z ^ b);
    z = Mix(z ^ c);
    z = Mix(z ^ d);
    return Mix(z ^ n);
}

double SignedUnit(std::uint64_t word)
{
    // The top 54 bits as an integer in [-2^53, 2^53): converted and scaled exactly.
    const std::int64_t k = static_cast<std::int64_t>(word >> 10) - (std::int64_t(1) << 53);
    return static_cast<double>(k) * 0x1p-53;
}

namespace {

double MpfrLog(double x)
{
    // MPFR rounds its result correctly at the target precision; the argument
    // and the result are both exact at 53 bits.
    FreeMpfrCachesAtThreadExit();
    mpfr_t value;
    mpfr_init2(value, 53);
    mpfr_set_d(value, x, MPFR_RNDN);
    mpfr_log(value, value, MPFR_RNDN);
    const double result = mpfr_get_d(value, MPFR_RNDN);
    mpfr_clear(value);
    return result;
}

// Double-double helpers; each result pair is exact. F is a double or a
// vector of doubles: lane by lane the same IEEE operations.
template <typename F>
struct PairOf {
    F hi, lo;
};
using Pair = PairOf<double>;

template <typename F>
[[gnu::always_inline]] inline PairOf<F> TwoSum(F a, F b)
{
    const F s = a + b;
    const F bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

template <typename F>
[[gnu::always_inline]] inline PairOf<F> FastTwoSum(F a, F b)   // |a| >= |b| or a == 0
{
    const F s = a + b;
    return {s, b - (s - a)};
}

template <typename F>
[[gnu::always_inline]] inline PairOf<F> Split(F a)   // Veltkamp: a = hi + lo, each of at most 26 bits
{
    const F c = 134217729.0 * a;
    const F hi = c - (c - a);
    return {hi, a - hi};
}

template <typename F>
[[gnu::always_inline]] inline PairOf<F> TwoProduct(F a, F b)
{
    const F p = a * b;
    const PairOf<F> x = Split(a), y = Split(b);
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

// log(x) = e log 2 - log(inv_t) + log(1 + r), with x = m 2^e, m in
// [sqrt(1/2), sqrt(2)), t = round(1024 m), inv_t = 1024 / t rounded, and
// r = m inv_t - 1, had exactly as a pair, |r| < 2^-10.4.
constexpr int kFirstT = 724, kLastT = 1448;

struct LogTable {
    double inv[kLastT + 1];
    double minusLogInvHi[kLastT + 1], minusLogInvLo[kLastT + 1];   // -log(inv_t) as a pair
    Pair ln2;   // hi has at most 42 bits: e * hi is exact

    LogTable()
    {
        FreeMpfrCachesAtThreadExit();
        mpfr_t wide, rest;
        mpfr_inits2(256, wide, rest, static_cast<mpfr_ptr>(nullptr));
        for (int t = kFirstT; t <= kLastT; ++t) {
            inv[t] = 1024.0 / t;
            mpfr_set_d(wide, inv[t], MPFR_RNDN);
            mpfr_log(wide, wide, MPFR_RNDN);
            mpfr_neg(wide, wide, MPFR_RNDN);
            minusLogInvHi[t] = mpfr_get_d(wide, MPFR_RNDN);
            mpfr_sub_d(rest, wide, minusLogInvHi[t], MPFR_RNDN);
            minusLogInvLo[t] = mpfr_get_d(rest, MPFR_RNDN);
        }
        mpfr_const_log2(wide, MPFR_RNDN);
        mpfr_set(rest, wide, MPFR_RNDN);
        mpfr_prec_round(rest, 42, MPFR_RNDN);
        ln2.hi = mpfr_get_d(rest, MPFR_RNDN);
        mpfr_sub_d(rest, wide, ln2.hi, MPFR_RNDN);
        ln2.lo = mpfr_get_d(rest, MPFR_RNDN);
        mpfr_clears(wide, rest, static_cast<mpfr_ptr>(nullptr));
    }
};

const LogTable &Table()
{
    static const LogTable table;
    return table;
}

// The sum above as a pair hi + lo, from m and e (as a double, exactly) and
// the table's entries for t.
template <typename F>
[[gnu::always_inline]] inline PairOf<F> LogNear(F m, F exponent, F inv, F minusLogInvHi, F minusLogInvLo,
                                                const LogTable &table)
{
    const PairOf<F> p = TwoProduct(m, inv);
    const PairOf<F> r = TwoSum(p.hi - 1.0, p.lo);   // p.hi is near 1: p.hi - 1 is exact

    // log(1 + r) = r - r^2/2 + (r^3/3 - r^4/4 + ... - r^10/10): the
    // bracket is below 2^-22 |r| and good to about 2^-74 |r| in plain
    // doubles; the terms left off are below 2^-100 |r|.
    const PairOf<F> square = TwoProduct(r.hi, r.hi);
    const F halfHi = 0.5 * square.hi;
    const F halfLo = 0.5 * (square.lo + 2.0 * r.hi * r.lo);
    const F h = r.hi;
    F tail = 1.0 / 9 + h * (-1.0 / 10);
    tail = -1.0 / 8 + h * tail;
    tail = 1.0 / 7 + h * tail;
    tail = -1.0 / 6 + h * tail;
    tail = 1.0 / 5 + h * tail;
    tail = -1.0 / 4 + h * tail;
    tail = 1.0 / 3 + h * tail;
    tail = h * h * h * tail;
    const PairOf<F> a = TwoSum(r.hi, -halfHi);

    const PairOf<F> s1 = TwoSum(exponent * table.ln2.hi, minusLogInvHi);
    const PairOf<F> s2 = TwoSum(s1.hi, a.hi);
    const F low = (((s1.lo + s2.lo) + exponent * table.ln2.lo) + minusLogInvLo) + (((a.lo + r.lo) - halfLo) + tail);
    return FastTwoSum(s2.hi, low);
}

} // namespace

// Ziv's strategy: an approximation good to about 2^-72 relative, accepted
// when every value within 2^-69 of it rounds to the same double; otherwise
// (a few times in a million) MPFR decides.
double CorrectLog(double x)
{
    if (!(x >= 0x1p-1022) || x == 1.0 || !(x <= 0x1.fffffffffffffp1023))
        return MpfrLog(x);

    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    int e = int(bits >> 52) - 1023;
    double m = std::bit_cast<double>((bits & 0x000fffffffffffffu) | 0x3ff0000000000000u);
    if (m > 1.4142135623730951) {
        m = m * 0.5;
        e = e + 1;
    }
    const LogTable &table = Table();
    const int t = int(m * 1024.0 + 0.5);
    const Pair result = LogNear<double>(m, e, table.inv[t], table.minusLogInvHi[t], table.minusLogInvLo[t], table);

    const double margin = std::fabs(result.hi) * 0x1p-69;
    if (result.hi + (result.lo + margin) == result.hi && result.hi + (result.lo - margin) == result.hi)
        return result.hi;
    return MpfrLog(x);
}

NormalStream::NormalStream(std::uint64_t seed, DeviceKind kind, std::uint64_t a, std::uint64_t b, std::uint64_t c,
                           std::uint64_t d)
{
    std::uint64_t z = Mix(seed);
    z = Mix(z ^ static_cast<std::uint64_t>(kind));
    z = Mix(z ^ a);
    z = Mix(z ^ b);
    z = Mix(z ^ c);
    prefix_ = Mix(z ^ d);
}

double NormalStream::Next()
{
    for (;;) {
        const std::uint64_t t = attempt_++;
        const double v1 = SignedUnit(Mix(prefix_ ^ (2 * t)));
        const double v2 = SignedUnit(Mix(prefix_ ^ (2 * t + 1)));
        const double s = v1 * v1 + v2 * v2;
        if (s >= 1.0 || s == 0.0)
            continue;
        return v1 * std::sqrt(-2.0 * CorrectLog(s) / s);
    }
}

double DrawGain(double sd, NormalStream stream)
{
    if (sd == 0.0)
        return 1.0;
    for (;;) {
        const double gain = 1.0 + sd * stream.Next();
        if (!(gain < 0.0))
            return gain;
    }
}

double DrawOffset(double sd, NormalStream stream)
{
    if (sd == 0.0)
        return 0.0;
    return sd * stream.Next();
}

double DrawSpotEfficiency(double sd, NormalStream stream)
{
    // One IEEE conversion, rounding to nearest: correctly rounded. From the
    // largest float plus half its last place on, the nearest is infinity,
    // said here since C++ leaves a conversion out of range undefined.
    const double gain = DrawGain(sd, stream);
    if (gain >= 0x1.ffffffp+127)
        return std::numeric_limits<double>::infinity();
    return static_cast<double>(static_cast<float>(gain));
}

namespace {

// Shortest text that reads back as the same double, locale-free.
std::string ShortestText(double value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

} // namespace

std::optional<std::string> CheckVariation(const VariationSettings &s)
{
    const std::pair<const char *, double> values[] = {
        {"vcsel_gain_sd", s.vcsel_gain_sd},
        {"spot_sd", s.spot_sd},
        {"detector_gain_sd", s.detector_gain_sd},
        {"detector_offset_sd", s.detector_offset_sd},
        {"noise_sd", s.noise_sd.value_or(0.0)},
    };
    for (const auto &[name, value] : values)
        if (!std::isfinite(value) || value < 0.0)
            return "The variation setting " + std::string(name) + " is " + ShortestText(value)
                + "; a standard deviation must be finite and not negative.";
    if (s.seed > kMaxChipSeed)
        return "The chip seed " + std::to_string(s.seed) + " is above " + std::to_string(kMaxChipSeed) + ".";
    return std::nullopt;
}

std::uint64_t SpotFactorBytes(int rows, int cols, const VariationSettings &settings)
{
    if (settings.spot_sd == 0.0 || rows <= 0 || cols <= 0)
        return 0;
    return kSpotFactorBytes * std::uint64_t(rows) * std::uint64_t(cols) * std::uint64_t(rows + cols);
}

std::optional<std::string> CheckChipSize(int rows, int cols, const VariationSettings &settings)
{
    const std::uint64_t bytes = SpotFactorBytes(rows, cols, settings);
    if (bytes <= kSpotFactorBudget)
        return std::nullopt;
    auto mebibytes = [](std::uint64_t b) { return std::to_string((b + (1u << 20) - 1) >> 20) + " MiB"; };
    return "Spot variation of a " + std::to_string(rows) + " x " + std::to_string(cols) + " network needs "
           + mebibytes(bytes) + " for its " + std::to_string(std::uint64_t(rows) * std::uint64_t(cols) * std::uint64_t(rows + cols - 2))
           + " spot factors, more than the " + mebibytes(kSpotFactorBudget) + " allowed; spot_sd must stay 0 at this size.";
}

Chip DrawChip(int rows, int cols, const VariationSettings &settings)
{
    Chip chip;
    chip.rows = rows;
    chip.cols = cols;
    chip.settings = settings;
    const std::uint64_t seed = settings.seed;
    const std::size_t neurons = std::size_t(rows) * std::size_t(cols);
    chip.vcsel_gain.resize(neurons);
    chip.detector_gain.resize(neurons);
    chip.detector_offset.resize(neurons);
    const bool spots = settings.spot_sd != 0.0;
    if (spots)
        chip.spot_efficiency.resize(neurons * std::size_t(chip.SpotsPerNeuron()));

    double *spot = chip.spot_efficiency.data();
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const std::size_t n = std::size_t(i) * cols + j;
            chip.vcsel_gain[n] = DrawGain(settings.vcsel_gain_sd, {seed, DeviceKind::VcselGain, std::uint64_t(i), std::uint64_t(j)});
            chip.detector_gain[n]
                = DrawGain(settings.detector_gain_sd, {seed, DeviceKind::DetectorGain, std::uint64_t(i), std::uint64_t(j)});
            chip.detector_offset[n] = DrawOffset(settings.detector_offset_sd,
                                                 {seed, DeviceKind::DetectorOffset, std::uint64_t(i), std::uint64_t(j)});
            auto spotGain = [&](int k, int l) {
                return DrawSpotEfficiency(settings.spot_sd, {seed, DeviceKind::SpotEfficiency, std::uint64_t(i),
                                                   std::uint64_t(j), std::uint64_t(k), std::uint64_t(l)});
            };
            if (!spots)
                continue;
            for (int k = 0; k < rows; ++k)
                if (k != i)
                    *spot++ = spotGain(k, j);
            for (int l = 0; l < cols; ++l)
                if (l != j)
                    *spot++ = spotGain(i, l);
        }
    return chip;
}

namespace {

// The normal of the stream whose words are Mix(prefix ^ n).
double ZigguratNormal(std::uint64_t prefix)
{
    for (std::uint64_t n = 0;;) {
        const std::uint64_t w = Mix(prefix ^ n++);
        const std::uint64_t layer = w & (kZigguratLayers - 1);
        const std::uint64_t sign = (w >> kZigguratSignBit & 1) << 63;
        const double m = static_cast<double>(w >> 12);   // below 2^52: exact
        const double x = m * 0x1p-52 * kZigguratEdge[layer];
        auto withSign = [sign](double v) { return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ sign); };
        if (m < kZigguratLimit[layer])
            return withSign(x);
        if (layer == 0) {
            // The tail beyond r.
            const double r = kZigguratEdge[1];
            for (;;) {
                const double u1 = static_cast<double>((Mix(prefix ^ n++) >> 11) + 1) * 0x1p-53;
                const double u2 = static_cast<double>((Mix(prefix ^ n++) >> 11) + 1) * 0x1p-53;
                const double a = -CorrectLog(u1) / r;
                const double b = -CorrectLog(u2);
                if (b + b > a * a)
                    return withSign(r + a);
            }
        }
        const double v = static_cast<double>(Mix(prefix ^ n++) >> 11) * 0x1p-53;
        const double y = kZigguratDensity[layer] + v * (kZigguratDensity[layer + 1] - kZigguratDensity[layer]);
        if (y < CorrectExp(-0.5 * (x * x)))
            return withSign(x);
    }
}

} // namespace

double InputNoiseNormal(std::uint32_t seed, int i, int j)
{
    std::uint64_t z = Mix(seed);
    z = Mix(z ^ static_cast<std::uint64_t>(DeviceKind::InputNoise));
    z = Mix(z ^ static_cast<std::uint64_t>(i));
    z = Mix(z ^ static_cast<std::uint64_t>(j));
    return ZigguratNormal(Mix(Mix(z)));   // c = 0 and d = 0: x ^ 0 == x
}

namespace {

// The input noise in vectors of N neurons: each lane takes the first
// attempt of InputNoiseNormal with the same steps, and the lanes whose
// first word gives no normal at once (about 4 in 1000) go to the scalar
// function, which starts again from that word. Those lanes add
// sd * +0.0, which raises no flag, and keep their input as it was.
template <int N>
struct NoiseLanes {
    typedef double D __attribute__((vector_size(N * sizeof(double))));
    typedef std::uint64_t U __attribute__((vector_size(N * sizeof(double))));
    typedef std::int64_t I __attribute__((vector_size(N * sizeof(double))));
};

template <typename To, typename From>
[[gnu::always_inline]] inline To Bits(From from)
{
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

// Lane by lane a where the mask is set (all bits), b elsewhere.
template <typename D, typename I>
[[gnu::always_inline]] inline D Select(I mask, D a, D b)
{
    return Bits<D>((Bits<I>(a) & mask) | (Bits<I>(b) & ~mask));
}

template <typename U>
[[gnu::always_inline]] inline U MixLanes(U z)
{
    z += 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

// Whether every lane of a mask is set.
template <int N>
[[gnu::always_inline]] inline bool AllSet(typename NoiseLanes<N>::I mask)
{
#if defined(__x86_64__) && !defined(__clang__)
    if constexpr (N == 8) {
        typedef long long Lanes __attribute__((vector_size(64)));
        return __builtin_ia32_cvtq2mask512(Bits<Lanes>(mask)) == 0xff;
    } else if constexpr (N == 4)
        return __builtin_ia32_movmskpd256(Bits<typename NoiseLanes<N>::D>(mask)) == 0xf;
    else if constexpr (N == 2)
        return __builtin_ia32_movmskpd(Bits<typename NoiseLanes<N>::D>(mask)) == 0x3;
#endif
    std::int64_t all = -1;
    for (int l = 0; l < N; ++l)
        all &= mask[l];
    return all == -1;
}

// Each layer's edge and limit side by side.
struct LayerPairs {
    double value[2 * kZigguratLayers];
};
constexpr LayerPairs kLayerPairs = [] {
    LayerPairs pairs{};
    for (int i = 0; i < kZigguratLayers; ++i) {
        pairs.value[2 * i] = kZigguratEdge[i];
        pairs.value[2 * i + 1] = kZigguratLimit[i];
    }
    return pairs;
}();

// Neurons are drawn in chunks of this many, row after row, in four
// passes: their keys (the words' chain up to the column); their first
// words, in vectors; their layers' edges and limits, neuron after neuron
// (here faster than gather instructions); the first attempts, in vectors.
constexpr std::size_t kNoiseChunk = 256;

// The chunk's keys: the chain of words up to each neuron's column, row
// after row from neuron (i, j) on; i, j and row move on past the chunk.
[[gnu::always_inline]] inline void ChunkKeys(std::uint64_t *prefix, std::size_t size, int cols, std::uint64_t kind,
                                             int &i, int &j, std::uint64_t &row)
{
    for (std::size_t c = 0; c < size;) {
        const std::size_t run = std::min(std::size_t(cols - j), size - c);
        for (std::size_t k = 0; k < run; ++k)
            prefix[c + k] = row ^ std::uint64_t(j + k);
        c += run;
        j += int(run);
        if (j == cols) {
            j = 0;
            row = Mix(kind ^ std::uint64_t(++i));
        }
    }
}

// The keys completed (c = 0 and d = 0, x ^ 0 == x) and word 0 of each.
template <int N>
[[gnu::always_inline]] inline void FirstWords(std::uint64_t *prefix, std::uint64_t *word, std::size_t whole)
{
    using U = typename NoiseLanes<N>::U;
    if constexpr (N == 2) {
        // Without 64-bit products in vectors (SSE2, NEON), one neuron
        // at a time is faster.
        for (std::size_t c = 0; c < whole; ++c) {
            std::uint64_t z = prefix[c];
            asm("" : "+r"(z));   // kept in a general register: not vectorised
            z = MixStep(MixStep(MixStep(z)));
            prefix[c] = z;
            word[c] = MixStep(z);
        }
    } else
        for (std::size_t c = 0; c < whole; c += N) {
            U p;
            std::memcpy(&p, prefix + c, sizeof p);
            p = MixLanes(MixLanes(MixLanes(p)));
            std::memcpy(prefix + c, &p, sizeof p);
            const U w = MixLanes(p);
            std::memcpy(word + c, &w, sizeof w);
        }
}

// Each word's layer edge and limit, one neuron after the other.
[[gnu::always_inline]] inline void LayersOf(const std::uint64_t *word, double *pairs, std::size_t whole)
{
    for (std::size_t c = 0; c < whole; ++c) {
        const std::uint64_t layer = word[c] & (kZigguratLayers - 1);
        std::memcpy(pairs + 2 * c, &kLayerPairs.value[2 * layer], 2 * sizeof(double));
    }
}

// The first attempts, N neurons at a time: a draw that ends on its first
// word is added in the vector; the few that do not, one by one.
template <int N>
[[gnu::always_inline]] inline void FirstAttempts(double *chunk, const std::uint64_t *prefix,
                                                 const std::uint64_t *word, const double *pairs, std::size_t whole,
                                                 double sd)
{
    using D = typename NoiseLanes<N>::D;
    using U = typename NoiseLanes<N>::U;
    using I = typename NoiseLanes<N>::I;
    for (std::size_t c = 0; c < whole; c += N) {
        U w;
        D edge, limit;
        std::memcpy(&w, word + c, sizeof w);
        D low, high;
        std::memcpy(&low, pairs + 2 * c, sizeof low);
        std::memcpy(&high, pairs + 2 * c + N, sizeof high);
        if constexpr (N == 8) {
            edge = __builtin_shufflevector(low, high, 0, 2, 4, 6, 8, 10, 12, 14);
            limit = __builtin_shufflevector(low, high, 1, 3, 5, 7, 9, 11, 13, 15);
        } else if constexpr (N == 4) {
            edge = __builtin_shufflevector(low, high, 0, 2, 4, 6);
            limit = __builtin_shufflevector(low, high, 1, 3, 5, 7);
        } else {
            edge = __builtin_shufflevector(low, high, 0, 2);
            limit = __builtin_shufflevector(low, high, 1, 3);
        }
        const D m = Bits<D>((w >> 12) | 0x4330000000000000u) - 0x1p52;
        const D x = m * 0x1p-52 * edge;
        const I fast = m < limit;
        const U sign = (w >> kZigguratSignBit & 1) << 63;
        const D z = Bits<D>((Bits<U>(x) ^ sign) & Bits<U>(fast));
        D value;
        std::memcpy(&value, chunk + c, sizeof value);
        value = Select(fast, sd * z + value, value);
        std::memcpy(chunk + c, &value, sizeof value);
        if (!AllSet<N>(fast))
            for (int l = 0; l < N; ++l)
                if (!fast[l])
                    chunk[c + l] = sd * ZigguratNormal(prefix[c + l]) + chunk[c + l];
    }
}

template <int N>
[[gnu::always_inline]] inline void NoiseLanesPass(double *input, int firstRow, int endRow, int cols, double sd,
                                                  std::uint32_t seed)
{
    if (endRow <= firstRow || cols <= 0)
        return;
    const std::size_t neurons = std::size_t(endRow - firstRow) * std::size_t(cols);
    input += std::size_t(firstRow) * std::size_t(cols);
    const std::uint64_t kind = Mix(Mix(seed) ^ static_cast<std::uint64_t>(DeviceKind::InputNoise));
    alignas(64) std::uint64_t prefix[kNoiseChunk], word[kNoiseChunk];
    alignas(64) double pairs[2 * kNoiseChunk];
    int i = firstRow, j = 0;
    std::uint64_t row = Mix(kind ^ std::uint64_t(i));
    for (std::size_t start = 0; start < neurons; start += kNoiseChunk) {
        const std::size_t size = neurons - start < kNoiseChunk ? neurons - start : kNoiseChunk;
        ChunkKeys(prefix, size, cols, kind, i, j, row);
        const std::size_t whole = size - size % N;
        FirstWords<N>(prefix, word, whole);
        LayersOf(word, pairs, whole);
        double *chunk = input + start;
        FirstAttempts<N>(chunk, prefix, word, pairs, whole, sd);
        for (std::size_t c = whole; c < size; ++c)
            chunk[c] = sd * ZigguratNormal(Mix(Mix(Mix(prefix[c])))) + chunk[c];
    }
}

#define NN_NOISE(Name, N, Target)                                                                 \
    Target void NoisePass##Name(double *input, int firstRow, int endRow, int cols, double sd,       \
                                std::uint32_t seed)                                                \
    {                                                                                             \
        NoiseLanesPass<N>(input, firstRow, endRow, cols, sd, seed);                               \
    }

NN_NOISE(Two, 2, )
#if defined(__x86_64__)
NN_NOISE(Four, 4, __attribute__((target("avx2"))))
NN_NOISE(Eight, 8, __attribute__((target("avx512f,avx512dq"))))
#endif

#undef NN_NOISE

} // namespace

void GaussianNoiseRows(double *input, int firstRow, int endRow, int cols, double sd, std::uint32_t seed,
                       [[maybe_unused]] int lanes)
{
#if defined(__x86_64__)
    if (lanes >= 8 && SimdExtensionSupported(SimdPath::Avx512, SimdExtension::Avx512Dq))
        NoisePassEight(input, firstRow, endRow, cols, sd, seed);
    else if (lanes >= 4 && SimdPathSupported(SimdPath::Avx2))
        NoisePassFour(input, firstRow, endRow, cols, sd, seed);
    else
#endif
        NoisePassTwo(input, firstRow, endRow, cols, sd, seed);
}

void GaussianNoisePass(double *input, int rows, int cols, double sd, NoiseGenerator &noise, int lanes)
{
    const std::uint32_t seed = noise.State();
    GaussianNoiseRows(input, 0, rows, cols, sd, seed, lanes);
    noise.Skip(std::uint64_t(rows) * std::uint64_t(cols));
}
