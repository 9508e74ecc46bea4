// The order-free detector sums with a factor on every spot, against a
// literal reference: each spot's power formed as a rounded product, the
// products of a detector added one by one in MPFR at a precision that holds
// any sum of doubles exactly, then rounded to a double once.

#include "ExactSum.h"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <bit>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Plane = std::vector<double>;

// A plane of powers and the two factor tables, laid out as the chip's
// input stage keeps them (ExactSum.h).
struct Weighted {
    int rows = 0, cols = 0;
    Plane powers;
    Plane columnWeights;   // rows x rows x cols
    Plane rowWeights;      // rows x cols x cols

    double ColumnWeight(int i, int k, int j) const
    {
        return columnWeights[(std::size_t(i) * rows + k) * cols + j];
    }
    double RowWeight(int i, int k, int j) const { return rowWeights[(std::size_t(i) * cols + k) * cols + j]; }
    double Power(int i, int j) const { return powers[std::size_t(i) * cols + j]; }
    WeightBounds Bounds() const
    {
        Plane all = columnWeights;
        all.insert(all.end(), rowWeights.begin(), rowWeights.end());
        return WeightBoundsOf(all.data(), all.size());
    }
};

Plane ReferenceSums(const Weighted &w)
{
    Plane sums(w.powers.size());
    mpfr_t sum;
    mpfr_init2(sum, 2200);   // 2^1024 down to 2^-1074 and 2^16 partners of headroom
    for (int i = 0; i < w.rows; ++i)
        for (int j = 0; j < w.cols; ++j) {
            mpfr_set_zero(sum, 1);
            for (int k = 0; k < w.rows; ++k)
                if (k != i)
                    mpfr_add_d(sum, sum, w.Power(k, j) * w.ColumnWeight(i, k, j), MPFR_RNDN);
            for (int k = 0; k < w.cols; ++k)
                if (k != j)
                    mpfr_add_d(sum, sum, w.Power(i, k) * w.RowWeight(i, k, j), MPFR_RNDN);
            sums[std::size_t(i) * w.cols + j] = mpfr_get_d(sum, MPFR_RNDN);
        }
    mpfr_clear(sum);
    return sums;
}

// The flags the sums must raise, and no others that the stages watch: those
// of the products, FE_INVALID where +inf and -inf products meet at one
// detector, FE_OVERFLOW where a finite exact sum rounds to an infinity.
int ExpectedFlags(const Weighted &w, const Plane &reference)
{
    constexpr int kWatched = FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO;
    std::feclearexcept(FE_ALL_EXCEPT);
    int flags = 0;
    for (int i = 0; i < w.rows; ++i)
        for (int j = 0; j < w.cols; ++j) {
            bool plus = false, minus = false, nan = false;
            auto take = [&](double product) {
                plus |= product == std::numeric_limits<double>::infinity();
                minus |= product == -std::numeric_limits<double>::infinity();
                nan |= std::isnan(product);
            };
            for (int k = 0; k < w.rows; ++k)
                if (k != i)
                    take(w.Power(k, j) * w.ColumnWeight(i, k, j));
            for (int k = 0; k < w.cols; ++k)
                if (k != j)
                    take(w.Power(i, k) * w.RowWeight(i, k, j));
            if (plus && minus && !nan)
                flags |= FE_INVALID;
            if (!plus && !minus && !nan && std::isinf(reference[std::size_t(i) * w.cols + j]))
                flags |= FE_OVERFLOW;
        }
    return (flags | std::fetestexcept(kWatched)) & kWatched;
}

std::uint64_t Bits(double x)
{
    return std::bit_cast<std::uint64_t>(x);
}

// "" when every sum has the reference's bits (a NaN must be the one quiet
// NaN); otherwise the first difference.
std::string Difference(const Plane &sums, const Plane &reference, int cols)
{
    for (std::size_t n = 0; n < sums.size(); ++n) {
        const bool same = std::isnan(reference[n])
            ? Bits(sums[n]) == Bits(std::numeric_limits<double>::quiet_NaN())
            : Bits(sums[n]) == Bits(reference[n]);
        if (!same) {
            char text[160];
            std::snprintf(text, sizeof text, "detector (%d, %d): %a, reference %a", int(n / cols), int(n % cols),
                          sums[n], reference[n]);
            return text;
        }
    }
    return "";
}

