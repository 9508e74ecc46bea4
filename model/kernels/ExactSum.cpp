#include "ExactSum.h"

#include "EngineSimd.h"

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

// Why the fast method's single rounding is the correct one.
//
// RN is round to nearest, ties to even, in binary64. For x in [2^e, 2^(e+1))
// ulp(x) = 2^(max(e, -1022) - 52). Four facts:
// (F1) TwoSum(a, b) (Knuth: s = a + b, bb = s - a,
//      e = (a - (s - bb)) + (b - bb)) gives s = RN(a + b) and e with
//      s + e = a + b exactly, and |e| <= ulp(s) / 2, when no operation
//      overflows; subnormals change nothing.
// (F2) If a and b are integer multiples of a power of two u >= 2^-1074, so
//      is RN(a + b): either its ulp is >= u and it is a multiple of its ulp,
//      or |a + b| < 2^53 u + u/2, so a + b = K u with |K| <= 2^53, a double,
//      and RN(a + b) = a + b. Hence TwoSum's e is a multiple of u as well.
// (F3) A sum of multiples of u that is at most 2^53 u in magnitude is an
//      integer of at most 53 bits times u, a double: adding it up in
//      doubles rounds nothing.
// (F4) RN is monotone and keeps powers of two, so |v| <= 2^k implies
//      |RN(v)| <= 2^k.
//
// Bounds taken once per plane, from exponents only: every spot finite;
// u = the ulp of the smallest nonzero |spot| (every spot is a multiple of
// it); A = the largest |spot|; N = max(rows, cols); B = 2^b with N A <= B/2.
//
// Row and column sums. A column is summed down its rows by TwoSum steps
// (s, e) = TwoSum(s, x) from s = +0.0, every e added to t with a plain
// addition. A row is summed the same way in kLanes interleaved lanes,
// padded with +0.0, which are then joined pairwise: a TwoSum step on the
// two s, and the two t and the step's e added up. Either way at most
// K = N + 2 kLanes steps. By (F1) every step keeps s + (errors split off)
// equal to a partial sum of the inputs, so the operands of a step add up to
// at most N A + K 2^(b-53) <= B in magnitude; by (F4) and induction every
// s has |s| <= B, ulp(s) <= 2^(b-52), and every |e| <= 2^(b-53). By (F2)
// all are multiples of u. Every partial sum of t is a sum of at most K
// errors: a multiple of u of at most K 2^(b-53). Under the condition below
// that is <= 2^53 u, so by (F3) t is exact: hi + lo is the column's (row's)
// exact sum, |hi| <= B, |lo| <= K 2^(b-53).
//
// A column may also be summed in two pieces of rows, each as above from
// s = +0.0, whose pairs are then joined as the lanes of a row are: a TwoSum
// step on the two s, the two t and the step's e added up. That is at most
// N + 1 <= K steps, with t a sum of at most N + 1 errors, so the bounds
// above and the exactness of t hold as they are.
//
// One detector: X = Cs + Ct + Rs + Rt - 2p, with (Cs, Ct) its column's
// pair, (Rs, Rt) its row's and p its own spot, counted in both.
//   q = -2p: exact, |q| <= 2A <= B.
//   (h1, e1) = TwoSum(Cs, Rs): |Cs + Rs| <= 2B, so |h1| <= 2B and
//            |e1| <= 2^(b-52).
//   (h2, e2) = TwoSum(h1, q): |h1 + q| <= 3B <= 4B, so |h2| <= 4B and
//            |e2| <= 2^(b-51).
//   l = ((Ct + Rt) + e1) + e2: multiples of u, every partial sum at most
//            (2K + 6) 2^(b-53).
// Condition: (2K + 6) 2^(b-53) <= 2^53 u. Then by (F3) l is exact, and
// Cs + Rs = h1 + e1, h1 + q = h2 + e2 give X = h2 + l exactly. The result
// RN(h2 + l) is a single IEEE addition of two doubles whose exact sum is X:
// it is RN(X), ties to even included. No operation overflows when
// b <= 1019 (every magnitude stays below 16 B <= 2^1023). The sign of zero:
// RN(a + b) of an exact 0 is -0.0 only when a and b are both -0.0. Every s
// starts at +0.0 and is then the RN of itself and another operand, so no s
// is -0.0; hence neither is h1, h2 or the result.
//
// Where the condition fails (spots spread over more than about 2^37 in
// magnitude at 100 x 100, or near the overflow threshold, or not finite),
// the long accumulator below computes every sum exactly as an integer
// multiple of 2^-1074 and rounds it once by hand.

