#include "Quantiser.h"

#include <cfenv>
#include <cmath>
#include <limits>

namespace {

// The quantiser cannot give a level: reported like any other invalid
// operation, through the floating-point flags.
double Undefined()
{
    std::feraiseexcept(FE_INVALID);
    return std::numeric_limits<double>::quiet_NaN();
}

} // namespace

double Quantise(double minimum, double maximum, double bits, double value)
{
    if (std::isnan(value))
        return value;
    if (value <= minimum)
        return minimum;
    if (value >= maximum)
        return maximum;
    if (!(bits >= 1.0 && bits <= kMaxResolution))
        return Undefined();

    const double steps = std::pow(2.0, bits) - 1.0;
    const double step = (maximum - minimum) / steps;

    // The levels are the rounded running sums minimum + step + step + ...;
    // the walk stops at the first one above the value.
    double upper = minimum;
    while (value >= upper) {
        const double next = upper + step;
        if (!(next > upper))    // the sum no longer grows: the walk would never end
            return Undefined();
        upper = next;
    }
    const double lower = upper - step;
    return std::fabs(lower - value) <= std::fabs(upper - value) ? lower : upper;
}
