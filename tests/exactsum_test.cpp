// The order-free detector sums against a literal reference: every
// detector's partners added one by one in MPFR at a precision that holds
// any sum of doubles exactly, then rounded to a double once.

#include "ExactSum.h"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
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

// 2^1024 down to 2^-1074 and 2^16 partners of headroom: 2114 bits.
constexpr mpfr_prec_t kExactBits = 2200;

Plane ReferenceSums(const Plane &spots, int rows, int cols)
{
    Plane sums(spots.size());
    mpfr_t sum;
    mpfr_init2(sum, kExactBits);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            mpfr_set_zero(sum, 1);
            for (int k = 0; k < rows; ++k)
                if (k != i)
                    mpfr_add_d(sum, sum, spots[std::size_t(k) * cols + j], MPFR_RNDN);
            for (int l = 0; l < cols; ++l)
                if (l != j)
                    mpfr_add_d(sum, sum, spots[std::size_t(i) * cols + l], MPFR_RNDN);
            sums[std::size_t(i) * cols + j] = mpfr_get_d(sum, MPFR_RNDN);
        }
    mpfr_clear(sum);
    return sums;
}

std::uint64_t Bits(double x)
{
    return std::bit_cast<std::uint64_t>(x);
}

// "" when every sum has the reference's bits (any NaN must be the one
// quiet NaN); otherwise the first difference.
std::string Difference(const Plane &spots, const Plane &sums, const Plane &reference, int cols)
{
    for (std::size_t n = 0; n < sums.size(); ++n) {
        const bool same = std::isnan(reference[n])
            ? Bits(sums[n]) == Bits(std::numeric_limits<double>::quiet_NaN())
            : Bits(sums[n]) == Bits(reference[n]);
        if (!same) {
            char text[200];
            std::snprintf(text, sizeof text, "detector (%d, %d): %a, reference %a, own spot %a", int(n / cols),
                          int(n % cols), sums[n], reference[n], spots[n]);
            return text;
        }
    }
    return "";
}

// The sums with the column sums in two pieces of rows (as two threads form
// them), split after row 1, in the middle and before the last row: the
// same answer as to whether the plane needs the accumulator, and where it
// does not, the reference's sums. "" when all agree.
std::string PiecesDifference(const Plane &spots, int rows, int cols, const Plane &reference, ExactSumMethod method)
{
    for (int split : {1, rows / 2, rows - 1}) {
        if (split < 1 || split >= rows)
            continue;
        ExactColumnPieces pieces;
        pieces.Piece(1, spots.data(), split, rows, cols);   // either piece may come first
        pieces.Piece(0, spots.data(), 0, split, cols);
        const bool exact = pieces.Exact(rows, cols);
        if (exact != (method == ExactSumMethod::Expansions))
            return "split after row " + std::to_string(split) + ": exact " + std::to_string(exact);
        if (!exact)
            continue;
        Plane sums(spots.size(), -1.0);
        pieces.Rows(1, spots.data(), cols, sums.data(), split, rows);
        pieces.Rows(0, spots.data(), cols, sums.data(), 0, split);
        const std::string difference = Difference(spots, sums, reference, cols);
        if (!difference.empty())
            return "split after row " + std::to_string(split) + ": " + difference;
    }
    return "";
}

using Generator = std::function<double(std::mt19937_64 &)>;

double Uniform(std::mt19937_64 &random, double low, double high)
{
    return std::uniform_real_distribution<double>(low, high)(random);
}

// A double with a random 53-bit significand and sign, its exponent drawn
// from low..high.
double AnyDouble(std::mt19937_64 &random, int low, int high)
{
    const double significand = 1.0 + double(random() >> 12) * 0x1p-52;
    const int exponent = std::uniform_int_distribution<int>(low, high)(random);
    const double x = std::ldexp(significand, exponent);
    return (random() & 1) ? -x : x;
}