namespace {

constexpr int kLanes = 8;

constexpr std::uint64_t kMagnitudeMask = 0x7fffffffffffffffu;
constexpr std::uint64_t kInfinityBits = 0x7ff0000000000000u;

// Integer bit length: Log2Ceiling(v) is the least c with v <= 2^c.
int Log2Ceiling(std::uint64_t v)
{
    return v <= 1 ? 0 : 64 - std::countl_zero(v - 1);
}

// TwoSum, as (F1) above, on doubles or on vectors of them.
template <typename T>
[[gnu::always_inline]] inline void TwoSum(T a, T b, T &s, T &e)
{
    s = a + b;
    const T bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

typedef double Lanes8 __attribute__((vector_size(64)));
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes2 __attribute__((vector_size(16)));
static_assert(sizeof(Lanes8) == kLanes * sizeof(double));

template <typename Half, typename Whole>
[[gnu::always_inline]] inline void Halves(Whole whole, Half &low, Half &high)
{
    std::memcpy(&low, &whole, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char *>(&whole) + sizeof low, sizeof high);
}

// Joins the two halves of a lane pair: one TwoSum step per lane.
template <typename Half, typename Whole>
[[gnu::always_inline]] inline void Fold(Whole hi, Whole lo, Half &foldedHi, Half &foldedLo)
{
    Half hiLow, hiHigh, loLow, loHigh, error;
    Halves(hi, hiLow, hiHigh);
    Halves(lo, loLow, loHigh);
    TwoSum(hiLow, hiHigh, foldedHi, error);
    foldedLo = (loLow + loHigh) + error;
}

struct PlaneBounds {
    std::uint64_t largest = 0;          // bits of the largest |spot|
    std::uint64_t smallestNonzero = 0;  // bits of the smallest nonzero |spot|, 0 if none
};

// The condition of the proof above, checked on exponents.
bool ExpansionsExact(const PlaneBounds &bounds, int rows, int cols)
{
    if (bounds.largest >= kInfinityBits)
        return false;
    const int n = std::max(rows, cols);
    const int largestField = int(bounds.largest >> 52);
    const int smallestField = int(bounds.smallestNonzero >> 52);
    const int ulpExponent = std::max(smallestField, 1) - 1075;   // log2 u
    // |A| < 2^(e + 1) with e = max(field, 1) - 1023; N A <= 2^(c + e + 1) = B / 2.
    const int b = Log2Ceiling(std::uint64_t(n)) + (std::max(largestField, 1) - 1023) + 2;
    const std::uint64_t k = std::uint64_t(n) + 2 * kLanes;
    const int d = Log2Ceiling(2 * k + 6);
    return b <= 1019 && d + b - 53 <= 53 + ulpExponent;
}

// The column pairs, and the plane's bounds on the way. The bounds are taken
// from the bits: a comparison of doubles would raise FE_INVALID on a NaN.
// The magnitudes' bits are below 2^63, so they compare as signed integers.
[[gnu::always_inline]] inline PlaneBounds ColumnSums(const double *__restrict spots, int rows, int cols,
                                                     double *__restrict columnHi, double *__restrict columnLo)
{
    std::int64_t largest = 0;
    std::int64_t smallestLess1 = std::numeric_limits<std::int64_t>::max();
    const std::size_t count = std::size_t(rows) * std::size_t(cols);
    for (std::size_t n = 0; n < count; ++n) {
        const std::int64_t a = std::int64_t(std::bit_cast<std::uint64_t>(spots[n]) & kMagnitudeMask);
        largest = std::max(largest, a);
        // Zero wraps to the largest key and is never the smallest.
        const std::int64_t key = (a - 1) & std::int64_t(kMagnitudeMask);
        smallestLess1 = std::min(smallestLess1, key);
    }

    for (int j = 0; j < cols; ++j) {
        columnHi[j] = 0.0;
        columnLo[j] = 0.0;
    }
    for (int k = 0; k < rows; ++k) {
        const double *row = spots + std::size_t(k) * std::size_t(cols);
        for (int j = 0; j < cols; ++j) {
            double s, e;
            TwoSum(columnHi[j], row[j], s, e);
            columnHi[j] = s;
            columnLo[j] += e;
        }
    }
    if (largest == 0)
        return {0, 0};
    return {std::uint64_t(largest), std::uint64_t(smallestLess1) + 1};
}

// Each row's pair, in kLanes interleaved lanes held in vectors V of the
// instruction set's width, joined pairwise down to one lane; then its
// detectors: RN(h2 + l) as in the proof above.
template <typename V>
[[gnu::always_inline]] inline void DetectorSums(const double *__restrict spots, int rows, int cols,
                                                double *__restrict sums, const double *__restrict columnHi,
                                                const double *__restrict columnLo)
{
    constexpr int kWidth = int(sizeof(V) / sizeof(double));
    constexpr int kVectors = kLanes / kWidth;
    for (int i = 0; i < rows; ++i) {
        const double *row = spots + std::size_t(i) * std::size_t(cols);
        double *out = sums + std::size_t(i) * std::size_t(cols);

        V hi[kVectors] = {};
        V lo[kVectors] = {};
        auto step = [&](const double *x) {
#pragma GCC unroll 8
            for (int v = 0; v < kVectors; ++v) {
                V value, s, e;
                std::memcpy(&value, x + v * kWidth, sizeof value);
                TwoSum(hi[v], value, s, e);
                hi[v] = s;
                lo[v] += e;
            }
        };
        int l = 0;
        for (; l + kLanes <= cols; l += kLanes)
            step(row + l);
        if (l < cols) {
            double tail[kLanes] = {};   // padded with +0.0, which adds nothing
            for (int w = 0; l + w < cols; ++w)
                tail[w] = row[l + w];
            step(tail);
        }
#pragma GCC unroll 8
        for (int half = kVectors / 2; half >= 1; half /= 2)
#pragma GCC unroll 8
            for (int v = 0; v < half; ++v) {
                V s, e;
                TwoSum(hi[v], hi[v + half], s, e);
                hi[v] = s;
                lo[v] = (lo[v] + lo[v + half]) + e;
            }
        double rowHi, rowLo;
        if constexpr (kWidth == 8) {
            Lanes4 hi4, lo4;
            Lanes2 hi2, lo2;
            Fold(hi[0], lo[0], hi4, lo4);
            Fold(hi4, lo4, hi2, lo2);
            double error;
            TwoSum(hi2[0], hi2[1], rowHi, error);
            rowLo = (lo2[0] + lo2[1]) + error;
        } else if constexpr (kWidth == 4) {
            Lanes2 hi2, lo2;
            Fold(hi[0], lo[0], hi2, lo2);
            double error;
            TwoSum(hi2[0], hi2[1], rowHi, error);
            rowLo = (lo2[0] + lo2[1]) + error;
        } else {
            double error;
            TwoSum(hi[0][0], hi[0][1], rowHi, error);
            rowLo = (lo[0][0] + lo[0][1]) + error;
        }

        for (int j = 0; j < cols; ++j) {
            const double q = -2.0 * row[j];
            double h1, e1, h2, e2;
            TwoSum(columnHi[j], rowHi, h1, e1);
            TwoSum(h1, q, h2, e2);
            out[j] = h2 + (((columnLo[j] + rowLo) + e1) + e2);
        }
    }
}

// The chains of the weighted sums, one row of detectors at a time: each
// detector's products, column partners and then row partners, taken by
// TwoSum steps into its pair (hi, lo), as in the proof beside
// ExactWeightedCrossSums. Across the row the detectors are independent, so
// the inner loops run in vectors.
// The factors are doubles or floats; a float is converted exactly.
template <typename W>
[[gnu::always_inline]] inline void WeightedChains(const double *__restrict opt, int rows, int cols,
                                                  const W *__restrict columnWeights,
                                                  const W *__restrict rowWeights, double *__restrict sums,
                                                  double *__restrict lo)
{
    for (int i = 0; i < rows; ++i) {
        double *__restrict hi = sums + std::size_t(i) * std::size_t(cols);
        for (int j = 0; j < cols; ++j) {
            hi[j] = 0.0;
            lo[j] = 0.0;
        }
        auto step = [&](double &h, double &l, double product) {
            double s, e;
            TwoSum(h, product, s, e);
            h = s;
            l += e;
        };
        for (int k = 0; k < rows; ++k) {
            if (k == i)
                continue;
            const double *power = opt + std::size_t(k) * std::size_t(cols);
            const W *weight = columnWeights + (std::size_t(i) * rows + k) * std::size_t(cols);
            for (int j = 0; j < cols; ++j)
                step(hi[j], lo[j], power[j] * double(weight[j]));
        }
        const double *power = opt + std::size_t(i) * std::size_t(cols);
        for (int k = 0; k < cols; ++k) {
            const double spot = power[k];
            const W *weight = rowWeights + (std::size_t(i) * cols + k) * std::size_t(cols);
            for (int j = 0; j < k; ++j)
                step(hi[j], lo[j], spot * double(weight[j]));
            for (int j = k + 1; j < cols; ++j)
                step(hi[j], lo[j], spot * double(weight[j]));
        }
        for (int j = 0; j < cols; ++j)
            hi[j] = hi[j] + lo[j];
    }
}

template <typename W>
using WeightedKernel = void (*)(const double *, int, int, const W *, const W *, double *, double *);

struct ExpansionKernels {
    PlaneBounds (*columns)(const double *, int, int, double *, double *);
    void (*detectors)(const double *, int, int, double *, const double *, const double *);
};

// The vector helpers are always inlined into a function compiled for one
// instruction set, so the ABI of vector arguments never comes into play.
#pragma GCC diagnostic ignored "-Wpsabi"

#define NN_EXPANSION_KERNELS(Name, Vector, Target)                                                                   \
    Target PlaneBounds Name##Columns(const double *spots, int rows, int cols, double *hi, double *lo)          \
    {                                                                                                         \
        return ColumnSums(spots, rows, cols, hi, lo);                                                         \
    }                                                                                                         \
    Target void Name##Detectors(const double *spots, int rows, int cols, double *sums, const double *hi,      \
                                const double *lo)                                                             \
    {                                                                                                         \
        DetectorSums<Vector>(spots, rows, cols, sums, hi, lo);                                                \
    }                                                                                                         \
    constexpr ExpansionKernels k##Name{Name##Columns, Name##Detectors};

NN_EXPANSION_KERNELS(Baseline, Lanes2, )
#if defined(__x86_64__)
NN_EXPANSION_KERNELS(Avx2, Lanes4, __attribute__((target("avx2"))))
NN_EXPANSION_KERNELS(Avx512, Lanes8, __attribute__((target("avx512f"))))
#endif

#undef NN_EXPANSION_KERNELS

#define NN_WEIGHTED_KERNEL(Name, Target)                                                                          \
    template <typename W>                                                                                     \
    Target void Name##Weighted(const double *opt, int rows, int cols, const W *columnWeights,                 \
                               const W *rowWeights, double *sums, double *lo)                                 \
    {                                                                                                         \
        WeightedChains(opt, rows, cols, columnWeights, rowWeights, sums, lo);                                 \
    }