std::vector<SimdPath> Paths()
{
    std::vector<SimdPath> paths;
    for (SimdPath path : kAllSimdPaths)
        if (SimdPathSupported(path))
            paths.push_back(path);
    return paths;
}

using Generator = std::function<double(std::mt19937_64 &)>;

// A double with a random 53-bit significand, its exponent drawn from
// low..high, negative with the given odds (0 never, 2 half the time).
double AnyDouble(std::mt19937_64 &random, int low, int high, int negativeOdds = 2)
{
    const double significand = 1.0 + double(random() >> 12) * 0x1p-52;
    const int exponent = std::uniform_int_distribution<int>(low, high)(random);
    const double x = std::ldexp(significand, exponent);
    return negativeOdds != 0 && random() % std::uint64_t(negativeOdds) == 0 ? -x : x;
}

double Uniform(std::mt19937_64 &random, double low, double high)
{
    return std::uniform_real_distribution<double>(low, high)(random);
}

struct WeightedCase {
    const char *name;
    int rows, cols;
    Generator power, weight;
    std::optional<ExactSumMethod> method;   // where the plane is bound to one
};

std::ostream &operator<<(std::ostream &out, const WeightedCase &c)
{
    return out << c.name << " " << c.rows << "x" << c.cols;
}

Weighted Make(const WeightedCase &c, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    Weighted w;
    w.rows = c.rows;
    w.cols = c.cols;
    w.powers.resize(std::size_t(c.rows) * c.cols);
    for (double &x : w.powers)
        x = c.power(random);
    w.columnWeights.resize(std::size_t(c.rows) * c.rows * c.cols);
    for (double &x : w.columnWeights)
        x = c.weight(random);
    w.rowWeights.resize(std::size_t(c.rows) * c.cols * c.cols);
    for (double &x : w.rowWeights)
        x = c.weight(random);
    return w;
}

constexpr auto kExpansions = ExactSumMethod::Expansions;
constexpr auto kAccumulator = ExactSumMethod::Accumulator;

const Generator kSpotPowers = [](std::mt19937_64 &r) { return Uniform(r, 1e-6, 1e-4); };
const Generator kSigned = [](std::mt19937_64 &r) { return Uniform(r, -1e-4, 1e-4); };
// Spot efficiencies as the chip draws them: near 1, or spread wide.
const Generator kEfficiencies = [](std::mt19937_64 &r) { return Uniform(r, 0.7, 1.3); };
const Generator kWideEfficiencies = [](std::mt19937_64 &r) { return AnyDouble(r, -30, 3, 0); };
const Generator kHugeAndTiny = [](std::mt19937_64 &r) {
    return (r() & 1) ? AnyDouble(r, 900, 1000) : AnyDouble(r, -1074, -900);
};
// Products in the subnormal range.
const Generator kTinyPowers = [](std::mt19937_64 &r) { return AnyDouble(r, -1010, -1000); };
const Generator kSmallWeights = [](std::mt19937_64 &r) { return AnyDouble(r, -60, -40, 0); };
// Products beyond the largest double: inf, and inf - inf where signs meet.
const Generator kGiants = [](std::mt19937_64 &r) { return AnyDouble(r, 1010, 1023); };
const Generator kLargeWeights = [](std::mt19937_64 &r) { return AnyDouble(r, 0, 20, 0); };
// Few distinct values: many exact cancellations to zero.
const Generator kCancelling = [](std::mt19937_64 &r) {
    static const double values[] = {0.0, -0.0, 0.75, -0.75, 1e-5, -1e-5, 3.0, -3.0};
    return values[r() % 8];
};
const Generator kPowersOfTwo = [](std::mt19937_64 &r) { return std::ldexp(1.0, int(r() % 3) - 1); };

class WeightedSums : public ::testing::TestWithParam<WeightedCase> {};

