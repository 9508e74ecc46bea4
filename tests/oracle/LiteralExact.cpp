#include "LiteralExact.h"

#include "Literal.h"

#include <mpfr.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

namespace {

// Bits that hold any sum of up to `terms` of these doubles exactly: from the
// highest leading bit to the lowest last bit, and the carries. Any value that
// is not finite takes the widest (2^-1074 to 2^1024).
mpfr_prec_t ExactBits(const double *values, std::size_t count, int terms)
{
    int highest = INT_MIN, lowest = INT_MAX;
    for (std::size_t n = 0; n < count; ++n) {
        if (!std::isfinite(values[n]))
            return 2200;
        if (values[n] == 0.0)
            continue;
        int exponent = 0;
        std::frexp(values[n], &exponent);
        highest = std::max(highest, exponent);
        lowest = std::min(lowest, exponent - 53);
    }
    if (highest == INT_MIN)
        return 64;
    int carries = 1;
    while ((1 << carries) < terms)
        ++carries;
    return mpfr_prec_t(highest - lowest + carries + 2);
}

} // namespace

namespace literal {

void ExactInputStage(NetworkRecord &r, NoiseGenerator &noise)
{
    VcselStage(r);

    mpfr_t sum;
    mpfr_init2(sum, ExactBits(r.OptPlane.data(), r.OptPlane.size(), r.Rows + r.Cols));
    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j) {
            mpfr_set_zero(sum, 1);
            for (int k = 0; k < r.Rows; ++k)
                if (k != i)
                    mpfr_add_d(sum, sum, r.OptPlane[k][j], MPFR_RNDN);
            for (int k = 0; k < r.Cols; ++k)
                if (k != j)
                    mpfr_add_d(sum, sum, r.OptPlane[i][k], MPFR_RNDN);
            r.InPlane[i][j] = mpfr_get_d(sum, MPFR_RNDN);
        }
    mpfr_clear(sum);

    DetectorStage(r, noise);
}

} // namespace literal