NN_WEIGHTED_KERNEL(Baseline, )
#if defined(__x86_64__)
NN_WEIGHTED_KERNEL(Avx2, __attribute__((target("avx2"))))
NN_WEIGHTED_KERNEL(Avx512, __attribute__((target("avx512f,prefer-vector-width=512"))))
#endif

#undef NN_WEIGHTED_KERNEL

// Sse2 and Portable share the code every x86-64 or arm64 processor runs.
ExpansionKernels KernelsFor([[maybe_unused]] SimdPath path)
{
#if defined(__x86_64__)
    if (path == SimdPath::Avx512)
        return kAvx512;
    if (path == SimdPath::Avx2)
        return kAvx2;
#endif
    return kBaseline;
}

template <typename W>
WeightedKernel<W> WeightedKernelFor([[maybe_unused]] SimdPath path)
{
#if defined(__x86_64__)
    if (path == SimdPath::Avx512)
        return Avx512Weighted<W>;
    if (path == SimdPath::Avx2)
        return Avx2Weighted<W>;
#endif
    return BaselineWeighted<W>;
}

// The long accumulator: a signed integer in units of 2^-1074, kept in
// 32-bit limbs, each held in an int64 so that additions need no carry until
// the end (carry-save). A finite double is M 2^(pos - 1074) with M < 2^53 and
// 0 <= pos <= 2045, so it touches at most three limbs; 67 limbs reach
// 2^(2144 - 1074), room for the sum of 2^40 doubles of any size.
constexpr int kLimbs = 67;
constexpr std::int64_t kLimbMask = 0xffffffff;