double Subnormal(std::mt19937_64 &random)
{
    const std::uint64_t bits = (random() & 0xfffffffffffffu) | (random() & (std::uint64_t(1) << 63));
    return std::bit_cast<double>(bits);
}

struct PlaneCase {
    const char *name;
    int rows;
    int cols;
    Generator spot;
    std::optional<ExactSumMethod> method;   // the method the plane must take, where it is bound to one
};

std::ostream &operator<<(std::ostream &out, const PlaneCase &c)
{
    return out << c.name << " " << c.rows << "x" << c.cols;
}

Plane MakePlane(const PlaneCase &c, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    Plane spots(std::size_t(c.rows) * c.cols);
    for (double &x : spots)
        x = c.spot(random);
    return spots;
}

constexpr auto kExpansions = ExactSumMethod::Expansions;
constexpr auto kAccumulator = ExactSumMethod::Accumulator;

const Generator kSpotPowers = [](std::mt19937_64 &r) { return Uniform(r, 1e-6, 1e-4); };
// Powers from unusual parameters: either sign, mostly cancelling.
const Generator kSigned = [](std::mt19937_64 &r) { return Uniform(r, -1e-4, 1e-4); };
const Generator kSignedWide = [](std::mt19937_64 &r) { return AnyDouble(r, -30, 5); };
const Generator kHugeAndTiny = [](std::mt19937_64 &r) {
    return (r() & 1) ? AnyDouble(r, 900, 1000) : AnyDouble(r, -1074, -900);
};
const Generator kEveryExponent = [](std::mt19937_64 &r) { return AnyDouble(r, -1074, 1015); };
const Generator kSubnormals = Subnormal;
const Generator kSubnormalAndSmallest = [](std::mt19937_64 &r) {
    return (r() & 1) ? Subnormal(r) : AnyDouble(r, -1022, -1000);
};
// Sums beyond the largest double round to +-inf; opposite giants cancel.
const Generator kNearOverflow = [](std::mt19937_64 &r) { return AnyDouble(r, 1018, 1023); };
// Few distinct values: many equal sums, many exact cancellations to zero.
const Generator kCancelling = [](std::mt19937_64 &r) {
    static const double values[] = {0.0, -0.0, 0.75, -0.75, 1e-5, -1e-5, 3.0, -3.0};
    return values[r() % 8];
};

class ExactSums : public ::testing::TestWithParam<PlaneCase> {};

