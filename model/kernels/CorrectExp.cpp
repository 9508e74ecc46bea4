#include "CorrectExp.h"

#include <mpfr.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>

// The fast path and why its result is within kRelativeBound.
//
// Reduction. k = nearest integer to x * 512/ln2 (|x| <= 746, so |k| < 2^20),
// j = k mod 512, m = floor(k / 512), and
//     e^x = 2^m * 2^(j/512) * e^r,   r = x - k * ln2/512.
// ln2/512 = c1 + c2 + c3 with c1 and c2 of 32 significant bits, so k * c1
// and k * c2 are exact. r1 = x - k*c1 is exact: for k = 0 it is x; otherwise
// |x| >= 6.7e-4 > 2^-11, so x and k*c1 are multiples of 2^-63, and
// |r1| < 2^-10.5 makes r1 a double. (rh, rl) = TwoSum(r1, -k*c2) is exact;
// rl - k*c3 adds an error below 2^-104. So r = rh + rl within 2^-104,
// |r| <= ln2/1024 (1 + 2^-40) < 2^-10.52, |rl| <= 2^-52.
//
// Polynomial. p = e^r - 1 = r + r^2/2 + q, q = r^3/6 + ... + r^6/720; the
// rest of the series is below |r|^7/5040 * 1.001 < 2^-86.
//   r^2/2: rh = a + b with a its 26 leading bits, so a*a/2 is exact and the
//     rest b*(a + b/2) + rh*rl is below 2^-45 (rounding below 2^-97); rl^2 is
//     below 2^-104.
//   q is evaluated from rh alone: |q| < 2^-34.2, relative error of the
//     Horner steps and coefficients below 6 * 2^-53, so below 2^-84.6; rl's
//     part in q (rh^2 rl / 2) is below 2^-73 * 2^-52.
//   (u, u') = TwoSum(rh, a*a/2) exactly; the small terms u', rl, the rest of
//   the square and q are added to u' in four roundings of sums below 2^-33.9,
//   each below 2^-87.
// So p = u + v with an absolute error below 2^-84.6 + 2^-86 + 4 * 2^-87
// + 2^-96 < 2^-83.5, |u| < 2^-10.5, |v| < 2^-33.9.
//
// Reconstruction. T = 2^(j/512) = th + tl within 2^-106 (th in [1, 2)).
// T (1 + p) = th + th*p + tl + tl*p. With th = th1 + th2 and u = u1 + u2
// (th1 and u1 the 26 leading bits): th1*u1 is exact; (s, s') =
// TwoSum(th, th1*u1) is exact; th2*u1 is exact (27 + 26 bits); the rest
// th*(u2 + v) (below 2^-32.6, u2 + v rounded once below 2^-87.6, the product
// once below 2^-86), tl*u (below 2^-63) and tl are summed into s' in four
// roundings of sums below 2^-32.2, each below 2^-86; tl*v is dropped (below
// 2^-86). Fast2Sum gives hi + lo. Error: th * 2^-83.5 < 2^-82.5 from p, and
// below 7 * 2^-86 from the rest: in all below 2^-82 absolute, and as
// T (1 + p) > 0.999, below 2^-81.9 relative, 16 times below kRelativeBound.
//
// Rounding test. The true e^r 2^(j/512) lies within hi * 2^-77 of hi + lo.
// If hi + (lo - e) and hi + (lo + e) round to the same double (e = hi * 2^-77,
// exact; the roundings of lo -+ e are below 2^-105 hi, inside the margin),
// rounding is monotonic, so that double is the correctly rounded value. Scaled
// by 2^m it stays correctly rounded while the result is a normal double
// (m >= -1021, since T e^r >= 2^-1/1024). Below that, the result is rounded
// as a whole number of 2^-1074 with the same test. An argument whose interval
// contains a rounding boundary (about 1 in 2^23) goes to MPFR.