struct Limbs {
    std::int64_t limb[kLimbs] = {};
    int low = kLimbs;   // every limb outside low..high is zero
    int high = -1;
};

// Adds sign * x (sign +1 or -1) for a finite x.
void AddDouble(Limbs &acc, double x, std::int64_t sign)
{
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const int field = int((bits >> 52) & 0x7ff);
    std::uint64_t mantissa = bits & 0xfffffffffffffu;
    int position = 0;
    if (field != 0) {
        mantissa |= std::uint64_t(1) << 52;
        position = field - 1;
    }
    if (mantissa == 0)
        return;
    const std::int64_t weight = (bits >> 63) ? -sign : sign;
    const int k = position >> 5;
    const unsigned __int128 v = static_cast<unsigned __int128>(mantissa) << (position & 31);
    acc.limb[k] += weight * std::int64_t(std::uint64_t(v) & kLimbMask);
    acc.limb[k + 1] += weight * std::int64_t(std::uint64_t(v >> 32) & kLimbMask);
    acc.limb[k + 2] += weight * std::int64_t(std::uint64_t(v >> 64));
    acc.low = std::min(acc.low, k);
    acc.high = std::max(acc.high, k + 2);
}

// Carries limbs low..high into [0, 2^32); returns the carry out of `high`.
std::int64_t Carry(Limbs &acc, int high)
{
    std::int64_t carry = 0;
    for (int n = acc.low; n <= high; ++n) {
        const std::int64_t v = acc.limb[n] + carry;
        carry = v >> 32;   // arithmetic: floor division
        acc.limb[n] = v & kLimbMask;
    }
    return carry;
}

// Turns the carry-save value into sign and magnitude: limbs in [0, 2^32),
// low..high trimmed to the nonzero ones. Needs |value| < 2^(32 (high + 1)).
bool Normalise(Limbs &acc, int high)
{
    if (acc.high < 0)
        return false;
    acc.high = high;
    bool negative = false;
    // Below 2^(32 (high + 1)) in magnitude the carry out is 0 or -1: -1 means
    // the limbs hold 2^(32 (high + 1)) + value, whose negation is the
    // magnitude.
    if (Carry(acc, high) < 0) {
        negative = true;
        for (int n = acc.low; n <= high; ++n)
            acc.limb[n] = -acc.limb[n];
        Carry(acc, high);
    }
    while (acc.high >= acc.low && acc.limb[acc.high] == 0)
        --acc.high;
    while (acc.low <= acc.high && acc.limb[acc.low] == 0)
        ++acc.low;
    if (acc.high < acc.low) {
        acc.low = kLimbs;
        acc.high = -1;
    }
    return negative;
}

