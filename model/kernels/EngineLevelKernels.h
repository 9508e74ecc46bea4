#pragma once

// The quantiser's lookups over many values (LevelTable::QuantiseAll): the
// table as the kernels see it, the lookups of one value, and the vector
// kernels compiled once for each of Highway's targets. Each gives, value by
// value, what LevelTable::Quantise gives.

#include "EngineSimd.h"

#include <cmath>
#include <cstddef>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace nn_levels {

struct LevelView {
    const double *levels;   // l(0) .. l(last), then +inf
    double minimum, maximum, step, inverseStep;
    int last;
    // The one-lookup quantiser (LevelTable::BuildDecisions): the level of
    // each decision, twice the inverse step, the largest decision (as a
    // double) and the margin d with 1 - d.
    const double *decisions;
    const double *thresholds;
    double scale, lastDecision, margin, upperFraction;
};

// The first k with levels[k] > value, from a guess that is near it.
inline int SearchLevels(const double *levels, double value, int k)
{
    while (levels[k] <= value)
        ++k;
    while (levels[k - 1] > value)
        --k;
    return k;
}

// The value clamped to [minimum, maximum], a NaN value to the minimum.
inline double InsideRange(const LevelView &t, double value)
{
#if defined(__x86_64__)
    // maxsd gives its second operand when the first is NaN.
    return _mm_cvtsd_f64(_mm_min_sd(_mm_max_sd(_mm_set_sd(value), _mm_set_sd(t.minimum)), _mm_set_sd(t.maximum)));
#else
    // The same selections as maxsd and minsd.
    const double inside = value > t.minimum ? value : t.minimum;
    return inside < t.maximum ? inside : t.maximum;
#endif
}

// The lookup, on every path: the guess g, the value's distance from the
// minimum in steps plus one, is the first level above the value except for
// values within rounding of a level; l(g - 1) <= value < l(g) confirms it,
// and a value it misses is searched for alone. The chosen level is l(g) or
// l(g) - step, the same subtraction that gives the walk's lower level.
// Values outside (minimum, maximum), and NaN, look up an end of the range
// instead, are never searched for, and get their result at the end.
inline double CorrectedOne(const LevelView &t, double value)
{
    const double inside = InsideRange(t, value);
    const double estimate = (inside - t.minimum) * t.inverseStep;
    int g = int(estimate) + 1;
    g = g < t.last ? g : t.last;
    double upper = t.levels[g];
    const double below = t.levels[g - 1];
    if ((upper <= inside || below > inside) && value > t.minimum && value < t.maximum) [[unlikely]]
        upper = t.levels[SearchLevels(t.levels, inside, g)];
    const double lower = upper - t.step;
    double level = std::fabs(lower - inside) <= std::fabs(upper - inside) ? lower : upper;
    level = value >= t.maximum ? t.maximum : level;
    level = value <= t.minimum ? t.minimum : level;
    return value != value ? value : level;
}

// The one-lookup quantiser, with the same selections for the ends and NaN;
// a value in (minimum, maximum) whose estimate lies within the margin of a
// decision is looked up as above.
inline double QuantiseOne(const LevelView &t, double value)
{
    const double inside = InsideRange(t, value);
    const double estimate = (inside - t.minimum) * t.scale;
    const int r = int(estimate < t.lastDecision ? estimate : t.lastDecision);
    const double fraction = estimate - double(r);
    const bool sure = fraction >= t.margin && fraction <= t.upperFraction;
    if (!sure && value > t.minimum && value < t.maximum) [[unlikely]] {
        // Within the margin of the integer n nearest to the estimate: the
        // decision is n or n - 1, and the threshold of n tells which.
        const double nearest = estimate + 0.5;
        const int n = int(nearest < t.lastDecision + 1.0 ? nearest : t.lastDecision + 1.0);
        return t.decisions[n - (value < t.thresholds[n])];
    }
    double level = t.decisions[r];
    level = value >= t.maximum ? t.maximum : level;
    level = value <= t.minimum ? t.minimum : level;
    return value != value ? value : level;
}

// Every value through the one-lookup quantiser where the margin is above
// 0, through the corrected lookup otherwise, on a Highway target.
void HighwayQuantiseAll(HighwayTarget target, const LevelView &t, double *values, std::size_t count);

} // namespace nn_levels
