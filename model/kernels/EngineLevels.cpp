#include "EngineLevels.h"

#include "EngineLevelKernels.h"
#include "EngineSimd.h"
#include "Quantiser.h"
#include "Stages.h"

#include <array>
#include <bit>
#include <cfenv>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#if defined(__x86_64__)
// GCC 12 warns about the deliberately undefined lanes inside the AVX-512
// intrinsics themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

// The SSE2 path's kernels are written here by hand: Highway's x86 targets
// start above SSE2. So is the AVX-512 one-lookup kernel (see there). The other paths take the kernels compiled for Highway's
// targets (EngineLevelKernels.cpp).
using nn_levels::CorrectedOne;
using nn_levels::LevelView;
using nn_levels::QuantiseOne;
using nn_levels::SearchLevels;

namespace {

#if defined(__x86_64__)
// Four values at a time in two pairs of SSE2 registers, with two loads each
// in place of a gather. The guess is clamped before it is truncated:
// trunc(min(e, last - 1)) + 1 = min(trunc(e) + 1, last) for the e >= 0 of
// the values here, and both indices of a pair leave the register in one move.
// Values outside (minimum, maximum), and NaN, take their end of the range
// (or themselves) in one selection on the same mask that excuses them from
// the check.
void QuantiseSse2(const LevelView &t, double *values, std::size_t count)
{
    const __m128d minimum = _mm_set1_pd(t.minimum);
    const __m128d maximum = _mm_set1_pd(t.maximum);
    const __m128d step = _mm_set1_pd(t.step);
    const __m128d inverseStep = _mm_set1_pd(t.inverseStep);
    const __m128d highestGuess = _mm_set1_pd(double(t.last - 1));
    const __m128d sign = _mm_set1_pd(-0.0);
    const double *levels = t.levels;
    auto select = [](__m128d mask, __m128d yes, __m128d no) {
        return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
    };
    struct Pair {
        __m128d value, inside, upper, below, between;
    };
    auto guess = [&](const double *p) {
        Pair q;
        q.value = _mm_loadu_pd(p);
        q.inside = _mm_min_pd(_mm_max_pd(q.value, minimum), maximum);
        const __m128d estimate = _mm_min_pd(_mm_mul_pd(_mm_sub_pd(q.inside, minimum), inverseStep), highestGuess);
        const std::uint64_t both = std::uint64_t(_mm_cvtsi128_si64(_mm_cvttpd_epi32(estimate)));
        const double *b0 = levels + std::uint32_t(both);
        const double *b1 = levels + std::uint32_t(both >> 32);
        q.below = _mm_loadh_pd(_mm_load_sd(b0), b1);
        q.upper = _mm_loadh_pd(_mm_load_sd(b0 + 1), b1 + 1);
        q.between = _mm_and_pd(_mm_cmpgt_pd(q.value, minimum), _mm_cmplt_pd(q.value, maximum));
        return q;
    };
    auto missed = [](const Pair &q) {
        return _mm_and_pd(_mm_or_pd(_mm_cmple_pd(q.upper, q.inside), _mm_cmpgt_pd(q.below, q.inside)), q.between);
    };
    auto finish = [&](const Pair &q, double *p) {
        const __m128d lower = _mm_sub_pd(q.upper, step);
        const __m128d lowerDistance = _mm_andnot_pd(sign, _mm_sub_pd(lower, q.inside));
        const __m128d upperDistance = _mm_andnot_pd(sign, _mm_sub_pd(q.upper, q.inside));
        const __m128d level = select(_mm_cmple_pd(lowerDistance, upperDistance), lower, q.upper);
        const __m128d outside = select(_mm_cmpunord_pd(q.value, q.value), q.value, q.inside);
        _mm_storeu_pd(p, select(q.between, level, outside));
    };
    std::size_t n = 0;
    for (; n + 4 <= count; n += 4) {
        const Pair a = guess(values + n);
        const Pair b = guess(values + n + 2);
        if (_mm_movemask_pd(_mm_or_pd(missed(a), missed(b)))) [[unlikely]] {
            for (std::size_t l = 0; l < 4; ++l)
                values[n + l] = CorrectedOne(t, values[n + l]);
            continue;
        }
        finish(a, values + n);
        finish(b, values + n + 2);
    }
    for (; n < count; ++n)
        values[n] = CorrectedOne(t, values[n]);
}

// The one-lookup quantiser, four values at a time in two pairs of SSE2
// registers, one load per value. The estimate is clamped to the largest
// decision before it is truncated (SSE2 has no integer minimum); values in
// (minimum, maximum) that are not sure of their decision are settled in the
// vector with a read of the thresholds, as on the other paths.
void DirectSse2(const LevelView &t, double *values, std::size_t count)
{
    const __m128d minimum = _mm_set1_pd(t.minimum);
    const __m128d maximum = _mm_set1_pd(t.maximum);
    const __m128d scale = _mm_set1_pd(t.scale);
    const __m128d lastDecision = _mm_set1_pd(t.lastDecision);
    const __m128d margin = _mm_set1_pd(t.margin);
    const __m128d upperFraction = _mm_set1_pd(t.upperFraction);
    const double *decisions = t.decisions;
    auto select = [](__m128d mask, __m128d yes, __m128d no) {
        return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
    };
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d lastPlusOne = _mm_set1_pd(t.lastDecision + 1.0);
    auto load = [](const double *table, __m128i indices) {
        const std::uint64_t both = std::uint64_t(_mm_cvtsi128_si64(indices));
        return _mm_loadh_pd(_mm_load_sd(table + std::uint32_t(both)), table + std::uint32_t(both >> 32));
    };
    struct Pair {
        __m128d value, inside, estimate, floor, level, between, unsure;
    };
    auto look = [&](const double *p) {
        Pair q;
        q.value = _mm_loadu_pd(p);
        q.inside = _mm_min_pd(_mm_max_pd(q.value, minimum), maximum);
        q.estimate = _mm_mul_pd(_mm_sub_pd(q.inside, minimum), scale);
        const __m128i r = _mm_cvttpd_epi32(_mm_min_pd(q.estimate, lastDecision));
        q.floor = _mm_cvtepi32_pd(r);
        const __m128d fraction = _mm_sub_pd(q.estimate, q.floor);
        q.level = load(decisions, r);
        q.between = _mm_and_pd(_mm_cmpgt_pd(q.value, minimum), _mm_cmplt_pd(q.value, maximum));
        q.unsure = _mm_andnot_pd(_mm_and_pd(_mm_cmpge_pd(fraction, margin), _mm_cmple_pd(fraction, upperFraction)),
                                 q.between);
        return q;
    };
    // As in QuantiseOne: the nearest integer, less one below its threshold.
    auto settle = [&](Pair &q) {
        const __m128i nearest = _mm_cvttpd_epi32(_mm_min_pd(_mm_add_pd(q.estimate, half), lastPlusOne));
        const __m128d below = _mm_and_pd(_mm_cmplt_pd(q.inside, load(t.thresholds, nearest)), one);
        const __m128d fixed = _mm_sub_pd(_mm_cvtepi32_pd(nearest), below);
        q.level = load(decisions, _mm_cvttpd_epi32(select(q.unsure, fixed, q.floor)));
    };
    auto finish = [&](const Pair &q, double *p) {
        const __m128d outside = select(_mm_cmpunord_pd(q.value, q.value), q.value, q.inside);
        _mm_storeu_pd(p, select(q.between, q.level, outside));
    };
    std::size_t n = 0;
    for (; n + 4 <= count; n += 4) {
        Pair a = look(values + n);
        Pair b = look(values + n + 2);
        if (_mm_movemask_pd(_mm_or_pd(a.unsure, b.unsure))) [[unlikely]] {
            settle(a);
            settle(b);
        }
        finish(a, values + n);
        finish(b, values + n + 2);
    }
    for (; n < count; ++n)
        values[n] = QuantiseOne(t, values[n]);
}

// The one-lookup quantiser on the AVX-512 path stays hand-written: the same
// loop compiled by Highway for AVX-512 measured about 15 % slower on an
// AMD EPYC, though the two loops differ in little more than how the masks
// are combined. Highway's AVX2 kernel matched its hand-written one, and
// replaced it; so did both corrected-estimate kernels.
__attribute__((target("avx512f"))) void DirectAvx512(const LevelView &t, double *values, std::size_t count)
{
    const __m512d minimum = _mm512_set1_pd(t.minimum);
    const __m512d maximum = _mm512_set1_pd(t.maximum);
    const __m512d scale = _mm512_set1_pd(t.scale);
    const __m512d lastDecision = _mm512_set1_pd(t.lastDecision);
    const __m512d margin = _mm512_set1_pd(t.margin);
    const __m512d upperFraction = _mm512_set1_pd(t.upperFraction);
    const __m512d half = _mm512_set1_pd(0.5);
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d lastPlusOne = _mm512_set1_pd(t.lastDecision + 1.0);
    std::size_t n = 0;
    for (; n + 8 <= count; n += 8) {
        const __m512d value = _mm512_loadu_pd(values + n);
        const __m512d inside = _mm512_min_pd(_mm512_max_pd(value, minimum), maximum);
        const __m512d estimate = _mm512_mul_pd(_mm512_sub_pd(inside, minimum), scale);
        const __m256i r = _mm512_cvttpd_epi32(_mm512_min_pd(estimate, lastDecision));
        const __m512d fraction = _mm512_sub_pd(estimate, _mm512_cvtepi32_pd(r));
        const __mmask8 between = _mm512_cmp_pd_mask(value, minimum, _CMP_GT_OQ)
            & _mm512_cmp_pd_mask(value, maximum, _CMP_LT_OQ);
        // An estimate below the margin is sure too: its nearest integer is
        // 0, whose threshold is -inf, so its decision is 0, the truncation.
        // These are the outputs of losing neurons, just above the minimum,
        // a good share of the values late in a run.
        const __mmask8 sure = (_mm512_cmp_pd_mask(fraction, margin, _CMP_GE_OQ)
                               & _mm512_cmp_pd_mask(fraction, upperFraction, _CMP_LE_OQ))
            | _mm512_cmp_pd_mask(estimate, margin, _CMP_LT_OQ);
        __m256i decision = r;
        const __mmask8 unsure = between & ~sure;
        if (unsure) [[unlikely]] {
            // As in QuantiseOne: the nearest integer, less one below its threshold.
            const __m256i nearest = _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_add_pd(estimate, half), lastPlusOne));
            const __m512d threshold = _mm512_i32gather_pd(nearest, t.thresholds, 8);
            __m512d fixed = _mm512_cvtepi32_pd(nearest);
            fixed = _mm512_mask_sub_pd(fixed, _mm512_cmp_pd_mask(inside, threshold, _CMP_LT_OQ), fixed, one);
            decision = _mm512_cvttpd_epi32(_mm512_mask_blend_pd(unsure, _mm512_cvtepi32_pd(r), fixed));
        }
        const __m512d level = _mm512_i32gather_pd(decision, t.decisions, 8);
        const __m512d outside = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(value, value, _CMP_UNORD_Q), inside, value);
        _mm512_storeu_pd(values + n, _mm512_mask_blend_pd(between, outside, level));
    }
    for (; n < count; ++n)
        values[n] = QuantiseOne(t, values[n]);
}