TEST_P(ExactSums, EqualTheCorrectlyRoundedExactSums)
{
    const PlaneCase &c = GetParam();
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        const Plane spots = MakePlane(c, seed);
        const Plane reference = ReferenceSums(spots, c.rows, c.cols);

        Plane sums(spots.size());
        const ExactSumMethod method = ExactCrossSums(spots.data(), c.rows, c.cols, sums.data());
        if (c.method) {
            EXPECT_EQ(method, *c.method) << "seed " << seed;
        }
        EXPECT_EQ(Difference(spots, sums, reference, c.cols), "") << "seed " << seed;
        EXPECT_EQ(PiecesDifference(spots, c.rows, c.cols, reference, method), "") << "seed " << seed;

        Plane byAccumulator(spots.size());
        ExactCrossSumsByAccumulator(spots.data(), c.rows, c.cols, byAccumulator.data());
        EXPECT_EQ(Difference(spots, byAccumulator, reference, c.cols), "") << "accumulator, seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Planes, ExactSums,
    ::testing::Values(PlaneCase{"spot powers", 2, 2, kSpotPowers, kExpansions},
                      PlaneCase{"spot powers", 8, 8, kSpotPowers, kExpansions},
                      PlaneCase{"spot powers", 3, 17, kSpotPowers, kExpansions},
                      PlaneCase{"spot powers", 100, 100, kSpotPowers, kExpansions},
                      PlaneCase{"spot powers", 2, 300, kSpotPowers, kExpansions},
                      PlaneCase{"spot powers", 1, 9, kSpotPowers, kExpansions},
                      PlaneCase{"signed", 13, 8, kSigned, std::nullopt},
                      PlaneCase{"signed", 100, 37, kSigned, std::nullopt},
                      PlaneCase{"signed wide", 9, 15, kSignedWide, kExpansions},
                      PlaneCase{"signed wide", 64, 100, kSignedWide, kExpansions},
                      PlaneCase{"cancelling", 6, 5, kCancelling, kExpansions},
                      PlaneCase{"cancelling", 100, 100, kCancelling, kExpansions},
                      PlaneCase{"huge and tiny", 2, 2, kHugeAndTiny, kAccumulator},
                      PlaneCase{"huge and tiny", 23, 11, kHugeAndTiny, kAccumulator},
                      PlaneCase{"huge and tiny", 100, 100, kHugeAndTiny, kAccumulator},
                      PlaneCase{"every exponent", 40, 7, kEveryExponent, kAccumulator},
                      PlaneCase{"subnormals", 10, 10, kSubnormals, kExpansions},
                      PlaneCase{"subnormal and smallest", 31, 20, kSubnormalAndSmallest, std::nullopt},
                      PlaneCase{"near overflow", 2, 3, kNearOverflow, kAccumulator},
                      PlaneCase{"near overflow", 50, 50, kNearOverflow, kAccumulator}),
    [](const ::testing::TestParamInfo<PlaneCase> &info) {
        std::string name = std::string(info.param.name) + "_" + std::to_string(info.param.rows) + "x"
            + std::to_string(info.param.cols);
        for (char &ch : name)
            if (ch == ' ')
                ch = '_';
        return name;
    });

// Planes whose exact detector sums are often halfway between two doubles:
// integer spots (times a power of two) whose partners add up to an odd
// integer in [2^53, 2^54), where doubles are 2 apart. The integer sums are
// exact in __int128, so the test knows which detectors are ties.
struct TieCase {
    const char *name;
    int rows;
    int cols;
    int scale;   // log2 of the unit of the integers
    bool negate;
};

std::ostream &operator<<(std::ostream &out, const TieCase &c)
{
    return out << c.name << " " << c.rows << "x" << c.cols << ", unit 2^" << c.scale;
}

class HalfwaySums : public ::testing::TestWithParam<TieCase> {};

TEST_P(HalfwaySums, RoundToEvenBothWays)
{
    const TieCase &c = GetParam();
    const std::int64_t partners = c.rows + c.cols - 2;
    const std::int64_t low = ((std::int64_t(1) << 53) + partners - 1) / partners;
    const std::int64_t high = ((std::int64_t(1) << 54) - 1) / partners;
    std::mt19937_64 random(std::uint64_t(c.rows) * 1000 + std::uint64_t(c.cols));
    std::uniform_int_distribution<std::int64_t> draw(low, high);
    const int detectors = c.rows * c.cols;
    const int planes = std::max(1, 400 / detectors);   // enough detectors to see ties both ways

    int up = 0;
    int down = 0;
    for (int plane = 0; plane < planes; ++plane) {
        std::vector<std::int64_t> integers(static_cast<std::size_t>(detectors));
        Plane spots(integers.size());
        for (std::size_t n = 0; n < integers.size(); ++n) {
            integers[n] = draw(random);
            spots[n] = std::ldexp(double(c.negate ? -integers[n] : integers[n]), c.scale);
        }
        for (int i = 0; i < c.rows; ++i)
            for (int j = 0; j < c.cols; ++j) {
                __int128 sum = 0;
                for (int k = 0; k < c.rows; ++k)
                    if (k != i)
                        sum += integers[std::size_t(k) * c.cols + j];
                for (int l = 0; l < c.cols; ++l)
                    if (l != j)
                        sum += integers[std::size_t(i) * c.cols + l];
                if (sum % 2 != 0) {
                    // Ties to even: the neighbour that is a multiple of 4.
                    (sum % 4 == 1 ? down : up) += 1;
                }
            }

        const Plane reference = ReferenceSums(spots, c.rows, c.cols);
        Plane sums(spots.size());
        const ExactSumMethod method = ExactCrossSums(spots.data(), c.rows, c.cols, sums.data());
        EXPECT_EQ(Difference(spots, sums, reference, c.cols), "") << "plane " << plane;
        EXPECT_EQ(PiecesDifference(spots, c.rows, c.cols, reference, method), "") << "plane " << plane;
        Plane byAccumulator(spots.size());
        ExactCrossSumsByAccumulator(spots.data(), c.rows, c.cols, byAccumulator.data());
        EXPECT_EQ(Difference(spots, byAccumulator, reference, c.cols), "") << "accumulator, plane " << plane;
    }
    EXPECT_GT(up, planes * detectors / 10);
    EXPECT_GT(down, planes * detectors / 10);
}

