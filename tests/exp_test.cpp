#include "CorrectExp.h"
#include "exp_check.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace {

using expcheck::Same;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kWatched = FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID | FE_DIVBYZERO;

// exp(x) and the flags it raised among kWatched.
std::pair<double, int> ExpWithFlags(double x)
{
    std::feclearexcept(FE_ALL_EXCEPT);
    const double y = CorrectExp(x);
    return {y, std::fetestexcept(kWatched)};
}

// The doubles in order as integers: neighbours differ by 1 (positive
// doubles and +0 only).
double Up(double x, int steps)
{
    return std::bit_cast<double>(std::bit_cast<std::int64_t>(x) + steps);
}

// The first double x in [low, high] (both >= 0, or both <= 0 negated
// through sign) at which holds(x) turns true, holds false at low and true at
// high; found with MPFR's exp.
double Boundary(double low, double high, const std::function<bool(double)> &holds)
{
    const bool negative = std::signbit(low);
    auto key = [&](double x) { return std::bit_cast<std::int64_t>(negative ? -x : x); };
    auto value = [&](std::int64_t k) { return negative ? -std::bit_cast<double>(k) : std::bit_cast<double>(k); };
    std::int64_t a = key(low), b = key(high);
    const bool up = a < b;
    // Invariant: holds(value(a)) false, holds(value(b)) true.
    while ((up ? b - a : a - b) > 1) {
        const std::int64_t mid = a + (b - a) / 2;
        (holds(value(mid)) ? b : a) = mid;
    }
    return value(b);
}

TEST(CorrectExp, SpecialValuesAndTheirFlags)
{
    struct Case {
        const char *name;
        double x;
        double expected;   // NaN: MPFR's value
        int flags;         // among overflow, underflow, invalid, division by zero
    } cases[] = {
        {"+0", 0.0, 1.0, 0},
        {"-0", -0.0, 1.0, 0},
        {"+inf", kInf, kInf, 0},
        {"-inf", -kInf, 0.0, 0},
        {"1", 1.0, kNaN, 0},
        {"-1", -1.0, kNaN, 0},
        {"smallest subnormal", 0x1p-1074, 1.0, 0},
        {"minus smallest subnormal", -0x1p-1074, 1.0, 0},
        {"largest double", std::numeric_limits<double>::max(), kInf, FE_OVERFLOW},
        {"minus largest double", -std::numeric_limits<double>::max(), 0.0, FE_UNDERFLOW},
        {"1000", 1000.0, kInf, FE_OVERFLOW},
        {"-1000", -1000.0, 0.0, FE_UNDERFLOW},
        {"710", 710.0, kInf, FE_OVERFLOW},
        {"709", 709.0, kNaN, 0},
        {"-745.5: below half the smallest subnormal", -745.5, 0.0, FE_UNDERFLOW},
        {"-740: subnormal", -740.0, kNaN, FE_UNDERFLOW},
        {"-708: normal", -708.0, kNaN, 0},
    };
    expcheck::Yardstick yardstick;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto [y, flags] = ExpWithFlags(c.x);
        const double expected = std::isnan(c.expected) ? yardstick.Exp(c.x) : c.expected;
        EXPECT_TRUE(Same(y, expected)) << std::hexfloat << y << " vs " << expected;
        EXPECT_TRUE(Same(y, yardstick.Exp(c.x))) << std::hexfloat << y;
        EXPECT_EQ(flags, c.flags);
    }
    for (double nan : {kNaN, -kNaN}) {
        const auto [y, flags] = ExpWithFlags(nan);
        EXPECT_TRUE(std::isnan(y));
        EXPECT_EQ(flags, 0);
    }
}