namespace {

using namespace exp_detail;

struct DoubleDouble {
    double hi, lo;
};

inline DoubleDouble TwoSum(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

inline DoubleDouble FastTwoSum(double a, double b)   // |a| >= |b|
{
    const double s = a + b;
    return {s, b - (s - a)};
}

inline double Leading26(double x)
{
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & kHalfMask);
}

Constants MakeTable()
{
    FreeMpfrCachesAtThreadExit();
    Constants c{};
    mpfr_t a, b, t;
    mpfr_inits2(400, a, b, t, (mpfr_ptr) nullptr);
    // ln2 / 512 in three parts of 32, 32 and 53 bits.
    mpfr_const_log2(a, MPFR_RNDN);
    mpfr_div_2ui(a, a, kTableBits, MPFR_RNDN);
    mpfr_ui_div(t, 1, a, MPFR_RNDN);
    c.inverseStep = mpfr_get_d(t, MPFR_RNDN);
    double *parts[] = {&c.step1, &c.step2, &c.step3};
    for (int n = 0; n < 3; ++n) {
        if (n == 1)
            c.step2Rounded = mpfr_get_d(a, MPFR_RNDN);
        mpfr_set_prec(b, n < 2 ? 32 : 53);
        mpfr_set(b, a, MPFR_RNDN);
        *parts[n] = mpfr_get_d(b, MPFR_RNDN);
        mpfr_sub(a, a, b, MPFR_RNDN);   // exact at 400 bits
    }
    mpfr_set_prec(b, 400);
    mpfr_const_log2(a, MPFR_RNDN);
    mpfr_div_2ui(a, a, 4, MPFR_RNDN);
    c.sixteenth1 = mpfr_get_d(a, MPFR_RNDN);
    mpfr_sub_d(a, a, c.sixteenth1, MPFR_RNDN);   // exact at 400 bits
    c.sixteenth2 = mpfr_get_d(a, MPFR_RNDN);
    for (int j = 0; j < kTableSize; ++j) {
        mpfr_set_si(t, j, MPFR_RNDN);
        mpfr_div_2ui(t, t, kTableBits, MPFR_RNDN);
        mpfr_exp2(a, t, MPFR_RNDN);
        c.high[j] = mpfr_get_d(a, MPFR_RNDN);
        mpfr_sub_d(b, a, c.high[j], MPFR_RNDN);
        c.low[j] = mpfr_get_d(b, MPFR_RNDN);
    }
    mpfr_clears(a, b, t, (mpfr_ptr) nullptr);
    return c;
}

// e^x = (hi + lo) * 2^m within kRelativeBound, for |x| <= 746.
inline DoubleDouble Approximate(const Constants &c, double x, std::int64_t *m)
{
    const double shifted = x * c.inverseStep + kRoundingShift;
    const double kd = shifted - kRoundingShift;
    const std::int64_t k = std::bit_cast<std::int64_t>(shifted) - std::bit_cast<std::int64_t>(kRoundingShift);
    *m = k >> kTableBits;   // floor: arithmetic shift
    const int j = int(k & (kTableSize - 1));

    const double r1 = x - kd * c.step1;
    const DoubleDouble r = TwoSum(r1, -(kd * c.step2));
    const double rh = r.hi;
    const double rl = r.lo - kd * c.step3;

    const double a = Leading26(rh);
    const double b = rh - a;
    const double square = a * a * 0.5;
    const double squareRest = b * (a + b * 0.5) + rh * rl;
    const double q = rh * rh * rh
        * (1.0 / 6 + rh * (1.0 / 24 + rh * (1.0 / 120 + rh * (1.0 / 720))));
    const DoubleDouble u = TwoSum(rh, square);
    const double v = u.lo + (rl + (squareRest + q));

    const double th = c.high[j];
    const double tl = c.low[j];
    const double th1 = Leading26(th);
    const double th2 = th - th1;
    const double u1 = Leading26(u.hi);
    const double rest = (u.hi - u1) + v;
    const DoubleDouble s = TwoSum(th, th1 * u1);
    const double small = tl + (th2 * u1 + (th * rest + tl * u.hi));
    return FastTwoSum(s.hi, s.lo + small);
}

double Overflow()
{
    volatile double huge = 0x1p1023;
    return huge * huge;
}

double Underflow()
{
    volatile double tiny = 0x1p-1022;
    return tiny * tiny;
}

} // namespace