#endif

} // namespace

LevelTable::LevelTable(double minimum, double maximum, double bits)
    : minimum_(minimum), maximum_(maximum), bits_(bits)
{
    if (minimum >= maximum) {
        kind_ = Kind::Clamped;
    } else if (!(minimum < maximum)) {   // a NaN end
        kind_ = Kind::Walk;
    } else if (!(bits >= 1.0 && bits <= kMaxResolution)) {
        kind_ = Kind::Undefined;
    }
    if (kind_ != Kind::Table) {
        return;
    }

    // Built with the flags held: a flag raised here would be one the walk of
    // some value raises too, and then the walk itself is used (kind Walk).
    std::fenv_t environment;
    std::feholdexcept(&environment);

    const double steps = std::pow(2.0, bits) - 1.0;
    step_ = (maximum - minimum) / steps;

    const std::size_t bound = LevelWalkBound(steps);
    levels_.reserve(std::size_t(steps) + 2);
    levels_.push_back(minimum);
    const LevelWalk walk = WalkLevelSums(minimum, maximum, step_, [&](double next) {
        if (levels_.size() >= bound)
            return false;
        levels_.push_back(next);
        return true;
    });
    const bool stalled = walk == LevelWalk::Stalled;
    const bool bounded = walk != LevelWalk::Stopped;
    lowers_.resize(levels_.size());
    lowers_[0] = minimum;   // never chosen: the first level above a value is l(1) or later
    for (std::size_t k = 1; k < levels_.size(); ++k)
        lowers_[k] = levels_[k] - step_;

    const bool raised = std::fetestexcept(kWatchedFlags) != 0;
    inverseStep_ = 1.0 / step_;
    std::fesetenv(&environment);

    if (stalled) {
        kind_ = Kind::Undefined;
    } else if (raised || !bounded || !std::isfinite(step_) || !std::isfinite(inverseStep_)) {
        kind_ = Kind::Walk;
        levels_.clear();
        lowers_.clear();
    } else {
        kind_ = Kind::Table;
        last_ = int(levels_.size()) - 1;
        // A value at the maximum may find l(last_) <= value: one more entry
        // that no value reaches keeps the lookup inside the table.
        levels_.push_back(std::numeric_limits<double>::infinity());
        lowers_.push_back(std::numeric_limits<double>::infinity());
        BuildDecisions();
    }
}