INSTANTIATE_TEST_SUITE_P(Planes, HalfwaySums,
                         ::testing::Values(TieCase{"units", 2, 2, 0, false}, TieCase{"units", 8, 8, 0, false},
                                           TieCase{"negative", 5, 12, 0, true},
                                           TieCase{"units", 100, 100, 0, false},
                                           TieCase{"fraction", 30, 7, -60, false},
                                           // Sums in [2^-1021, 2^-1020): the first binade spaced 2^-1073.
                                           TieCase{"subnormal", 16, 16, -1074, true},
                                           // Sums in [2^1023, 2^1024): the top binade, ties at the largest
                                           // double round to inf.
                                           TieCase{"top binade", 9, 9, 970, false}),
                         [](const ::testing::TestParamInfo<TieCase> &info) {
                             std::string name = std::string(info.param.name) + "_" + std::to_string(info.param.rows)
                                 + "x" + std::to_string(info.param.cols);
                             for (char &ch : name)
                                 if (ch == ' ')
                                     ch = '_';
                             return name;
                         });

// Many small partners that each vanish beside a large one in an ordered
// sum, but together decide the rounding: 1 + 2 2^-54 is a tie (stays 1),
// 1 + 3 2^-54 is past it (rounds up).
TEST(ExactSums, TinyPartnersTogetherDecideTheRounding)
{
    for (int tiny : {1, 2, 3, 4, 5}) {
        const int cols = tiny + 2;
        Plane spots(std::size_t(2) * cols, 0.0);
        // Detector (1, 0) sees spot (0, 0) and row 1 beyond column 0.
        spots[0] = 1.0;
        for (int l = 1; l <= tiny; ++l)
            spots[std::size_t(cols) + l] = 0x1p-54;
        Plane sums(spots.size());
        ExactCrossSums(spots.data(), 2, cols, sums.data());
        const Plane reference = ReferenceSums(spots, 2, cols);
        EXPECT_EQ(Difference(spots, sums, reference, cols), "") << tiny << " tiny partners";
        const double expected = tiny >= 3 ? 1.0 + 0x1p-52 : 1.0;
        EXPECT_EQ(sums[std::size_t(cols)], expected) << tiny << " tiny partners";
    }
}

// Infinities and NaNs among the partners, and the own spot never counted.
TEST(ExactSums, SpecialValuesFollowTheExtendedReals)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Special {
        const char *name;
        int rows, cols;
        Plane spots;
    };
    const Special cases[] = {
        {"own infinity unseen", 2, 2, {inf, 1.0, 2.0, 3.0}},
        {"own NaN unseen", 3, 3, {nan, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"both infinities", 2, 2, {inf, 1.0, 2.0, -inf}},
        {"infinities apart", 2, 2, {inf, -inf, 1.0, 2.0}},
        {"NaN and infinity", 3, 2, {nan, 1.0, inf, 2.0, -inf, 3.0}},
        {"infinity and huge", 2, 3, {inf, DBL_MAX, DBL_MAX, 1e-300, -DBL_MAX, 5.0}},
    };
    for (const Special &c : cases) {
        const Plane reference = ReferenceSums(c.spots, c.rows, c.cols);
        Plane sums(c.spots.size());
        EXPECT_EQ(ExactCrossSums(c.spots.data(), c.rows, c.cols, sums.data()), ExactSumMethod::Accumulator)
            << c.name;
        EXPECT_EQ(Difference(c.spots, sums, reference, c.cols), "") << c.name;
    }
}