// Every path and the accumulator give the reference's bits; where the
// exact sum leaves the doubles, the flags are those of the products and of
// the exact sum (ExactSum.h), and the same on every path.
TEST_P(WeightedSums, EqualTheCorrectlyRoundedExactSumsOfTheProducts)
{
    const WeightedCase &c = GetParam();
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Weighted w = Make(c, seed);
        const Plane reference = ReferenceSums(w);
        const int expectedFlags = ExpectedFlags(w, reference);

        for (SimdPath path : Paths()) {
            SCOPED_TRACE(SimdPathName(path));
            Plane sums(w.powers.size());
            std::feclearexcept(FE_ALL_EXCEPT);
            const ExactSumMethod method = ExactWeightedCrossSums(w.powers.data(), w.rows, w.cols,
                                                                 w.columnWeights.data(), w.rowWeights.data(),
                                                                 w.Bounds(), sums.data(), path);
            const int flags = std::fetestexcept(FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO);
            if (c.method) {
                EXPECT_EQ(method, *c.method);
            }
            EXPECT_EQ(Difference(sums, reference, w.cols), "");
            EXPECT_EQ(flags, expectedFlags);
        }
        Plane byAccumulator(w.powers.size());
        ExactWeightedCrossSumsByAccumulator(w.powers.data(), w.rows, w.cols, w.columnWeights.data(),
                                            w.rowWeights.data(), byAccumulator.data());
        EXPECT_EQ(Difference(byAccumulator, reference, w.cols), "") << "accumulator";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Planes, WeightedSums,
    ::testing::Values(WeightedCase{"spot powers", 1, 1, kSpotPowers, kEfficiencies, kExpansions},
                      WeightedCase{"spot powers", 2, 2, kSpotPowers, kEfficiencies, kExpansions},
                      WeightedCase{"spot powers", 1, 9, kSpotPowers, kEfficiencies, kExpansions},
                      WeightedCase{"spot powers", 9, 1, kSpotPowers, kEfficiencies, kExpansions},
                      WeightedCase{"spot powers", 7, 13, kSpotPowers, kEfficiencies, kExpansions},
                      WeightedCase{"spot powers", 60, 60, kSpotPowers, kEfficiencies, kExpansions},
                      WeightedCase{"spot powers", 2, 300, kSpotPowers, kEfficiencies, kExpansions},
                      WeightedCase{"wide efficiencies", 17, 9, kSpotPowers, kWideEfficiencies, kExpansions},
                      WeightedCase{"signed", 13, 8, kSigned, kEfficiencies, kExpansions},
                      WeightedCase{"cancelling", 12, 10, kCancelling, kPowersOfTwo, kExpansions},
                      WeightedCase{"huge and tiny", 11, 6, kHugeAndTiny, kEfficiencies, kAccumulator},
                      WeightedCase{"subnormal products", 10, 10, kTinyPowers, kSmallWeights, kExpansions},
                      WeightedCase{"products past the largest double", 5, 6, kGiants, kLargeWeights,
                                   kAccumulator},
                      WeightedCase{"near overflow", 4, 4, kGiants, kEfficiencies, kAccumulator}),
    [](const ::testing::TestParamInfo<WeightedCase> &info) {
        std::string name = std::string(info.param.name) + "_" + std::to_string(info.param.rows) + "x"
            + std::to_string(info.param.cols);
        for (char &ch : name)
            if (ch == ' ')
                ch = '_';
        return name;
    });