namespace {

// The doubles in their order as integers, -0 and +0 both 0.
std::int64_t OrderOf(double x)
{
    const std::int64_t bits = std::bit_cast<std::int64_t>(x);
    return bits >= 0 ? bits : -(bits & std::numeric_limits<std::int64_t>::max());
}

double DoubleOf(std::int64_t order)
{
    if (order >= 0)
        return std::bit_cast<double>(order);
    return std::bit_cast<double>(std::uint64_t(-order) | (std::uint64_t(1) << 63));
}

// The least order in [first, last] where holds() is true, holds(last) being
// true and holds() false then true over the range; from a guess near it,
// widening the step each time and then halving.
template <typename Holds>
std::int64_t FirstHolding(std::int64_t first, std::int64_t last, std::int64_t guess, Holds holds)
{
    std::int64_t below, at;   // holds(at); below < first or !holds(below)
    if (holds(guess)) {
        at = guess;
        std::int64_t width = 1;
        below = at - width;
        while (below >= first && holds(below)) {
            at = below;
            width *= 2;
            below = at - width;
        }
        if (below < first)
            below = first - 1;
    } else {
        below = guess;
        std::int64_t width = 1;
        at = below + width;
        while (at < last && !holds(at)) {
            below = at;
            width *= 2;
            at = below + width;
        }
        if (at > last)
            at = last;
    }
    while (at - below > 1) {
        const std::int64_t middle = below + (at - below) / 2;
        if (holds(middle))
            at = middle;
        else
            below = middle;
    }
    return at;
}

} // namespace