// RN of a normalised magnitude: the top 53 bits, the next bit and whether
// any bit below it is set decide, ties to even. At most 53 significant bits
// is exact (below 2^-1021, where doubles are spaced 2^-1074 apart, that is
// every value); more than 53 means a normal result with 53 bits.
double RoundMagnitude(const Limbs &acc)
{
    if (acc.high < 0)
        return 0.0;
    const int top = acc.high;
    auto limb = [&](int n) { return n >= acc.low ? std::uint64_t(acc.limb[n]) : std::uint64_t(0); };
    const unsigned __int128 window = (static_cast<unsigned __int128>(limb(top)) << 64)
        | (static_cast<unsigned __int128>(limb(top - 1)) << 32) | limb(top - 2);
    bool sticky = false;
    for (int n = acc.low; n <= top - 3; ++n)
        sticky |= acc.limb[n] != 0;
    // window >= 2^64: its length is 65..96 bits.
    const int length = 128 - std::countl_zero(std::uint64_t(window >> 64));
    const int shift = length - 53;
    std::uint64_t mantissa = std::uint64_t(window >> shift);
    const bool half = (window >> (shift - 1)) & 1;
    sticky |= (window & ((static_cast<unsigned __int128>(1) << (shift - 1)) - 1)) != 0;
    if (half && (sticky || (mantissa & 1)))
        ++mantissa;   // 2^53 at most: still exact as a double
    // ldexp is exact here, or overflows to inf with FE_OVERFLOW.
    return std::ldexp(double(mantissa), shift + 32 * (top - 2) - 1074);
}

struct LineSum {
    Limbs magnitude;
    bool negative = false;
    int positiveInfinities = 0;
    int negativeInfinities = 0;
    int nans = 0;
};

bool IsFinite(double x)
{
    return (std::bit_cast<std::uint64_t>(x) & kMagnitudeMask) < kInfinityBits;
}

void AddSpot(LineSum &line, double x)
{
    const std::uint64_t a = std::bit_cast<std::uint64_t>(x) & kMagnitudeMask;
    if (a < kInfinityBits)
        AddDouble(line.magnitude, x, 1);
    else if (a > kInfinityBits)
        ++line.nans;
    else if (x > 0)
        ++line.positiveInfinities;
    else
        ++line.negativeInfinities;
}

void FinishLine(LineSum &line)
{
    line.negative = Normalise(line.magnitude, kLimbs - 1);
}

// Adds sign * (a normalised line sum) into the carry-save limbs.
void AddLine(Limbs &acc, const LineSum &line)
{
    const Limbs &m = line.magnitude;
    if (m.high < 0)
        return;
    const std::int64_t sign = line.negative ? -1 : 1;
    for (int n = m.low; n <= m.high; ++n)
        acc.limb[n] += sign * m.limb[n];
    acc.low = std::min(acc.low, m.low);
    acc.high = std::max(acc.high, m.high);
}

double SpecialSum(int positiveInfinities, int negativeInfinities)
{
    if (positiveInfinities > 0 && negativeInfinities > 0) {
        // inf - inf, computed, so that FE_INVALID is raised as by the ordered sum.
        volatile double plus = std::numeric_limits<double>::infinity();
        [[maybe_unused]] volatile double invalid = plus - plus;
        return std::numeric_limits<double>::quiet_NaN();
    }
    return positiveInfinities > 0 ? std::numeric_limits<double>::infinity()
                                  : -std::numeric_limits<double>::infinity();
}

} // namespace

void ExactCrossSumsByAccumulator(const double *spots, int rows, int cols, double *sums)
{
    const std::size_t stride = std::size_t(cols);
    std::vector<LineSum> columns(static_cast<std::size_t>(cols));
    std::vector<LineSum> rowSums(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const double x = spots[std::size_t(i) * stride + std::size_t(j)];
            AddSpot(columns[std::size_t(j)], x);
            AddSpot(rowSums[std::size_t(i)], x);
        }
    for (LineSum &line : columns)
        FinishLine(line);
    for (LineSum &line : rowSums)
        FinishLine(line);

    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const double own = spots[std::size_t(i) * stride + std::size_t(j)];
            const LineSum &column = columns[std::size_t(j)];
            const LineSum &row = rowSums[std::size_t(i)];
            double &out = sums[std::size_t(i) * stride + std::size_t(j)];

            // The own spot, counted in both lines, is taken out of each.
            const std::uint64_t a = std::bit_cast<std::uint64_t>(own) & kMagnitudeMask;
            const int ownNan = a > kInfinityBits;
            const int ownPlus = a == kInfinityBits && own > 0;
            const int ownMinus = a == kInfinityBits && own < 0;
            const int nans = column.nans + row.nans - 2 * ownNan;
            const int plus = column.positiveInfinities + row.positiveInfinities - 2 * ownPlus;
            const int minus = column.negativeInfinities + row.negativeInfinities - 2 * ownMinus;
            if (nans > 0) {
                out = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            if (plus > 0 || minus > 0) {
                out = SpecialSum(plus, minus);
                continue;
            }

            Limbs total;
            AddLine(total, column);
            AddLine(total, row);
            if (IsFinite(own)) {
                AddDouble(total, own, -1);
                AddDouble(total, own, -1);
            }
            if (total.high < 0) {
                out = 0.0;
                continue;
            }
            // Column + row + 2 |own| < 4 2^(32 (high + 1)): one limb of headroom.
            const bool negative = Normalise(total, std::min(total.high + 1, kLimbs - 1));
            const double magnitude = RoundMagnitude(total);
            out = negative ? -magnitude : magnitude;
        }
}

