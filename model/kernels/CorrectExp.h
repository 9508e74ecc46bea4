#pragma once

// e^x correctly rounded: the double nearest to the true value (ties to even,
// which e^x never meets for a double x other than 0), so the result does not
// depend on the machine, the C library or the vector path.
//
// IEEE behaviour: exp(+-0) = 1 exactly; exp(+inf) = +inf and exp(-inf) = +0
// without a flag; a quiet NaN comes back as a NaN without a flag; results
// that overflow give +inf with the overflow flag, results below the normal
// range are rounded once to the subnormal (or zero) they are nearest to, with
// the underflow flag when that is inexact.
//
// A fast path computes e^x in double-double arithmetic with a proven error
// bound and checks whether that bound decides the rounding; the rare
// arguments it cannot decide are computed exactly with MPFR.

#include <cstdint>

double CorrectExp(double x);

// The same function with MPFR alone: the slow path, and the yardstick of the
// tests.
double MpfrExp(double x);

// MPFR keeps the constants it computes (log 2 and others) in caches of the
// calling thread, freed only on request: a thread that ends without asking
// leaks them. Called before any MPFR use, this frees the calling thread's
// caches when it ends.
void FreeMpfrCachesAtThreadExit();

// What the fast path of the vector kernels needs: the reduction constants
// and the table of 2^(j/512) as double-double, j = 0 .. 511.
namespace exp_detail {

constexpr int kTableBits = 9;
constexpr int kTableSize = 1 << kTableBits;

struct Constants {
    double inverseStep;            // 512 / ln 2, rounded
    double step1, step2, step3;    // ln 2 / 512 = step1 + step2 + step3; step1 and step2 of 32 bits
    double step2Rounded;           // ln 2 / 512 - step1, rounded to 53 bits
    double sixteenth1, sixteenth2; // ln 2 / 16 rounded to 53 bits, and the rest rounded
    double high[kTableSize];       // 2^(j/512) rounded
    double low[kTableSize];        // 2^(j/512) - high[j], rounded
};

const Constants &Table();

// Bound on the relative error of the fast path's double-double result,
// a power of two with a wide margin over the proven bound (see the proof in
// CorrectExp.cpp).
constexpr double kRelativeBound = 0x1p-77;

// 1.5 * 2^52: adding it rounds a double of magnitude below 2^51 to an
// integer, which then sits in the low bits of the sum.
constexpr double kRoundingShift = 0x1.8p52;

// Keeps the 26 leading bits of a double's significand (implicit bit
// included): the product of two such doubles is exact.
constexpr std::uint64_t kHalfMask = ~std::uint64_t(0x7FFFFFF);

// Bound on the relative error of the vector kernels' first, short stage
// (proof in EngineSigmoid.cpp); lanes it cannot round take the double-double
// stage.
constexpr double kShortBound = 0x1p-59;

// The argument range in which the fast path's result is a normal double:
// the vector kernels handle it alone.
constexpr double kFastLow = -708.0;
constexpr double kFastHigh = 709.0;

// The fast path alone: false where it cannot decide the rounding (or x is
// NaN, infinite or beyond 746 in magnitude); then only MPFR can.
bool FastExp(double x, double *result);

} // namespace exp_detail