// The decision of a value in (minimum, maximum).
int LevelTable::DecisionOf(double value) const
{
    int slot;
    Quantise(value, &slot);
    return slot % 2 != 0 ? slot - 3 : slot - 1;
}

// The one-lookup quantiser. Inside (minimum, maximum) the decision r(v) of a
// value (decisions_) never decreases as v grows:
//  - the interval k of v (l(k-1) <= v < l(k)) never decreases, and r is
//    2k - 2 or 2k - 1 in it;
//  - in interval k the lower level L = l(k) - step wins while
//    |L - v| <= |l(k) - v|, both differences rounded. |l(k) - v| never grows
//    with v, rounding being monotone. Where v >= L, |L - v| = v - L rounded
//    never shrinks: L wins up to some v and never after it. Where
//    l(k-1) <= v < L (L rounded above l(k-1)), |L - v| <= L - l(k-1) and
//    |l(k) - v| >= l(k) - L, rounded; the table is used only if the first is
//    at most the second for every k, and then L wins there too.
// So r is fixed by its thresholds T_j, the least v in (minimum, maximum) with
// r(v) >= j, for j = 1 .. R, R the decision of the double below the maximum:
// T_2k = l(k), and T_2k-1 is searched for among the doubles of interval k.
// The estimate e(v) = (v - minimum) * scale, each operation rounded, never
// decreases as v grows. The margin d is a power of two, at least 2^-52, above
// |e(T_j) - j| and |e(T_j-) - j| for every j, T_j- the double below T_j.
// Then a v in (minimum, maximum) with r + d <= e(v) <= r + 1 - d for an
// integer 0 <= r <= R has r(v) = r:
//  - r(v) >= r: for r >= 1, v < T_r means v <= T_r-, so e(v) <= e(T_r-) < r + d;
//  - r(v) <= r: for r < R, v >= T_r+1 means e(v) >= e(T_r+1) > r + 1 - d; for
//    r = R, every v below the maximum has r(v) <= R.
// The lookups take r = trunc(min(e, R)) and f = e - r, exact when r = floor(e)
// (r <= e < 2r, or r = 0) and at least 1 when e > R + 1 was clamped; f in
// [d, 1 - d] (1 - d exact) is the condition above. The other values in
// (minimum, maximum) have e within d of an integer n, 0 <= n <= R + 1 (an e
// beyond R + 1 counts as R + 1), and the same two arguments put them at or
// above T_n-1 (e >= n - d >= n - 1 + d) and below T_n+1 (e <= n + d <= n + 1
// - d; for n >= R every value below the maximum has r(v) <= R): the decision
// is n where v >= T_n and n - 1 otherwise, with T_0 = -inf and T_R+1 = +inf,
// one more read. A margin above 1/8 would send too many values that way: the
// table is not used then.
void LevelTable::BuildDecisions()
{
    std::fenv_t environment;
    std::feholdexcept(&environment);
    const double scale = 2.0 * inverseStep_;
    const double belowMaximum = DoubleOf(OrderOf(maximum_) - 1);
    bool usable = std::isfinite(scale) && belowMaximum > minimum_;
    for (int k = 1; usable && k <= last_; ++k) {
        const double lower = lowers_[std::size_t(k)];
        const double previous = levels_[std::size_t(k - 1)];
        if (lower > previous && !(lower - previous <= levels_[std::size_t(k)] - lower))
            usable = false;
    }
    const int top = usable ? DecisionOf(belowMaximum) : 0;
    double deviation = 0.0;
    std::vector<double> thresholds(std::size_t(top) + 2, -std::numeric_limits<double>::infinity());
    thresholds.back() = std::numeric_limits<double>::infinity();
    auto note = [&](double v, int j) {
        deviation = std::fmax(deviation, std::fabs((v - minimum_) * scale - double(j)));
    };
    for (int j = 1; usable && j <= top && deviation < 0.125; ++j) {
        const std::size_t k = std::size_t(j + 1) / 2;
        double threshold = levels_[k];
        if (j % 2 != 0) {
            const double lower = lowers_[k];
            const double upper = levels_[k];
            const std::int64_t first = k == 1 ? OrderOf(minimum_) + 1 : OrderOf(levels_[k - 1]);
            const std::int64_t last = OrderOf(upper);
            auto upperWins = [&](std::int64_t order) {
                const double v = DoubleOf(order);
                return order >= last || !(std::fabs(lower - v) <= std::fabs(upper - v));
            };
            std::int64_t guess = OrderOf(lower + (upper - lower) * 0.5);
            guess = guess < first ? first : guess > last ? last : guess;
            threshold = DoubleOf(FirstHolding(first, last, guess, upperWins));
        }
        thresholds[std::size_t(j)] = threshold;
        note(threshold, j);
        note(DoubleOf(OrderOf(threshold) - 1), j);
    }
    double margin = 0x1p-52;
    while (margin <= deviation && margin <= 1.0)
        margin *= 2.0;
    std::fesetenv(&environment);
    if (!usable || margin > 0.125)
        return;
    decisions_.resize(std::size_t(top) + 1);
    for (int r = 0; r <= top; ++r)
        decisions_[std::size_t(r)] = r % 2 == 0 ? lowers_[std::size_t(r / 2 + 1)] : levels_[std::size_t(r + 1) / 2];
    thresholds_ = std::move(thresholds);
    scale_ = scale;
    margin_ = margin;
    lastDecision_ = top;
}