// FE_INVALID exactly where +inf and -inf meet at one detector, FE_OVERFLOW
// exactly where a finite exact sum rounds beyond the largest double (not
// where an ordered sum would overflow on the way), and neither otherwise.
TEST(ExactSums, RaiseInvalidAndOverflowOnlyWhereTheExactSumDoes)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Flags {
        const char *name;
        int rows, cols;
        Plane spots;
        bool invalid, overflow;
    };
    std::mt19937_64 random(5);
    Plane powers(100 * 100);
    for (double &x : powers)
        x = kSpotPowers(random);
    Plane wide(30 * 30);
    for (double &x : wide)
        x = kEveryExponent(random);
    const Flags cases[] = {
        {"spot powers", 100, 100, powers, false, false},
        {"every exponent", 30, 30, wide, false, false},
        {"infinities apart", 2, 2, {inf, -inf, 1.0, 2.0}, false, false},
        {"infinities meet", 2, 2, {inf, 1.0, 2.0, -inf}, true, false},
        {"quiet NaN", 2, 2, {nan, 1.0, 2.0, 3.0}, false, false},
        {"giants that cancel", 1, 4, {DBL_MAX, DBL_MAX, -DBL_MAX, -DBL_MAX}, false, false},
        {"giants that add up", 2, 2, {1.0, DBL_MAX, DBL_MAX, 1.0}, false, true},
        {"tie at the largest double", 2, 2, {0.0, DBL_MAX, 0x1p970, 0.0}, false, true},
        {"just below that tie", 2, 2, {0.0, DBL_MAX, 0x1.fffffffffffffp969, 0.0}, false, false},
    };
    for (const Flags &c : cases) {
        Plane sums(c.spots.size());
        std::feclearexcept(FE_ALL_EXCEPT);
        ExactCrossSums(c.spots.data(), c.rows, c.cols, sums.data());
        EXPECT_EQ(std::fetestexcept(FE_INVALID) != 0, c.invalid) << c.name;
        EXPECT_EQ(std::fetestexcept(FE_OVERFLOW) != 0, c.overflow) << c.name;
        EXPECT_EQ(std::fetestexcept(FE_DIVBYZERO), 0) << c.name;
        const Plane reference = ReferenceSums(c.spots, c.rows, c.cols);
        EXPECT_EQ(Difference(c.spots, sums, reference, c.cols), "") << c.name;
    }
}

// The two-double sums give the same doubles on every vector path.
TEST(ExactSums, SameOnEveryPath)
{
    std::mt19937_64 random(17);
    for (auto [rows, cols] : {std::pair{100, 100}, std::pair{7, 13}, std::pair{2, 9}}) {
        Plane spots(std::size_t(rows) * cols);
        for (double &x : spots)
            x = (random() % 5 == 0) ? kSignedWide(random) : kSpotPowers(random);
        const Plane reference = ReferenceSums(spots, rows, cols);
        for (SimdPath path : kAllSimdPaths) {
            if (!SimdPathSupported(path))
                continue;
            Plane sums(spots.size());
            EXPECT_EQ(ExactCrossSums(spots.data(), rows, cols, sums.data(), path), ExactSumMethod::Expansions);
            EXPECT_EQ(Difference(spots, sums, reference, cols), "")
                << SimdPathName(path) << ", " << rows << "x" << cols;
        }
    }
}

} // namespace