// Around the last argument with a finite result, the first with a result
// above 0 and the first with a normal result (each found with MPFR): every
// double within 64 steps gives MPFR's value, and the flags say overflow
// exactly where the result is infinite and underflow where it is below the
// normal range.
TEST(CorrectExp, OverflowAndUnderflowThresholds)
{
    expcheck::Yardstick yardstick;
    const double overflow = Boundary(709.0, 710.0, [&](double x) { return std::isinf(yardstick.Exp(x)); });
    const double zero = Boundary(-746.0, -745.0, [&](double x) { return yardstick.Exp(x) > 0.0; });
    const double normal = Boundary(-709.0, -708.0, [&](double x) {
        return yardstick.Exp(x) >= std::numeric_limits<double>::min();
    });
    EXPECT_NEAR(overflow, 709.78, 0.01);
    EXPECT_NEAR(zero, -745.13, 0.01);
    EXPECT_NEAR(normal, -708.40, 0.01);
    for (double threshold : {overflow, zero, normal}) {
        for (int step = -64; step <= 64; ++step) {
            // Up() walks away from 0; the negative thresholds move the other way.
            const double x = threshold > 0 ? Up(threshold, step) : -Up(-threshold, -step);
            SCOPED_TRACE(testing::Message() << std::hexfloat << x);
            const auto [y, flags] = ExpWithFlags(x);
            const double expected = yardstick.Exp(x);
            ASSERT_TRUE(Same(y, expected)) << std::hexfloat << y << " vs " << expected;
            EXPECT_EQ((flags & FE_OVERFLOW) != 0, std::isinf(y));
            EXPECT_EQ((flags & FE_UNDERFLOW) != 0, y < std::numeric_limits<double>::min());
            EXPECT_EQ(flags & (FE_INVALID | FE_DIVBYZERO), 0);
        }
        EXPECT_TRUE(threshold > 0 ? std::isinf(CorrectExp(threshold)) : CorrectExp(threshold) > 0.0);
    }
}

// Arguments of the sigmoid's range and of small magnitude that the fast
// path could not round: all 97 that `exp-check --hard 1000000000 --seed 7`
// found.
constexpr double kSearched[] = {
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

// Arguments whose e^x lies extremely near the midpoint of two doubles: the
// logarithms of midpoints near 1 (e^x within about |x| 2^-53 of the
// midpoint) and arguments the fast path could not round in a search of 10^9
// (`exp-check --hard`). The fast path must send most of them to MPFR; all
// must come out as MPFR's value.
TEST(CorrectExp, HardestToRound)
{
    std::vector<double> arguments;
    for (int i = 0; i < 3000; ++i) {
        const double above = 1.0 + i * 0x1p-52;
        arguments.push_back(expcheck::LogOfMidpoint(above, std::nextafter(above, 2.0)));
        const double below = 1.0 - (i + 1) * 0x1p-53;
        arguments.push_back(expcheck::LogOfMidpoint(below, std::nextafter(below, 2.0)));
        const double far = std::ldexp(1.0 + i * 0x1p-20, -30 + i % 25);
        arguments.push_back(expcheck::LogOfMidpoint(far, std::nextafter(far, 2.0 * far)));
    }
    for (double x : kSearched)
        arguments.push_back(x);

    expcheck::Yardstick yardstick;
    int slow = 0;
    for (double x : arguments) {
        double fast;
        slow += !exp_detail::FastExp(x, &fast);
        ASSERT_TRUE(Same(CorrectExp(x), yardstick.Exp(x))) << std::hexfloat << x;
    }
    EXPECT_GT(slow, int(arguments.size()) / 2) << "the constructed arguments are not hard";
}

// Ten million arguments in all, against MPFR.
struct SampleCase {
    expcheck::Region region;
    std::uint64_t count;
};

class CorrectExpSample : public testing::TestWithParam<SampleCase> {};

TEST_P(CorrectExpSample, EqualsMpfr)
{
    expcheck::Yardstick yardstick;
    expcheck::Tally tally;
    expcheck::Check(GetParam().region, 42 + std::uint64_t(GetParam().region), GetParam().count, tally, yardstick);
    EXPECT_EQ(tally.mismatched, 0u) << "first at " << std::hexfloat << tally.firstMismatch;
}

INSTANTIATE_TEST_SUITE_P(Regions, CorrectExpSample,
                         testing::Values(SampleCase{expcheck::Region::Sigmoid, 5000000},
                                         SampleCase{expcheck::Region::Range, 2000000},
                                         SampleCase{expcheck::Region::Small, 1500000},
                                         SampleCase{expcheck::Region::Subnormal, 1000000},
                                         SampleCase{expcheck::Region::Bits, 500000}),
                         [](const testing::TestParamInfo<SampleCase> &info) {
                             return std::string(expcheck::RegionKey(info.param.region));
                         });

} // namespace