double LevelTable::Unusual(double value, int *slot) const
{
    *slot = kNoSlot;
    if (kind_ == Kind::Walk)
        return ::Quantise(minimum_, maximum_, bits_, value);
    return UndefinedLevel();
}

void LevelTable::QuantiseAll(double *values, std::size_t count) const
{
    if (kind_ != Kind::Table) {
        for (std::size_t n = 0; n < count; ++n)
            values[n] = Quantise(values[n]);
        return;
    }
    const LevelView view{levels_.data(), minimum_, maximum_, step_, inverseStep_, last_, decisions_.data(),
                         thresholds_.data(), scale_, double(lastDecision_), margin_, 1.0 - margin_};
    switch (ActiveSimdPath()) {
    case SimdPath::Avx512:
#if defined(__x86_64__)
        if (margin_ > 0.0)
            return DirectAvx512(view, values, count);
#endif
        return nn_levels::HighwayQuantiseAll(HighwayTarget::Avx512, view, values, count);
    case SimdPath::Avx2:
        return nn_levels::HighwayQuantiseAll(HighwayTarget::Avx2, view, values, count);
    case SimdPath::Sse2:
#if defined(__x86_64__)
        if (margin_ > 0.0)
            return DirectSse2(view, values, count);
        return QuantiseSse2(view, values, count);
#else
        break;
#endif
    case SimdPath::Portable:
        break;
    }
    nn_levels::HighwayQuantiseAll(HighwayTarget::Best, view, values, count);
}

