#pragma once

// Samples of exp arguments and their check against MPFR, shared by the exp
// tests and the long run of `exp-check`.

#include "CorrectExp.h"

#include <mpfr.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

namespace expcheck {

// Where the arguments come from.
enum class Region {
    Sigmoid,     // uniform over [-38, 709.79], the arguments the sigmoid needs
    Range,       // uniform over [-746, 710], overflow and underflow included
    Bits,        // any double: random bits, NaNs and infinities included
    Small,       // random sign, exponent and significand: 2^-60 .. 2^4
    Subnormal,   // uniform over [-746, -708]: subnormal results
};

inline const char *RegionName(Region region)
{
    switch (region) {
    case Region::Sigmoid:
        return "sigmoid range [-38, 709.79]";
    case Region::Range:
        return "uniform [-746, 710]";
    case Region::Bits:
        return "random bits";
    case Region::Small:
        return "small magnitudes 2^-60 .. 2^4";
    case Region::Subnormal:
        break;
    }
    return "subnormal results [-746, -708]";
}

// A short name for test names.
inline const char *RegionKey(Region region)
{
    switch (region) {
    case Region::Sigmoid:
        return "Sigmoid";
    case Region::Range:
        return "WholeRange";
    case Region::Bits:
        return "RandomBits";
    case Region::Small:
        return "Small";
    case Region::Subnormal:
        break;
    }
    return "Subnormal";
}

inline double Draw(std::mt19937_64 &random, Region region)
{
    switch (region) {
    case Region::Sigmoid:
        return std::uniform_real_distribution<double>(-38.0, 709.79)(random);
    case Region::Range:
        return std::uniform_real_distribution<double>(-746.0, 710.0)(random);
    case Region::Bits:
        return std::bit_cast<double>(random());
    case Region::Small: {
        const std::uint64_t bits = random();
        const double significand = 1.0 + double(bits >> 12) * 0x1p-52;
        const int exponent = -60 + int((bits >> 1) % 64);
        return std::ldexp(bits & 1 ? -significand : significand, exponent);
    }
    case Region::Subnormal:
        break;
    }
    return std::uniform_real_distribution<double>(-746.0, -708.0)(random);
}

// MPFR's correctly rounded exp in the exponent range of double; keeps its
// numbers between calls, for long runs.
class Yardstick {
public:
    Yardstick() : emin_(mpfr_get_emin()), emax_(mpfr_get_emax())
    {
        mpfr_set_emin(-1073);
        mpfr_set_emax(1024);
        mpfr_init2(a_, 53);
        mpfr_init2(y_, 53);
    }
    ~Yardstick()
    {
        mpfr_clear(a_);
        mpfr_clear(y_);
        mpfr_set_emin(emin_);
        mpfr_set_emax(emax_);
    }
    Yardstick(const Yardstick &) = delete;
    Yardstick &operator=(const Yardstick &) = delete;

    double Exp(double x)
    {
        mpfr_set_d(a_, x, MPFR_RNDN);
        const int inexact = mpfr_exp(y_, a_, MPFR_RNDN);
        mpfr_subnormalize(y_, inexact, MPFR_RNDN);
        return mpfr_get_d(y_, MPFR_RNDN);
    }

private:
    mpfr_exp_t emin_, emax_;
    mpfr_t a_, y_;
};

// Same double, or both NaN.
inline bool Same(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (a != a && b != b);
}

struct Tally {
    std::uint64_t checked = 0;
    std::uint64_t mismatched = 0;
    double firstMismatch = 0.0;
};

// Checks count arguments of one region against MPFR.
inline void Check(Region region, std::uint64_t seed, std::uint64_t count, Tally &tally, Yardstick &yardstick)
{
    std::mt19937_64 random(seed);
    for (std::uint64_t n = 0; n < count; ++n) {
        const double x = Draw(random, region);
        if (!Same(CorrectExp(x), yardstick.Exp(x)) && tally.mismatched++ == 0)
            tally.firstMismatch = x;
    }
    tally.checked += count;
}

// The double nearest to ln(midpoint), midpoint = (a + b) / 2 for two
// neighbouring doubles a < b: e^x then lies within about |x| 2^-53 (relative)
// of the midpoint, the hardest kind of argument to round where |x| is small.
inline double LogOfMidpoint(double a, double b)
{
    mpfr_t m, l;
    mpfr_init2(m, 200);
    mpfr_init2(l, 53);
    mpfr_set_d(m, a, MPFR_RNDN);
    mpfr_add_d(m, m, b, MPFR_RNDN);   // exact at 200 bits
    mpfr_div_2ui(m, m, 1, MPFR_RNDN);
    mpfr_log(l, m, MPFR_RNDN);
    const double x = mpfr_get_d(l, MPFR_RNDN);
    mpfr_clear(m);
    mpfr_clear(l);
    return x;
}

} // namespace expcheck
