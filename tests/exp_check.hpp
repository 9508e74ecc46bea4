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

// Arguments of the sigmoid's range and of small magnitude that the fast
// path could not round: all 97 that `exp-check --hard 1000000000 --seed 7`
// found.
inline constexpr double kSearched[] = {
    0x1.1420ff5647384p+9, 0x1.c86157361a309p+8, 0x1.28cc0eea7c2dap+8,
    0x1.926ff807c187ap+7, 0x1.532681e6eb5f3p+7, 0x1.89844f92c78dap+5,
    0x1.0ef59528f999fp+9, 0x1.ba361cdac13f4p+6, 0x1.e5f5211f3c258p+8,
    0x1.4a8f09692fb6ap+9, 0x1.123821ab7f81cp+9, 0x1.5e8915d692f76p+9,
    0x1.456c554f513ffp+7, 0x1.0ae45ddce2011p+9, 0x1.d599f7d959772p+8,
    0x1.01d1d0b3e343ep+9, 0x1.fd7c245059ddcp+7, 0x1.e2219e1643452p+7,
    0x1.958b54e78356cp+8, 0x1.7f6b5a8f4872cp+8, 0x1.1ebd934a6269bp+9,
    0x1.50f9902f159bfp+9, 0x1.f3dc75cac6622p+8, 0x1.95f42db1c03dcp+6,
    0x1.30ec7818305ffp+9, 0x1.24a8296782286p+9, 0x1.706e51053c3c5p+8,
    0x1.83d7ea5cb4c4bp+7, 0x1.078a98a14f7b9p+9, 0x1.7f0d1218acde2p+8,
    0x1.b4af09beb17e4p+8, 0x1.007d4fe8602eap+7, 0x1.2728f8e46dbeep+9,
    0x1.2421312bd64b2p+8, 0x1.4471ecb39117p+9, 0x1.6e15747db87f8p+8,
    0x1.7e0732026e656p+7, 0x1.379691e55544fp+9, 0x1.3b8b79bceacc6p+9,
    0x1.adb2b2e81254p+7, 0x1.ed7a327ba8688p+6, 0x1.63749493394cbp+8,
    0x1.0de0076bce899p+7, 0x1.2e262b347c0edp+9, 0x1.8dbbd615df95p+3,
    0x1.f03ffba4aab96p+7, 0x1.58c31484e1673p+9, 0x1.31ae4cfa4e85ep+8,
    -0x1.a75d64530f5dcp+2, 0x1.f0217476a7d66p+8, 0x1.a9fad33bfb8f9p+7,
    -0x1.3ebab4417a688p+2, 0x1.2c3d6b00bed45p-19, -0x1.9c4d4193df6d1p-15,
    -0x1.677ed8007e256p-33, 0x1.19e9fd4518f4bp-22, -0x1.800000f3cfe75p-53,
    -0x1.a8dc2dd846852p-25, 0x1.11296fa31a57dp-21, -0x1.fffffdc20276ep-55,
    0x1.b000000cb79d4p-49, -0x1.b4115c3f6590ep-24, -0x1.159b600012d46p-35,
    -0x1.e04b2ae83b088p-19, -0x1.813089787260ep-26, -0x1.88000006a0352p-49,
    0x1.fbfffffda3f98p-47, -0x1.6fefc2521a29ep-26, -0x1.6ec060dbf3609p-8,
    0x1.8f4eac8750a6p-11, -0x1.f6f5691a13b07p-24, 0x1.8145635b78f4p+2,
    -0x1.418000005e888p-45, -0x1.beffffff82929p-46, -0x1.fdbd81c5bec85p-25,
    -0x1.169858504a13dp-13, -0x1.547753871334p-29, 0x1.76f54508e9ebfp+3,
    -0x1.b3617827c5ee7p-15, 0x1.4cf701a4eee64p-27, -0x1.5a21dc02ca173p-4,
    0x1.23c550dfa1fe5p-6, -0x1.9277b8009e336p-33, -0x1.f770fbcdef382p-13,
    -0x1.dd577906f41fep-30, -0x1.61ffffff8228bp-47, -0x1.4cb1afc60bab8p-26,
    -0x1.900000001afa9p-50, -0x1.ec60000008827p-43, -0x1.66400000758a7p-44,
    -0x1.8be40fe998914p-1, -0x1.3bf219a5760f2p-4, -0x1.9767228a21637p-29,
    0x1.0000008f74c8dp-53, 0x1.e7d07fffe3591p-36, -0x1.40435d1744041p-13,
    0x1.7736b8f7683b4p-29,
};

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