// Exact halfway cases: integer powers and factors 1/2 and 1 (exact
// products) whose detector sums are odd integers in [2^53, 2^54), where
// doubles are 2 apart; the integer sums are known exactly, so the test
// knows which detectors are ties and that both ways occur.
TEST(WeightedSums, HalfwaySumsRoundToEvenBothWays)
{
    for (auto [rows, cols] : {std::pair{2, 3}, std::pair{9, 9}, std::pair{4, 30}}) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
        const std::int64_t partners = rows + cols - 2;
        // Sums of K products of low / 2 .. high: many in 2^53 .. 2^54 - 1.
        const std::int64_t low = ((std::int64_t(1) << 53) + partners - 1) / partners / 2 * 2;
        const std::int64_t high = ((std::int64_t(1) << 54) - 1) / partners / 2 * 2;
        std::mt19937_64 random(std::uint64_t(rows) * 100 + std::uint64_t(cols));
        std::uniform_int_distribution<std::int64_t> draw(low / 2, high / 2);
        int up = 0, down = 0;
        for (int plane = 0; plane < std::max(1, 600 / (rows * cols)); ++plane) {
            Weighted w;
            w.rows = rows;
            w.cols = cols;
            w.powers.resize(std::size_t(rows) * cols);
            // Even powers and factors 1/2 and 1: integer products of either
            // parity, each below 2^54 / partners.
            for (double &x : w.powers)
                x = double(2 * draw(random));
            auto factor = [&] { return (random() & 3) == 0 ? 0.5 : 1.0; };
            w.columnWeights.resize(std::size_t(rows) * rows * cols);
            for (double &x : w.columnWeights)
                x = factor();
            w.rowWeights.resize(std::size_t(rows) * cols * cols);
            for (double &x : w.rowWeights)
                x = factor();
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) {
                    __int128 sum = 0;
                    for (int k = 0; k < rows; ++k)
                        if (k != i)
                            sum += __int128(w.Power(k, j) * w.ColumnWeight(i, k, j));
                    for (int k = 0; k < cols; ++k)
                        if (k != j)
                            sum += __int128(w.Power(i, k) * w.RowWeight(i, k, j));
                    if (sum >= (__int128(1) << 53) && sum < (__int128(1) << 54) && sum % 2 != 0)
                        (sum % 4 == 1 ? down : up) += 1;
                }
            const Plane reference = ReferenceSums(w);
            for (SimdPath path : Paths()) {
                Plane sums(w.powers.size());
                EXPECT_EQ(ExactWeightedCrossSums(w.powers.data(), rows, cols, w.columnWeights.data(),
                                                 w.rowWeights.data(), w.Bounds(), sums.data(), path),
                          kExpansions);
                EXPECT_EQ(Difference(sums, reference, cols), "") << SimdPathName(path);
            }
            Plane byAccumulator(w.powers.size());
            ExactWeightedCrossSumsByAccumulator(w.powers.data(), rows, cols, w.columnWeights.data(),
                                                w.rowWeights.data(), byAccumulator.data());
            EXPECT_EQ(Difference(byAccumulator, reference, cols), "") << "accumulator";
        }
        EXPECT_GT(up, 0);
        EXPECT_GT(down, 0);
    }
}

// Infinite and NaN powers: a NaN product makes the sum NaN, +inf and -inf
// products together make it NaN with FE_INVALID, an infinite power times a
// zero factor is a NaN product (FE_INVALID from the product itself); the
// own power never enters.
TEST(WeightedSums, SpecialValuesFollowTheExtendedReals)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Special {
        const char *name;
        Plane powers;   // 2 x 2
        double zeroFactor;   // the factor of spot (0, 0) -> (1, 0)
        bool invalid;
    };
    const Special cases[] = {
        {"own infinity unseen", {inf, 1.0, 2.0, 3.0}, 1.0, false},
        {"NaN partner", {nan, 1.0, 2.0, 3.0}, 1.0, false},
        {"infinities meet", {inf, 1.0, 2.0, -inf}, 1.0, true},
        {"infinity times zero", {inf, 1.0, 2.0, 3.0}, 0.0, true},
    };
    for (const Special &c : cases) {
        Weighted w;
        w.rows = w.cols = 2;
        w.powers = c.powers;
        w.columnWeights.assign(8, 1.0);
        w.rowWeights.assign(8, 1.0);
        w.columnWeights[(std::size_t(1) * 2 + 0) * 2 + 0] = c.zeroFactor;
        std::feclearexcept(FE_ALL_EXCEPT);
        const Plane reference = ReferenceSums(w);
        for (SimdPath path : Paths()) {
            Plane sums(4);
            std::feclearexcept(FE_ALL_EXCEPT);
            EXPECT_EQ(ExactWeightedCrossSums(w.powers.data(), 2, 2, w.columnWeights.data(), w.rowWeights.data(),
                                             w.Bounds(), sums.data(), path),
                      kAccumulator)
                << c.name;
            EXPECT_EQ(std::fetestexcept(FE_INVALID) != 0, c.invalid) << c.name;
            EXPECT_EQ(std::fetestexcept(FE_OVERFLOW), 0) << c.name;
            EXPECT_EQ(Difference(sums, reference, 2), "") << c.name;
        }
    }
}

} // namespace