namespace exp_detail {

const Constants &Table()
{
    static const Constants table = MakeTable();
    return table;
}

} // namespace exp_detail

void FreeMpfrCachesAtThreadExit()
{
    struct Release {
        ~Release() { mpfr_free_cache2(MPFR_FREE_LOCAL_CACHE); }
    };
    static thread_local Release release;
    (void)release;
}

double MpfrExp(double x)
{
    FreeMpfrCachesAtThreadExit();
    const mpfr_exp_t emin = mpfr_get_emin();
    const mpfr_exp_t emax = mpfr_get_emax();
    // The exponent range of double, subnormals included.
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    mpfr_t y, a;
    mpfr_init2(y, 53);
    mpfr_init2(a, 53);
    mpfr_set_d(a, x, MPFR_RNDN);
    const int inexact = mpfr_exp(y, a, MPFR_RNDN);
    mpfr_subnormalize(y, inexact, MPFR_RNDN);
    const double result = mpfr_get_d(y, MPFR_RNDN);
    mpfr_clear(y);
    mpfr_clear(a);
    mpfr_set_emin(emin);
    mpfr_set_emax(emax);
    return result;
}

namespace exp_detail {

// The fast path alone: false where it cannot decide the rounding (or x is
// NaN, infinite or beyond 746 in magnitude).
bool FastExp(double x, double *result)
{
    // A quiet comparison: a NaN raises no flag.
    if (!std::islessequal(std::fabs(x), 746.0))
        return false;
    // Below 2^-54, e^x is nearer to 1 than to the doubles beside it, and so is
    // 1 + x; this also keeps subnormal x from raising the underflow flag.
    if (std::fabs(x) < 0x1p-54) {
        *result = 1.0 + x;
        return true;
    }
    const Constants &c = Table();
    std::int64_t m;
    const DoubleDouble y = Approximate(c, x, &m);
    const double e = y.hi * kRelativeBound;
    if (m >= -1021) {
        const double down = y.hi + (y.lo - e);
        const double up = y.hi + (y.lo + e);
        if (down != up) [[unlikely]]
            return false;
        if (m > 1000)   // two exact steps; the second overflows where the result does
            *result = down * std::bit_cast<double>(std::uint64_t(m - 100 + 1023) << 52) * 0x1p100;
        else
            *result = down * std::bit_cast<double>(std::uint64_t(m + 1023) << 52);
        return true;
    }

    // A subnormal result, or zero: round (hi + lo) 2^(m + 1074) to a whole
    // number, which is below 2^53 (m <= -1022). The scalings are exact.
    const double scale = std::bit_cast<double>(std::uint64_t(m + 1074 + 1023) << 52);
    const double h = y.hi * scale;
    const double whole = std::nearbyint(h);
    const double fraction = (h - whole) + y.lo * scale;   // h - whole exact, |fraction| < 0.51
    const double margin = e * scale + 0x1p-50;
    double units;
    if (fraction - margin > -0.5 && fraction + margin < 0.5)
        units = whole;
    else if (fraction - margin > 0.5)
        units = whole + 1.0;
    else if (fraction + margin < -0.5)
        units = whole - 1.0;
    else
        return false;
    if (units < 0x1p52)   // below the normal range
        std::feraiseexcept(FE_UNDERFLOW | FE_INEXACT);
    *result = units * 0x1p-1074;
    return true;
}

} // namespace exp_detail

double CorrectExp(double x)
{
    double result;
    if (exp_detail::FastExp(x, &result)) [[likely]]
        return result;
    if (!std::islessequal(std::fabs(x), 746.0)) {   // NaN, infinities, far out of range
        if (x != x)
            return x + x;
        if (x == std::numeric_limits<double>::infinity())
            return x;
        if (x == -std::numeric_limits<double>::infinity())
            return 0.0;
        return x > 0.0 ? Overflow() : Underflow();
    }
    // MPFR leaves the floating-point flags alone: they are raised here.
    const double y = MpfrExp(x);
    if (std::isinf(y))
        return Overflow();
    if (y < std::numeric_limits<double>::min())
        std::feraiseexcept(FE_UNDERFLOW | FE_INEXACT);
    return y;
}