ExactSumMethod ExactCrossSums(const double *spots, int rows, int cols, double *sums)
{
    return ExactCrossSums(spots, rows, cols, sums, ActiveSimdPath());
}

ExactSumMethod ExactCrossSums(const double *spots, int rows, int cols, double *sums, SimdPath path)
{
    const ExpansionKernels kernels = KernelsFor(path);
    constexpr int kOnStack = 256;
    double hiOnStack[kOnStack];
    double loOnStack[kOnStack];
    std::vector<double> hiOnHeap, loOnHeap;
    double *hi = hiOnStack;
    double *lo = loOnStack;
    if (cols > kOnStack) {
        hiOnHeap.resize(static_cast<std::size_t>(cols));
        loOnHeap.resize(static_cast<std::size_t>(cols));
        hi = hiOnHeap.data();
        lo = loOnHeap.data();
    }

    // The column pass runs before the bounds are judged: where they fail it
    // may have raised flags (inf - inf, an overflowing column) that belong to
    // no exact sum. They are put back as they were.
    std::fexcept_t flags;
    std::fegetexceptflag(&flags, FE_ALL_EXCEPT);
    const PlaneBounds bounds = kernels.columns(spots, rows, cols, hi, lo);
    if (bounds.largest == 0) {
        // Every spot +-0.0: every sum is +0.0.
        std::fill(sums, sums + std::size_t(rows) * std::size_t(cols), 0.0);
        return ExactSumMethod::Expansions;
    }
    if (!ExpansionsExact(bounds, rows, cols)) {
        std::fesetexceptflag(&flags, FE_ALL_EXCEPT);
        ExactCrossSumsByAccumulator(spots, rows, cols, sums);
        return ExactSumMethod::Accumulator;
    }
    kernels.detectors(spots, rows, cols, sums, hi, lo);
    return ExactSumMethod::Expansions;
}

bool ExactColumnSums::Columns(const double *spots, int rows, int cols)
{
    hi_.resize(std::size_t(cols));
    lo_.resize(std::size_t(cols));
    std::fexcept_t flags;
    std::fegetexceptflag(&flags, FE_ALL_EXCEPT);
    const PlaneBounds bounds = KernelsFor(ActiveSimdPath()).columns(spots, rows, cols, hi_.data(), lo_.data());
    zero_ = bounds.largest == 0;
    if (!zero_ && !ExpansionsExact(bounds, rows, cols)) {
        std::fesetexceptflag(&flags, FE_ALL_EXCEPT);
        return false;
    }
    return true;
}

void ExactColumnSums::Rows(const double *spots, int cols, double *sums, int firstRow, int endRow) const
{
    const std::size_t first = std::size_t(firstRow) * std::size_t(cols);
    if (zero_) {
        std::fill(sums + first, sums + std::size_t(endRow) * std::size_t(cols), 0.0);
        return;
    }
    KernelsFor(ActiveSimdPath())
        .detectors(spots + first, endRow - firstRow, cols, sums + first, hi_.data(), lo_.data());
}

void ExactColumnPieces::Piece(int piece, const double *spots, int firstRow, int endRow, int cols)
{
    Sums &sums = pieces_[piece];
    sums.hi.resize(std::size_t(cols));
    sums.lo.resize(std::size_t(cols));
    const PlaneBounds bounds = KernelsFor(ActiveSimdPath())
                                   .columns(spots + std::size_t(firstRow) * std::size_t(cols), endRow - firstRow,
                                            cols, sums.hi.data(), sums.lo.data());
    sums.largest = bounds.largest;
    sums.smallestNonzero = bounds.smallestNonzero;
}

bool ExactColumnPieces::Exact(int rows, int cols) const
{
    const Sums &top = pieces_[0], &bottom = pieces_[1];
    PlaneBounds bounds{std::max(top.largest, bottom.largest), 0};
    if (bounds.largest == 0)
        return true;   // every spot +-0.0
    bounds.smallestNonzero = top.smallestNonzero == 0      ? bottom.smallestNonzero
                             : bottom.smallestNonzero == 0 ? top.smallestNonzero
                                                           : std::min(top.smallestNonzero, bottom.smallestNonzero);
    return ExpansionsExact(bounds, rows, cols);
}

