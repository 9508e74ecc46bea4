/*
 * Rounds a value to the nearest of the evenly stepped levels between two limits, and gives NaN
 * with the invalid flag raised where no level can be told.
 */
#include "Quantiser.h"

#include <cfenv>
#include <cmath>
#include <limits>

double UndefinedLevel()
{
    // Returning a quiet NaN raises no flag by itself, so it is raised by hand.
    std::feraiseexcept(FE_INVALID);
    return std::numeric_limits<double>::quiet_NaN();
}

double Quantise(double minimum, double maximum, double bits, double value)
{
    if (std::isnan(value))
        return value;
    if (value <= minimum)
        return minimum;
    if (value >= maximum)
        return maximum;
    // Written as a negated range so that NaN bits are refused too.
    if (!(bits >= 1.0 && bits <= kMaxResolution))
        return UndefinedLevel();

    const double steps = std::pow(2.0, bits) - 1.0;
    const double step = (maximum - minimum) / steps;
    double upper = minimum;
    while (value >= upper) {
        const double next = upper + step;
        if (!(next > upper))    // the sum no longer grows: the walk would never end
            return UndefinedLevel();
        upper = next;
    }
    // With limits 0 and 3, 2 bits and value 1.5, step is 1 and the walk ends at upper 2; lower is
    // 1, and the tie gives 1.
    const double lower = upper - step;
    return std::fabs(lower - value) <= std::fabs(upper - value) ? lower : upper;
}
