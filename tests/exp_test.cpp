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
    for (double x : expcheck::kSearched)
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