void ExactColumnPieces::Rows(int part, const double *spots, int cols, double *sums, int firstRow, int endRow)
{
    const std::size_t first = std::size_t(firstRow) * std::size_t(cols);
    const Sums &top = pieces_[0], &bottom = pieces_[1];
    if (std::max(top.largest, bottom.largest) == 0) {
        std::fill(sums + first, sums + std::size_t(endRow) * std::size_t(cols), 0.0);
        return;
    }
    // Each column's two pairs joined by one TwoSum step, as a row's lanes
    // are: the pair's sum is the column's exact sum (see the proof above).
    Sums &joined = joined_[part];
    joined.hi.resize(std::size_t(cols));
    joined.lo.resize(std::size_t(cols));
    for (int j = 0; j < cols; ++j) {
        double s, e;
        TwoSum(top.hi[j], bottom.hi[j], s, e);
        joined.hi[j] = s;
        joined.lo[j] = (top.lo[j] + bottom.lo[j]) + e;
    }
    KernelsFor(ActiveSimdPath())
        .detectors(spots + first, endRow - firstRow, cols, sums + first, joined.hi.data(), joined.lo.data());
}

// The weighted sums. Every detector has its own products x_1 .. x_K, K =
// rows + cols - 2, each x = RN(a w) of a power a and a factor w. Its pair
// starts at (s, t) = (+0.0, +0.0); each product is taken by a TwoSum step
// (s, e) = TwoSum(s, x) and t = t + e; the result is RN(s + t).
//
// Bounds, from exponents only, of every a and every w: |a| < 2^Ca and
// |w| < 2^Cw, so |a w| < 2^(Ca + Cw) and by (F4) every |x| <= A =
// 2^(Ca + Cw). Every nonzero x has |a w| >= 2^L, with L the sum of the
// floors of log2 of the smallest nonzero |a| and |w|, so by monotony |x| >=
// RN(2^L) and x is a multiple of u = 2^(max(L, -1022) - 52), as every double
// at least that large is; zeros are multiples of anything. Let B = 2^b with
// K A <= B / 2.
//
// By (F1) s + (the errors so far) is always the exact sum of the products
// so far, so by induction (as for the row sums above) the operands of every
// step add up to at most K A + K 2^(b-53) <= B, every |s| <= B and every
// |e| <= 2^(b-53); by (F2) all are multiples of u. t is a sum of at most K
// errors: every partial sum a multiple of u of at most K 2^(b-53). Under
// the condition K 2^(b-53) <= 2^53 u, (F3) makes t exact, so s + t is the
// exact sum X and RN(s + t), one IEEE addition, is RN(X), ties to even
// included. No product overflows and no operation does when b <= 1020
// (every magnitude stays below 4 B <= 2^1022). The sign of zero is that of
// the sums above: s starts at +0.0 and is never -0.0, and t is +0.0 or the
// negation of a nonzero s when X = 0, so an exact 0 gives +0.0.
//
// The condition is checked once per plane, before any product is formed;
// where it fails (powers or factors spread over some 2^40 or more, near the
// overflow threshold, or not finite) every detector is summed in the long
// accumulator, its products formed there as here.

namespace {

struct Magnitudes {
    std::uint64_t largest = 0;          // bits of the largest |x|
    std::uint64_t smallestNonzero = 0;  // bits of the smallest nonzero |x|, 0 if none
};

Magnitudes MagnitudesOf(const double *x, std::size_t count)
{
    std::int64_t largest = 0;
    std::int64_t smallestLess1 = std::numeric_limits<std::int64_t>::max();
    for (std::size_t n = 0; n < count; ++n) {
        const std::int64_t a = std::int64_t(std::bit_cast<std::uint64_t>(x[n]) & kMagnitudeMask);
        largest = std::max(largest, a);
        smallestLess1 = std::min(smallestLess1, (a - 1) & std::int64_t(kMagnitudeMask));
    }
    if (largest == 0)
        return {};
    return {std::uint64_t(largest), std::uint64_t(smallestLess1) + 1};
}

// |x| < 2^CeilingExponent for a finite x.
int CeilingExponent(std::uint64_t bits)
{
    return std::max(int(bits >> 52), 1) - 1022;
}

// |x| >= 2^FloorExponent for a nonzero x.
int FloorExponent(std::uint64_t bits)
{
    const int field = int(bits >> 52);
    return field >= 1 ? field - 1023 : -1074;
}

bool WeightedChainsExact(const Magnitudes &powers, const Magnitudes &weights, int terms)
{
    if (powers.largest >= kInfinityBits || weights.largest >= kInfinityBits)
        return false;
    if (powers.largest == 0 || weights.largest == 0 || terms <= 0)
        return true;   // every product is +-0.0, and every sum +0.0
    const int c = Log2Ceiling(std::uint64_t(terms));
    const int b = c + CeilingExponent(powers.largest) + CeilingExponent(weights.largest) + 1;
    const int lower = FloorExponent(powers.smallestNonzero) + FloorExponent(weights.smallestNonzero);
    const int ulpExponent = std::max(lower, -1022) - 52;
    return b <= 1020 && c + b - 53 <= 53 + ulpExponent;
}

double RoundLine(LineSum &line)
{
    if (line.nans > 0)
        return std::numeric_limits<double>::quiet_NaN();
    if (line.positiveInfinities > 0 || line.negativeInfinities > 0)
        return SpecialSum(line.positiveInfinities, line.negativeInfinities);
    FinishLine(line);
    const double magnitude = RoundMagnitude(line.magnitude);
    return line.negative ? -magnitude : magnitude;
}

} // namespace