int LevelTable::Search(double value, int k) const
{
    return SearchLevels(levels_.data(), value, k);
}

double LevelTable::LevelOf(int slot) const
{
    if (slot == kMinimumSlot)
        return minimum_;
    if (slot == kMaximumSlot)
        return maximum_;
    if (slot % 2 == 0)
        return levels_[std::size_t(slot / 2)];
    return lowers_[std::size_t(slot / 2)];
}

namespace {

struct Key {
    std::uint64_t minimum, maximum, bits;
    bool operator==(const Key &) const = default;
};

Key KeyOf(double minimum, double maximum, double bits)
{
    return {std::bit_cast<std::uint64_t>(minimum), std::bit_cast<std::uint64_t>(maximum),
            std::bit_cast<std::uint64_t>(bits)};
}

constexpr std::size_t kCachedTables = 8;

struct TableCache {
    std::array<std::unique_ptr<LevelTable>, kCachedTables> tables;
    std::array<Key, kCachedTables> keys{};
    std::size_t next = 0;
};

} // namespace

const LevelTable &Levels(double minimum, double maximum, double bits)
{
    thread_local TableCache cache;
    const Key key = KeyOf(minimum, maximum, bits);
    for (std::size_t n = 0; n < kCachedTables; ++n)
        if (cache.tables[n] && cache.keys[n] == key)
            return *cache.tables[n];
    const std::size_t n = cache.next;
    cache.next = (cache.next + 1) % kCachedTables;
    cache.tables[n] = std::make_unique<LevelTable>(minimum, maximum, bits);
    cache.keys[n] = key;
    return *cache.tables[n];
}
