#pragma once

#include <cstddef>

// Maps value onto one of 2^bits levels from minimum to maximum, walking the
// levels as rounded running sums minimum + step + step + ...; values at or
// below the minimum give the minimum, at or above the maximum the maximum.
// An exact tie between the two nearest levels goes to the lower one.
// A NaN value gives NaN. Resolutions outside 1..kMaxResolution bits, and
// ranges so narrow that the running sum stops growing before it passes the
// maximum, give NaN instead of walking without end and raise the
// floating-point invalid-operation flag, so that a stage reports them;
// CheckParameters refuses such records before any iteration.
double Quantise(double minimum, double maximum, double bits, double value);

inline constexpr int kMaxResolution = 16;

// How a walk of the rounded running sums l(k) = l(k-1) + step ended.
enum class LevelWalk { Reached, Stalled, Stopped };

// Walks the sums from minimum while they stay below maximum, handing each
// new sum to visit, which returns false to stop the walk. Stalled: a sum
// stopped growing, so the levels cannot be told apart.
template <typename Visit>
LevelWalk WalkLevelSums(double minimum, double maximum, double step, Visit &&visit)
{
    double level = minimum;
    while (level < maximum) {
        const double next = level + step;
        if (!(next > level))
            return LevelWalk::Stalled;
        if (!visit(next))
            return LevelWalk::Stopped;
        level = next;
    }
    return LevelWalk::Reached;
}

// Rounding can make a sum grow by less than the step, but by at least half
// of it while it grows at all: a walk of steps steps that reaches the
// maximum holds fewer sums than this.
inline std::size_t LevelWalkBound(double steps)
{
    return 2 * (std::size_t(steps) + 1) + 16;
}

// NaN, with the invalid-operation flag raised: no level can be given.
double UndefinedLevel();