WeightBounds WeightBoundsOf(const double *weights, std::size_t count)
{
    const Magnitudes m = MagnitudesOf(weights, count);
    return {std::bit_cast<double>(m.largest), std::bit_cast<double>(m.smallestNonzero)};
}

namespace {

template <typename W>
void WeightedByAccumulator(const double *opt, int rows, int cols, const W *columnWeights, const W *rowWeights,
                           double *sums)
{
    const std::size_t stride = std::size_t(cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            LineSum line;
            for (int k = 0; k < rows; ++k)
                if (k != i)
                    AddSpot(line, opt[std::size_t(k) * stride + j]
                                      * double(columnWeights[(std::size_t(i) * rows + k) * stride + j]));
            for (int k = 0; k < cols; ++k)
                if (k != j)
                    AddSpot(line, opt[std::size_t(i) * stride + k]
                                      * double(rowWeights[(std::size_t(i) * cols + k) * stride + j]));
            sums[std::size_t(i) * stride + j] = RoundLine(line);
        }
}

template <typename W>
ExactSumMethod WeightedSums(const double *opt, int rows, int cols, const W *columnWeights, const W *rowWeights,
                            WeightBounds weightBounds, double *sums, SimdPath path)
{
    const Magnitudes powers = MagnitudesOf(opt, std::size_t(rows) * std::size_t(cols));
    const Magnitudes weights{std::bit_cast<std::uint64_t>(weightBounds.largest) & kMagnitudeMask,
                             std::bit_cast<std::uint64_t>(weightBounds.smallestNonzero) & kMagnitudeMask};
    if (!WeightedChainsExact(powers, weights, rows + cols - 2)) {
        WeightedByAccumulator(opt, rows, cols, columnWeights, rowWeights, sums);
        return ExactSumMethod::Accumulator;
    }
    constexpr int kOnStack = 256;
    double loOnStack[kOnStack];
    std::vector<double> loOnHeap;
    double *lo = loOnStack;
    if (cols > kOnStack) {
        loOnHeap.resize(static_cast<std::size_t>(cols));
        lo = loOnHeap.data();
    }
    WeightedKernelFor<W>(path)(opt, rows, cols, columnWeights, rowWeights, sums, lo);
    return ExactSumMethod::Expansions;
}

} // namespace

void ExactWeightedCrossSumsByAccumulator(const double *opt, int rows, int cols, const double *columnWeights,
                                         const double *rowWeights, double *sums)
{
    WeightedByAccumulator(opt, rows, cols, columnWeights, rowWeights, sums);
}

ExactSumMethod ExactWeightedCrossSums(const double *opt, int rows, int cols, const double *columnWeights,
                                      const double *rowWeights, WeightBounds weightBounds, double *sums)
{
    return WeightedSums(opt, rows, cols, columnWeights, rowWeights, weightBounds, sums, ActiveSimdPath());
}

ExactSumMethod ExactWeightedCrossSums(const double *opt, int rows, int cols, const double *columnWeights,
                                      const double *rowWeights, WeightBounds weightBounds, double *sums,
                                      SimdPath path)
{
    return WeightedSums(opt, rows, cols, columnWeights, rowWeights, weightBounds, sums, path);
}

void ExactWeightedCrossSumsByAccumulator(const double *opt, int rows, int cols, const float *columnWeights,
                                         const float *rowWeights, double *sums)
{
    WeightedByAccumulator(opt, rows, cols, columnWeights, rowWeights, sums);
}

ExactSumMethod ExactWeightedCrossSums(const double *opt, int rows, int cols, const float *columnWeights,
                                      const float *rowWeights, WeightBounds weightBounds, double *sums)
{
    return WeightedSums(opt, rows, cols, columnWeights, rowWeights, weightBounds, sums, ActiveSimdPath());
}

ExactSumMethod ExactWeightedCrossSums(const double *opt, int rows, int cols, const float *columnWeights,
                                      const float *rowWeights, WeightBounds weightBounds, double *sums,
                                      SimdPath path)
{
    return WeightedSums(opt, rows, cols, columnWeights, rowWeights, weightBounds, sums, path);
}

