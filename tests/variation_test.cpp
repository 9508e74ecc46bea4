#include "simd_paths.hpp"
#include "CrossSumThreads.h"
#include "Iteration.h"
#include "Literal.h"
#include "LiteralVariation.h"
#include "Scenario.h"
#include "Variation.h"
#include "VariationStage.h"
#include "ZigguratTables.h"
#include "Simulation.h"
#include "temp_dir.hpp"
#include "EngineSimd.h"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// The generator's state after count more numbers.
std::uint32_t StateAfter(std::uint32_t seed, std::uint64_t count)
{
    NoiseGenerator noise(seed);
    noise.Skip(count);
    return noise.State();
}

using scenario::SameBits;

// ------------------------------------------------------ the documented rule
// Written again here from the generator's description, apart from the
// model's code, so that a change of the rule shows up as a failure.

std::uint64_t RuleStep(std::uint64_t z)
{
    z = z + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

std::uint64_t RuleWord(std::uint64_t seed, std::uint64_t kind, std::array<std::uint64_t, 4> where, std::uint64_t n)
{
    std::uint64_t z = RuleStep(seed);
    for (std::uint64_t part : {kind, where[0], where[1], where[2], where[3], n})
        z = RuleStep(z ^ part);
    return z;
}

double RuleSigned(std::uint64_t word)
{
    // (word >> 10) / 2^53 - 1 from its top 53 bits and its last one: each
    // step is exact.
    return (std::ldexp(double(word >> 11), -52) - 1.0) + std::ldexp(double((word >> 10) & 1), -53);
}

// z_m of a device.
double RuleNormal(std::uint64_t seed, DeviceKind kind, std::array<std::uint64_t, 4> where, int m)
{
    for (std::uint64_t t = 0;; ++t) {
        const double v1 = RuleSigned(RuleWord(seed, std::uint64_t(kind), where, 2 * t));
        const double v2 = RuleSigned(RuleWord(seed, std::uint64_t(kind), where, 2 * t + 1));
        const double s = v1 * v1 + v2 * v2;
        if (s >= 1.0 || s == 0.0)
            continue;
        if (m-- == 0)
            return v1 * std::sqrt(-2.0 * CorrectLog(s) / s);
    }
}

double RuleGain(std::uint64_t seed, DeviceKind kind, std::array<std::uint64_t, 4> where, double sd)
{
    if (sd == 0.0)
        return 1.0;
    for (int m = 0;; ++m) {
        const double gain = 1.0 + sd * RuleNormal(seed, kind, where, m);
        if (gain >= 0.0)
            return gain;
    }
}

// A spot's efficiency: its gain rounded to the nearest float, here through
// MPFR at 24 bits in the floats' exponent range (their subnormals and
// overflow included) rather than the conversion the model uses.
double RuleSpot(std::uint64_t seed, std::array<std::uint64_t, 4> where, double sd)
{
    const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
    mpfr_set_emin(-148);   // 2^-149, the smallest float, is 0.5 * 2^-148
    mpfr_set_emax(128);
    mpfr_t value;
    mpfr_init2(value, 24);
    const int inexact = mpfr_set_d(value, RuleGain(seed, DeviceKind::SpotEfficiency, where, sd), MPFR_RNDN);
    mpfr_subnormalize(value, inexact, MPFR_RNDN);
    const double result = mpfr_get_d(value, MPFR_RNDN);
    mpfr_clear(value);
    mpfr_set_emin(emin);
    mpfr_set_emax(emax);
    return result;
}

// The natural log at 128 bits, then rounded to the nearest double.
double WideLog(double x)
{
    mpfr_t value;
    mpfr_init2(value, 128);
    mpfr_set_d(value, x, MPFR_RNDN);
    mpfr_log(value, value, MPFR_RNDN);
    const double result = mpfr_get_d(value, MPFR_RNDN);
    mpfr_clear(value);
    return result;
}

// ---------------------------------------------------------------- generator

TEST(VariationGenerator, WordsAndUnitsFollowTheRule)
{
    const std::uint64_t seeds[] = {0, 1, 2, 0xffffffffffffffffull, 0x123456789abcdefull};
    for (std::uint64_t seed : seeds)
        for (std::uint64_t n : {0ull, 1ull, 7ull, 1ull << 40})
            for (DeviceKind kind : {DeviceKind::VcselGain, DeviceKind::SpotEfficiency, DeviceKind::InputNoise}) {
                const std::uint64_t word = VariationWord(seed, kind, 3, 99, 0, 5, n);
                EXPECT_EQ(word, RuleWord(seed, std::uint64_t(kind), {3, 99, 0, 5}, n));
                EXPECT_TRUE(SameBits(SignedUnit(word), RuleSigned(word)));
            }
    // The ends of the unit interval and its middle are exact.
    EXPECT_EQ(SignedUnit(0), -1.0);
    EXPECT_EQ(SignedUnit(1ull << 63), 0.0);
    EXPECT_EQ(SignedUnit(~0ull), 1.0 - 0x1p-53);
    EXPECT_EQ(SignedUnit(1ull << 10), -1.0 + 0x1p-53);
}

// Where a fast logarithm goes wrong: next to 1, at the edges of its
// reduction intervals (m in [sqrt(1/2), sqrt(2)) split at odd multiples of
// 1/128), over the whole exponent range, and at the special values.
TEST(VariationGenerator, LogIsCorrectlyRounded)
{
    std::mt19937_64 random(7);
    std::vector<double> arguments = {1.0, 0.5, 2.0, 0x1p-106, 0x1p-1022, 0x1p-1074, 1e-300, 1e300,
                                     std::numeric_limits<double>::max(), 0.36787944117144233, 2.718281828459045,
                                     1.4142135623730951, 0.7071067811865476, 0.0, -0.0, -1.0,
                                     std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()};
    for (int k = 1; k < 2000; ++k) {
        arguments.push_back(1.0 + k * 0x1p-52);
        arguments.push_back(1.0 - k * 0x1p-53);
    }
    for (int edge = 89; edge <= 183; edge += 2)
        for (double scale : {1.0, 0.5, 0x1p-20}) {
            const double at = edge / 128.0 * scale;
            for (double x = at, n = 0; n < 50; ++n, x = std::nextafter(x, 0.0))
                arguments.push_back(x);
            for (double x = at, n = 0; n < 50; ++n, x = std::nextafter(x, 4.0))
                arguments.push_back(x);
        }
    for (int n = 0; n < 100000; ++n) {
        arguments.push_back(RuleSigned(random()) * RuleSigned(random()) + RuleSigned(random()) * RuleSigned(random()));
        arguments.push_back(std::bit_cast<double>(random() >> 1));
        arguments.push_back(1.0 + RuleSigned(random()) * 0x1p-20);
    }
    for (double x : arguments) {
        const double got = CorrectLog(x), wide = WideLog(x);
        if (std::isnan(wide))
            ASSERT_TRUE(std::isnan(got)) << "log(" << x << ")";
        else
            ASSERT_TRUE(SameBits(got, wide)) << "log(" << std::hexfloat << x << ") = " << got << ", not " << wide;
    }
}

TEST(VariationGenerator, ChipFollowsTheRuleWhateverTheDrawingOrder)
{
    struct Case {
        int rows, cols;
        VariationSettings settings;
    };
    const Case cases[] = {
        {2, 2, {0.1, 0.2, 0.3, 0.01, std::nullopt, 1}},
        {3, 5, {0.05, 0.0, 0.5, 0.0, std::nullopt, 42}},
        {6, 4, {2.0, 1.5, 0.0, 0.2, 0.01, 0xdeadbeefcafeull}},
        // Spot gains beyond the largest float: their efficiency is infinite.
        {3, 2, {0.0, 1e39, 0.0, 0.0, std::nullopt, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " seed " << c.settings.seed);
        const Chip chip = DrawChip(c.rows, c.cols, c.settings);
        ASSERT_EQ(chip.vcsel_gain.size(), std::size_t(c.rows * c.cols));
        ASSERT_EQ(chip.spot_efficiency.size(),
                  c.settings.spot_sd == 0.0 ? 0 : std::size_t(c.rows * c.cols * (c.rows + c.cols - 2)));
        const std::uint64_t seed = c.settings.seed;

        // The devices in reverse order, each from the rule alone.
        for (int i = c.rows - 1; i >= 0; --i)
            for (int j = c.cols - 1; j >= 0; --j) {
                const std::size_t n = std::size_t(i) * c.cols + j;
                const std::array<std::uint64_t, 4> own = {std::uint64_t(i), std::uint64_t(j), 0, 0};
                EXPECT_TRUE(SameBits(chip.vcsel_gain[n], RuleGain(seed, DeviceKind::VcselGain, own, c.settings.vcsel_gain_sd)));
                EXPECT_TRUE(SameBits(chip.detector_gain[n],
                                     RuleGain(seed, DeviceKind::DetectorGain, own, c.settings.detector_gain_sd)));
                const double offset = c.settings.detector_offset_sd == 0.0
                    ? 0.0
                    : c.settings.detector_offset_sd * RuleNormal(seed, DeviceKind::DetectorOffset, own, 0);
                EXPECT_TRUE(SameBits(chip.detector_offset[n], offset));

                // Spots onto column partners top down, then row partners from the left.
                std::vector<std::array<std::uint64_t, 4>> targets;
                for (int k = 0; k < c.rows; ++k)
                    if (k != i)
                        targets.push_back({std::uint64_t(i), std::uint64_t(j), std::uint64_t(k), std::uint64_t(j)});
                for (int l = 0; l < c.cols; ++l)
                    if (l != j)
                        targets.push_back({std::uint64_t(i), std::uint64_t(j), std::uint64_t(i), std::uint64_t(l)});
                for (std::size_t s = targets.size(); c.settings.spot_sd != 0.0 && s-- > 0;)
                    EXPECT_TRUE(SameBits(chip.spot_efficiency[n * targets.size() + s],
                                         RuleSpot(seed, targets[s], c.settings.spot_sd)))
                        << "neuron " << i << "," << j << " spot " << s;
            }

        // A device keeps its factor in a larger network and on a second draw.
        const Chip larger = DrawChip(c.rows + 3, c.cols + 1, c.settings);
        const Chip again = DrawChip(c.rows, c.cols, c.settings);
        for (int i = 0; i < c.rows; ++i)
            for (int j = 0; j < c.cols; ++j) {
                EXPECT_TRUE(SameBits(chip.vcsel_gain[i * c.cols + j], larger.vcsel_gain[i * (c.cols + 1) + j]));
                EXPECT_TRUE(SameBits(chip.detector_offset[i * c.cols + j], larger.detector_offset[i * (c.cols + 1) + j]));
                // Its first spot: onto (0, j), or onto (1, j) for the top row.
                if (c.settings.spot_sd != 0.0)
                    EXPECT_TRUE(SameBits(chip.spot_efficiency[(i * c.cols + j) * chip.SpotsPerNeuron()],
                                     larger.spot_efficiency[(i * (c.cols + 1) + j) * larger.SpotsPerNeuron()]));
            }
        EXPECT_EQ(chip.spot_efficiency, again.spot_efficiency);
        EXPECT_EQ(chip.vcsel_gain, again.vcsel_gain);
    }
}

// The spot factors' budget: 15 bytes a spot, 2 GiB in all (415 x 415 fits,
// 416 x 416 does not); gains, offsets and noise need no spot factors and fit
// at every size.
TEST(VariationGenerator, SpotFactorsStayWithinTheirBudget)
{
    const VariationSettings spots{0.0, 0.1, 0.0, 0.0, std::nullopt, 1};
    const VariationSettings gains{0.1, 0.0, 0.1, 0.1, 0.01, 1};
    EXPECT_EQ(SpotFactorBytes(100, 100, spots), 15u * 100 * 100 * 200);
    EXPECT_EQ(CheckChipSize(415, 415, spots), std::nullopt);
    const auto refusal = CheckChipSize(416, 416, spots);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("416 x 416 network needs 2060 MiB"), std::string::npos) << *refusal;
    EXPECT_EQ(SpotFactorBytes(4096, 4096, gains), 0u);
    EXPECT_EQ(CheckChipSize(4096, 4096, gains), std::nullopt);
    EXPECT_TRUE(DrawChip(3, 4, gains).spot_efficiency.empty());
}

TEST(VariationGenerator, SeedsAndDevicesGiveDifferentFactors)
{
    const VariationSettings a{0.1, 0.1, 0.1, 0.1, std::nullopt, 1};
    VariationSettings b = a;
    b.seed = 2;
    const Chip one = DrawChip(4, 4, a), two = DrawChip(4, 4, b);
    for (std::size_t n = 0; n < one.vcsel_gain.size(); ++n) {
        EXPECT_NE(one.vcsel_gain[n], two.vcsel_gain[n]);
        EXPECT_NE(one.vcsel_gain[n], one.detector_gain[n]);
    }
    std::vector<double> spots = one.spot_efficiency;
    std::sort(spots.begin(), spots.end());
    EXPECT_EQ(std::adjacent_find(spots.begin(), spots.end()), spots.end());
}

TEST(VariationGenerator, ZeroDeviationLeavesExactlyOneAndZero)
{
    VariationSettings settings;
    settings.seed = 12345;
    EXPECT_FALSE(settings.On());
    const Chip chip = DrawChip(5, 3, settings);
    for (double g : chip.vcsel_gain)
        EXPECT_TRUE(SameBits(g, 1.0));
    for (double g : chip.detector_gain)
        EXPECT_TRUE(SameBits(g, 1.0));
    for (double g : chip.spot_efficiency)
        EXPECT_TRUE(SameBits(g, 1.0));
    for (double o : chip.detector_offset)
        EXPECT_TRUE(SameBits(o, 0.0));
    settings.noise_sd = 0.0;
    EXPECT_TRUE(settings.On());
}

// Standard normals z_0 of a million devices: mean 0 and standard deviation 1
// within five standard errors (1/sqrt(N) for the mean, 1/sqrt(2N) for the
// standard deviation), and the share beyond two standard deviations
// (0.0455) within five of its standard errors.
TEST(VariationGenerator, MillionNormalsHaveMeanZeroAndDeviationOne)
{
    constexpr int kDraws = 1000000;
    double sum = 0.0, squares = 0.0;
    int beyondTwo = 0;
    for (int n = 0; n < kDraws; ++n) {
        const double z = NormalStream(99, DeviceKind::DetectorOffset, std::uint64_t(n) / 1000, n % 1000).Next();
        sum += z;
        squares += z * z;
        beyondTwo += std::fabs(z) > 2.0;
    }
    const double mean = sum / kDraws;
    const double sd = std::sqrt(squares / kDraws - mean * mean);
    EXPECT_LT(std::fabs(mean), 5.0 / std::sqrt(double(kDraws)));
    EXPECT_LT(std::fabs(sd - 1.0), 5.0 / std::sqrt(2.0 * kDraws));
    const double p = 0.04550026389635842;
    EXPECT_LT(std::fabs(double(beyondTwo) / kDraws - p), 5.0 * std::sqrt(p * (1 - p) / kDraws));
}

// Wide spreads make many raw draws negative: every gain is redrawn until it
// is not, and a narrow spread keeps its mean and deviation.
TEST(VariationGenerator, GainsAreNeverNegative)
{
    for (double sd : {0.5, 1.0, 3.0}) {
        const Chip chip = DrawChip(30, 30, {sd, sd, sd, 0.0, std::nullopt, 5});
        for (const std::vector<double> *factors : {&chip.vcsel_gain, &chip.detector_gain, &chip.spot_efficiency})
            EXPECT_GE(*std::min_element(factors->begin(), factors->end()), 0.0) << "sd " << sd;
    }
    const Chip chip = DrawChip(60, 60, {0.0, 0.05, 0.0, 0.0, std::nullopt, 8});
    double sum = 0.0, squares = 0.0;
    for (double g : chip.spot_efficiency) {
        sum += g;
        squares += g * g;
    }
    const double n = double(chip.spot_efficiency.size());
    const double mean = sum / n;
    EXPECT_LT(std::fabs(mean - 1.0), 5.0 * 0.05 / std::sqrt(n));
    EXPECT_LT(std::fabs(std::sqrt(squares / n - mean * mean) - 0.05), 5.0 * 0.05 / std::sqrt(2.0 * n));
}

TEST(VariationGenerator, SettingsThatAreNotDeviationsAreRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(CheckVariation({}), std::nullopt);
    EXPECT_EQ(CheckVariation({0.1, 0.2, 0.3, 0.4, 0.5, 7}), std::nullopt);
    struct Bad {
        VariationSettings settings;
        const char *name;
    };
    const Bad bad[] = {
        {{-0.1, 0, 0, 0, std::nullopt, 1}, "vcsel_gain_sd"},
        {{0, nan, 0, 0, std::nullopt, 1}, "spot_sd"},
        {{0, 0, inf, 0, std::nullopt, 1}, "detector_gain_sd"},
        {{0, 0, 0, -1e-300, std::nullopt, 1}, "detector_offset_sd"},
        {{0, 0, 0, 0, -0.01, 1}, "noise_sd"},
    };
    for (const Bad &b : bad) {
        const auto message = CheckVariation(b.settings);
        ASSERT_TRUE(message.has_value()) << b.name;
        EXPECT_NE(message->find(b.name), std::string::npos) << *message;
    }
}

// ------------------------------------------------------------ input noise

// The noise of one stage is a table of normals keyed by the generator's
// state: the same state gives the same noise, the next stage other noise,
// and the noise of many stages has the asked deviation.
TEST(VariationNoise, GaussianNoiseFollowsTheGeneratorState)
{
    constexpr int kRows = 7, kCols = 9;
    NoiseGenerator noise(2024);
    std::vector<double> first(kRows * kCols, 1.5);
    GaussianNoisePass(first.data(), kRows, kCols, 0.25, noise);
    EXPECT_EQ(noise.State(), StateAfter(2024, kRows * kCols));
    for (int i = 0; i < kRows; ++i)
        for (int j = 0; j < kCols; ++j)
            EXPECT_TRUE(SameBits(first[i * kCols + j], 0.25 * literal::InputNoiseNormal(2024, i, j) + 1.5));

    double sum = 0.0, squares = 0.0;
    int count = 0;
    for (int stage = 0; stage < 2000; ++stage) {
        std::vector<double> values(kRows * kCols, 0.0);
        GaussianNoisePass(values.data(), kRows, kCols, 0.25, noise);
        for (double v : values) {
            sum += v;
            squares += v * v;
            ++count;
        }
        if (stage == 0) {
            EXPECT_NE(values[0], first[0] - 1.5);
        }
    }
    const double mean = sum / count;
    EXPECT_LT(std::fabs(mean), 5.0 * 0.25 / std::sqrt(double(count)));
    EXPECT_LT(std::fabs(std::sqrt(squares / count - mean * mean) - 0.25), 5.0 * 0.25 / std::sqrt(2.0 * count));
}

// The ziggurat's tables hold what defines them, checked in MPFR from the
// edges' doubles: the limits floor(2^52 X[i+1] / X[i]), the densities
// exp(-X[i]^2 / 2) correctly rounded, falling edges down to a last one of 0,
// and layers of one area: the base layer's rectangle X[0] x f(r), the
// rectangle under f up to r with the tail beyond it, and every other layer
// X[i] x (E[i+1] - E[i]) (to the doubles' rounding).
TEST(VariationNoise, ZigguratTablesHoldTheirDefinitions)
{
    constexpr int kLayers = kZigguratLayers;
    ASSERT_EQ(1 << kZigguratSignBit, kLayers);
    EXPECT_EQ(kZigguratEdge[kLayers], 0.0);
    EXPECT_EQ(kZigguratDensity[kLayers], 1.0);
    mpfr_t a, b, area;
    mpfr_inits2(256, a, b, area, static_cast<mpfr_ptr>(nullptr));
    mpfr_set_d(area, kZigguratEdge[0], MPFR_RNDN);
    mpfr_mul_d(area, area, kZigguratDensity[1], MPFR_RNDN);
    const double expected = mpfr_get_d(area, MPFR_RNDN);

    // r f(r) + the integral of f from r on, sqrt(pi / 2) erfc(r / sqrt 2).
    const double r = kZigguratEdge[1];
    mpfr_set_d(a, r, MPFR_RNDN);
    mpfr_sqrt_ui(b, 2, MPFR_RNDN);
    mpfr_div(a, a, b, MPFR_RNDN);
    mpfr_erfc(a, a, MPFR_RNDN);
    mpfr_const_pi(b, MPFR_RNDN);
    mpfr_div_ui(b, b, 2, MPFR_RNDN);
    mpfr_sqrt(b, b, MPFR_RNDN);
    mpfr_mul(a, a, b, MPFR_RNDN);
    const double base = mpfr_get_d(a, MPFR_RNDN) + r * kZigguratDensity[1];
    EXPECT_NEAR(base, expected, expected * 1e-13);

    for (int i = 0; i < kLayers; ++i) {
        SCOPED_TRACE("layer " + std::to_string(i));
        EXPECT_GT(kZigguratEdge[i], kZigguratEdge[i + 1]);
        mpfr_set_d(a, kZigguratEdge[i + 1], MPFR_RNDN);
        mpfr_div_d(a, a, kZigguratEdge[i], MPFR_RNDD);
        mpfr_mul_2ui(a, a, 52, MPFR_RNDD);
        mpfr_floor(a, a);
        EXPECT_EQ(kZigguratLimit[i], mpfr_get_d(a, MPFR_RNDN));

        mpfr_set_d(a, kZigguratEdge[i + 1], MPFR_RNDN);
        mpfr_sqr(a, a, MPFR_RNDN);   // exact at 256 bits
        mpfr_div_2ui(a, a, 1, MPFR_RNDN);
        mpfr_neg(a, a, MPFR_RNDN);
        mpfr_set_prec(b, 53);
        mpfr_exp(b, a, MPFR_RNDN);
        EXPECT_EQ(kZigguratDensity[i + 1], mpfr_get_d(b, MPFR_RNDN));
        mpfr_set_prec(b, 256);

        if (i >= 1) {
            mpfr_set_d(a, kZigguratDensity[i + 1], MPFR_RNDN);
            mpfr_sub_d(a, a, kZigguratDensity[i], MPFR_RNDN);
            mpfr_mul_d(a, a, kZigguratEdge[i], MPFR_RNDN);
            EXPECT_NEAR(mpfr_get_d(a, MPFR_RNDN), expected, expected * 1e-11);
        }
    }
    mpfr_clears(a, b, area, static_cast<mpfr_ptr>(nullptr));
}

// A wrong table can give a plausible mean and deviation and still the
// wrong shape: four million input-noise normals, drawn as the model draws
// them, against the normal distribution by a chi-square test over bins of
// 0.1 from -4 to 4 and the two tails beyond (81 degrees of freedom; a
// right generator passes 156 once in a million), and the share beyond r,
// where the tail takes over, within five of its standard errors.
TEST(VariationNoise, InputNoiseHasTheNormalShape)
{
    constexpr int kRows = 2000, kCols = 2000;
    constexpr double kDraws = double(kRows) * kCols;
    std::vector<double> z(std::size_t(kRows) * kCols, 0.0);
    GaussianNoiseRows(z.data(), 0, kRows, kCols, 1.0, 31337, 8);

    constexpr int kBins = 82;
    std::vector<double> observed(kBins, 0.0);
    double sum = 0.0, squares = 0.0, beyondR = 0.0;
    const double r = kZigguratEdge[1];
    for (double v : z) {
        const int bin = v < -4.0 ? 0 : v >= 4.0 ? kBins - 1 : 1 + std::min(79, int(std::floor((v + 4.0) * 10.0)));
        observed[bin] += 1.0;
        sum += v;
        squares += v * v;
        beyondR += std::fabs(v) > r;
    }
    auto below = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
    double chiSquare = 0.0;
    for (int bin = 0; bin < kBins; ++bin) {
        const double low = bin == 0 ? -INFINITY : -4.0 + 0.1 * (bin - 1);
        const double high = bin == kBins - 1 ? INFINITY : -4.0 + 0.1 * bin;
        const double expected = kDraws * (below(high) - below(low));
        chiSquare += (observed[bin] - expected) * (observed[bin] - expected) / expected;
    }
    EXPECT_LT(chiSquare, 156.0);

    const double mean = sum / kDraws;
    EXPECT_LT(std::fabs(mean), 5.0 / std::sqrt(kDraws));
    EXPECT_LT(std::fabs(std::sqrt(squares / kDraws - mean * mean) - 1.0), 5.0 / std::sqrt(2.0 * kDraws));
    const double p = std::erfc(r / std::sqrt(2.0));
    EXPECT_LT(std::fabs(beyondR / kDraws - p), 5.0 * std::sqrt(p * (1 - p) / kDraws));
}

// Whatever the vector width, each neuron gets its own normal: sizes that
// leave partial vectors, and at the generator states 2096 and 5 stages
// whose neurons take every way out of the ziggurat, refused wedge points
// and a refused pair in the tail among them.
TEST(VariationNoise, EveryWidthDrawsEachNeuronsOwnNormal)
{
    struct Stage {
        int rows, cols;
        std::uint32_t state;
    };
    const Stage stages[] = {{20, 30, 2096}, {60, 60, 5},  {5, 7, 1509}, {13, 11, 0},
                            {1, 3, 0xffffffffu}, {37, 29, 77}, {2, 100, 5}};

    literal::ZigguratPaths paths;
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 30; ++j)
            literal::InputNoiseNormal(2096, i, j, &paths);
    EXPECT_GT(paths.fast, 0);
    EXPECT_GT(paths.tail, 0);
    EXPECT_GT(paths.tailRejected, 0);
    EXPECT_GT(paths.wedgeRejected, 0);
    for (int i = 0; i < 60; ++i)
        for (int j = 0; j < 60; ++j)
            literal::InputNoiseNormal(5, i, j, &paths);
    EXPECT_GT(paths.wedge, 0);

    for (const Stage &stage : stages)
        for (int lanes : {2, 4, 8}) {
            SCOPED_TRACE(std::to_string(stage.rows) + " x " + std::to_string(stage.cols) + ", state "
                         + std::to_string(stage.state) + ", " + std::to_string(lanes) + " lanes");
            const std::size_t neurons = std::size_t(stage.rows) * stage.cols;
            std::vector<double> values(neurons);
            for (std::size_t n = 0; n < neurons; ++n)
                values[n] = 0.25 * double(n) - 3.0;
            NoiseGenerator noise(stage.state);
            GaussianNoisePass(values.data(), stage.rows, stage.cols, 0.125, noise, lanes);
            EXPECT_EQ(noise.State(), StateAfter(stage.state, neurons));
            for (int i = 0; i < stage.rows; ++i)
                for (int j = 0; j < stage.cols; ++j) {
                    const std::size_t n = std::size_t(i) * stage.cols + j;
                    const double z = literal::InputNoiseNormal(stage.state, i, j);
                    ASSERT_TRUE(SameBits(InputNoiseNormal(stage.state, i, j), z)) << i << ", " << j;
                    ASSERT_TRUE(SameBits(values[n], 0.125 * z + (0.25 * double(n) - 3.0))) << i << ", " << j;
                }

            // Rows drawn in two parts, as two threads draw them, the
            // lower part first: the same plane.
            std::vector<double> parts(neurons);
            for (std::size_t n = 0; n < neurons; ++n)
                parts[n] = 0.25 * double(n) - 3.0;
            const int split = stage.rows / 2;
            GaussianNoiseRows(parts.data(), split, stage.rows, stage.cols, 0.125, stage.state, lanes);
            GaussianNoiseRows(parts.data(), 0, split, stage.cols, 0.125, stage.state, lanes);
            for (std::size_t n = 0; n < neurons; ++n)
                ASSERT_TRUE(SameBits(parts[n], values[n])) << "neuron " << n;
        }
}

} // namespace

// ------------------------------------------------------ the model with a chip

namespace {

// A chip of the given size whose factors are all left untouched (every
// standard deviation 0), to be edited by hand.
// Every factor neutral, the spot factors held (each 1) for a test to change.
Chip NeutralChip(int rows, int cols)
{
    Chip chip = DrawChip(rows, cols, VariationSettings{});
    chip.spot_efficiency.assign(std::size_t(rows) * std::size_t(cols) * std::size_t(chip.SpotsPerNeuron()), 1.0);
    return chip;
}

// Default parameters, noise off, and a detector range from 0 W, so that a
// single spot of a VCSEL at full power reads above the ADC's lowest level.
NetworkRecord QuietNetwork(int rows, int cols)
{
    NetworkRecord record = scenario::Network(rows, cols);
    record.ip_MinusNoise = record.ip_PlusNoise = 0.0;
    record.os_MinDet = 0.0;
    return record;
}

} // namespace

// Every spot lands where its place in the chip's list says: with only the
// spot from (k, l) onto (i, j) lit, only detector (i, j) reads light, in
// the plain stage and in the engine.
// The input stage holds the spot efficiencies as floats: a chip edited to
// hold a double that no float equals is refused rather than rounded.
TEST(VariationModel, SpotEfficienciesMustBeFloats)
{
    Chip chip = NeutralChip(3, 4);
    chip.settings.spot_sd = 0.1;
    for (double fine : {1.0 + 0x1p-30, 1e300, 0x1p-160}) {
        chip.spot_efficiency[7] = fine;
        EXPECT_THROW(ChipModel{chip}, std::invalid_argument) << fine;
    }
    for (double coarse : {1.0 + 0x1p-23, 0x1p-149, std::numeric_limits<double>::infinity(), 0.0}) {
        chip.spot_efficiency[7] = coarse;
        EXPECT_NO_THROW(ChipModel{chip}) << coarse;
    }
}

TEST(VariationModel, EachSpotReachesItsOwnDetector)
{
    constexpr int kRows = 3, kCols = 4;
    NetworkRecord record = QuietNetwork(kRows, kCols);
    Chip chip = NeutralChip(kRows, kCols);
    chip.settings.spot_sd = 1.0;   // the spot factors take part
    std::fill(chip.spot_efficiency.begin(), chip.spot_efficiency.end(), 0.0);
    for (int k = 0; k < kRows; ++k)
        for (int l = 0; l < kCols; ++l) {
            int s = 0;
            auto light = [&](int i, int j) {
                SCOPED_TRACE(testing::Message() << "spot " << s << " of (" << k << "," << l << ") onto (" << i << ","
                                                << j << ")");
                const std::size_t at = (std::size_t(k) * kCols + l) * chip.SpotsPerNeuron() + s++;
                chip.spot_efficiency[at] = 1.0;
                record.OutPlane.Fill(record.op_MaxV);
                NetworkRecord engine = record;
                NoiseGenerator noise(1), engineNoise(1);
                literal::InputStage(record, noise, chip);
                ChipModel(chip).InputStage(engine, engineNoise);
                chip.spot_efficiency[at] = 0.0;
                for (int a = 0; a < kRows; ++a)
                    for (int b = 0; b < kCols; ++b) {
                        EXPECT_EQ(record.InPlane[a][b] > record.ip_MinV, a == i && b == j) << "detector " << a << "," << b;
                        EXPECT_EQ(engine.InPlane[a][b], record.InPlane[a][b]) << "engine, detector " << a << "," << b;
                    }
            };
            for (int i = 0; i < kRows; ++i)
                if (i != k)
                    light(i, l);
            for (int j = 0; j < kCols; ++j)
                if (j != l)
                    light(k, j);
        }
}

// With every standard deviation 0 the model with a chip is the plain model,
// bit for bit, whatever the chip's arrays hold.
TEST(VariationModel, ZeroDeviationsAreThePlainModel)
{
    for (auto [rows, cols] : {std::pair{2, 2}, std::pair{5, 3}, std::pair{9, 9}}) {
        NetworkRecord plain = scenario::Network(rows, cols);
        scenario::Randomise(plain, 77, 3.0);
        NetworkRecord varied = plain;
        Chip chip = DrawChip(rows, cols, {0.3, 0.3, 0.3, 0.3, std::nullopt, 4});
        chip.settings = VariationSettings{};
        NoiseGenerator plainNoise(9), variedNoise(9);
        int plainIteration = 0, variedIteration = 0;
        bool plainConverged = false, variedConverged = false;
        for (int n = 0; n < 20; ++n) {
            literal::Iterate(plain, plainIteration, plainConverged, plainNoise);
            literal::Iterate(varied, variedIteration, variedConverged, variedNoise, chip);
            ASSERT_EQ(scenario::RecordDifference(varied, plain), "") << rows << "x" << cols << " iteration " << n + 1;
        }
        EXPECT_EQ(variedNoise.State(), plainNoise.State());
    }
}

// Each factor acts where the model puts it: the VCSEL gain on the light, the
// detector gain on the incident power, the offset in volts on the detector
// voltage, the Gaussian noise in place of the uniform one.
TEST(VariationModel, FactorsActOnTheirOwnQuantity)
{
    constexpr int kRows = 2, kCols = 3;
    NetworkRecord record = QuietNetwork(kRows, kCols);
    record.ip_Res = 16;
    auto detector = [&](const Chip &chip) {
        record.OutPlane.Fill(record.op_MaxV);
        NoiseGenerator noise(3);
        literal::InputStage(record, noise, chip);
        return record.InPlane[0][0];
    };
    const double plain = detector(NeutralChip(kRows, kCols));
    const double step = (record.ip_MaxV - record.ip_MinV) / 65535;

    Chip chip = NeutralChip(kRows, kCols);
    chip.settings.vcsel_gain_sd = 1.0;
    std::fill(chip.vcsel_gain.begin(), chip.vcsel_gain.end(), 0.5);
    EXPECT_NEAR(detector(chip), plain / 2, step);

    chip = NeutralChip(kRows, kCols);
    chip.settings.detector_gain_sd = 1.0;
    chip.detector_gain[0] = 0.25;
    EXPECT_NEAR(detector(chip), plain / 4, step);

    chip = NeutralChip(kRows, kCols);
    chip.settings.detector_offset_sd = 1.0;
    chip.detector_offset[0] = 0.5;
    EXPECT_NEAR(detector(chip), plain + 0.5, step);

    chip = NeutralChip(kRows, kCols);
    chip.settings.noise_sd = 0.1;
    const double z = literal::InputNoiseNormal(3, 0, 0);
    EXPECT_NEAR(detector(chip), plain + 0.1 * z, step);
}

// ------------------------------------------------------------------- engine

namespace {

// The x86 vector paths this processor has.
std::vector<SimdPath> X86Paths()
{
    std::vector<SimdPath> paths;
    for (SimdPath path : SupportedPaths())
        if (path != SimdPath::Portable)
            paths.push_back(path);
    return paths;
}

struct EngineCase {
    const char *name;
    int rows, cols, iterations;
    VariationSettings settings;
    double memorySpread;   // starting memory uniform in +-memorySpread
};

} // namespace

// Two threads for every size that has two rows, for the sums, the passes
// over the neurons and the iteration as one job.
void ForceTwoThreads(CrossSumThreads &threads)
{
    ASSERT_TRUE(threads.SetThreads(2));
    threads.SetWeighing(false);
    threads.SetMinimumAdditions(0);
    threads.SetMinimumNeurons(0);
}

// Runs the chip from start for this many iterations with the literal
// stages, and the engine on every vector path on one thread and on two,
// expecting the same planes after every iteration and the same noise
// state at the end. Returns the parts the second threads did.
std::size_t ExpectEngineFollowsLiteral(const Chip &chipDrawn, const NetworkRecord &start, int iterations)
{
    const ChipModel chip(chipDrawn);
    std::vector<NetworkRecord> expected;
    NetworkRecord literal = start;
    NoiseGenerator literalNoise(5);
    int iteration = 0;
    bool converged = false;
    for (int n = 0; n < iterations; ++n) {
        literal::Iterate(literal, iteration, converged, literalNoise, chip.chip());
        expected.push_back(literal);
    }

    std::size_t workerParts = 0;
    for (SimdPath path : X86Paths())
        for (int threadCount : {1, 2}) {
            PathScope scope(path);
            SCOPED_TRACE(testing::Message() << SimdPathName(path) << ", " << threadCount << " threads");
            CrossSumThreads threads;
            if (threadCount == 2)
                ForceTwoThreads(threads);
            else
                EXPECT_TRUE(threads.SetThreads(1));
            NetworkRecord engine = start;
            RunState state;
            NoiseGenerator noise(5);
            for (int n = 0; n < iterations; ++n) {
                const StageResult result = Iterate(engine, state, noise, chip, Summation::Ordered, &threads);
                EXPECT_EQ(result.error, FpError::None);
                const std::string difference = scenario::RecordDifference(engine, expected[n]);
                EXPECT_EQ(difference, "") << "iteration " << n + 1;
                if (!difference.empty())
                    break;
            }
            EXPECT_EQ(noise.State(), literalNoise.State());
            workerParts += threads.WorkerParts();
        }
    return workerParts;
}

// The engine with a chip gives the doubles of the plain stages with the
// chip, plane by plane after every iteration, on every vector path, on one
// thread and shared between two: each part alone, all at once, wide
// spreads, odd sizes that leave vector remainders, the largest network.
TEST(VariationEngine, MatchesTheLiteralStagesOnEveryPath)
{
    const EngineCase cases[] = {
        {"VCSEL gain", 4, 5, 12, {0.1, 0, 0, 0, std::nullopt, 11}, 2.0},
        {"spot efficiency", 5, 4, 12, {0, 0.1, 0, 0, std::nullopt, 12}, 2.0},
        {"detector gain", 6, 3, 12, {0, 0, 0.1, 0, std::nullopt, 13}, 2.0},
        {"detector offset", 3, 7, 12, {0, 0, 0, 0.05, std::nullopt, 14}, 2.0},
        {"Gaussian noise", 7, 7, 12, {0, 0, 0, 0, 0.02, 15}, 2.0},
        {"Gaussian noise of sd 0", 3, 3, 6, {0, 0, 0, 0, 0.0, 15}, 0.0},
        {"everything", 9, 13, 15, {0.05, 0.05, 0.05, 0.01, 0.01, 16}, 3.0},
        {"wide spreads", 11, 6, 15, {1.0, 2.0, 1.5, 0.5, 0.3, 17}, 3.0},
        {"spot factors in and out of [0.5, 2)", 12, 17, 8, {0, 0.15, 0, 0, std::nullopt, 26}, 3.0},
        {"2 x 2", 2, 2, 10, {0.1, 0.1, 0.1, 0.1, std::nullopt, 18}, 1.0},
        {"2 x 100", 2, 100, 6, {0.05, 0.1, 0.05, 0.02, std::nullopt, 19}, 1.0},
        {"100 x 2", 100, 2, 6, {0.05, 0.1, 0.05, 0.02, 0.01, 20}, 1.0},
        {"100 x 100", 100, 100, 3, {0.05, 0.05, 0.05, 0.02, std::nullopt, 21}, 3.0},
        {"100 x 100, Gaussian noise", 100, 100, 2, {0, 0.05, 0, 0, 0.01, 25}, 3.0},
    };
    std::size_t workerParts = 0;
    for (const EngineCase &c : cases) {
        SCOPED_TRACE(c.name);
        NetworkRecord start = scenario::Network(c.rows, c.cols);
        scenario::Randomise(start, std::uint32_t(c.settings.seed), c.memorySpread);
        workerParts += ExpectEngineFollowsLiteral(DrawChip(c.rows, c.cols, c.settings), start, c.iterations);
    }

    // On a busy machine the worker may never wake in time (the caller then
    // does both parts): go on with the chip of every part until it has
    // taken part.
    const ChipModel chip(DrawChip(40, 40, {0.05, 0.05, 0.05, 0.02, 0.01, 24}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (workerParts == 0 && std::chrono::steady_clock::now() < deadline) {
        NetworkRecord engine = scenario::Network(40, 40), alone = engine;
        scenario::Randomise(engine, 24, 3.0);
        alone = engine;
        CrossSumThreads threads, single;
        ForceTwoThreads(threads);
        ASSERT_TRUE(single.SetThreads(1));
        RunState state, aloneState;
        NoiseGenerator noise(6), aloneNoise(6);
        for (int n = 0; n < 20; ++n) {
            Iterate(engine, state, noise, chip, Summation::Ordered, &threads);
            Iterate(alone, aloneState, aloneNoise, chip, Summation::Ordered, &single);
            ASSERT_EQ(scenario::RecordDifference(engine, alone), "") << "iteration " << n + 1;
        }
        EXPECT_EQ(noise.State(), aloneNoise.State());
        workerParts += threads.WorkerParts();
    }
    EXPECT_GT(workerParts, 0u);
}

// On two threads each keeps its rows from stage to stage; a stage that fails
// in one part's rows, or a log file open (the stages one after the other),
// leaves the planes, error, noise and flags of one thread: a failing output
// stage leaves the optical plane as it was, a failing input stage the
// memory plane.
TEST(VariationEngine, FailingStagesAndLogFilesOnTwoThreadsGiveOneThreadsResults)
{
    constexpr int kRows = 9, kCols = 7;
    const std::size_t last = std::size_t(kRows) * kCols - 1;
    struct Case {
        const char *name;
        std::size_t neuron;   // whose memory is NaN (output) or whose detector gain is huge (input)
        bool outputFails, logged;
        FpError error;
    };
    const Case cases[] = {
        {"output fails in the second part's rows", last, true, false, FpError::Invalid},
        {"output fails in the first part's rows", 3, true, false, FpError::Invalid},
        {"input fails in the second part's rows", last, false, false, FpError::Overflow},
        {"input fails in the first part's rows", 3, false, false, FpError::Overflow},
        {"a log file open", last, false, true, FpError::None},
    };
    TempDir directory("variation-test");
    ASSERT_TRUE(directory.Valid());
    int logs = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Chip drawn = DrawChip(kRows, kCols, {0.05, 0.1, 0.05, 0.02, std::nullopt, 27});
        NetworkRecord start = scenario::Network(kRows, kCols);
        scenario::Randomise(start, 27, 3.0);
        if (!c.logged) {
            if (c.outputFails)
                start.MemPlane.data()[c.neuron] = std::numeric_limits<double>::quiet_NaN();
            else
                drawn.detector_gain[c.neuron] = std::numeric_limits<double>::max();
        }
        const ChipModel chip(drawn);
        NetworkRecord engine = start, alone = start;
        CrossSumThreads threads, single;
        ForceTwoThreads(threads);
        ASSERT_TRUE(single.SetThreads(1));
        RunState state, aloneState;
        LogWriter log, aloneLog;
        state.Log = &log;
        aloneState.Log = &aloneLog;
        if (c.logged) {
            ASSERT_TRUE(log.CreateNamed(directory.Path("two" + std::to_string(logs) + ".out")));
            ASSERT_TRUE(aloneLog.CreateNamed(directory.Path("one" + std::to_string(logs++) + ".out")));
        }
        NoiseGenerator noise(8), aloneNoise(8);
        for (int n = 0; n < 3; ++n) {
            SCOPED_TRACE(n);
            std::feclearexcept(FE_ALL_EXCEPT);
            const StageResult aloneResult = Iterate(alone, aloneState, aloneNoise, chip, Summation::Ordered, &single);
            const int aloneFlags = std::fetestexcept(FE_ALL_EXCEPT);
            std::feclearexcept(FE_ALL_EXCEPT);
            const StageResult result = Iterate(engine, state, noise, chip, Summation::Ordered, &threads);
            const int flags = std::fetestexcept(FE_ALL_EXCEPT);
            EXPECT_EQ(aloneResult.error, c.error);
            EXPECT_EQ(result.error, aloneResult.error);
            EXPECT_EQ(result.settled, aloneResult.settled);
            EXPECT_EQ(flags & (FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO),
                      aloneFlags & (FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO));
            EXPECT_EQ(scenario::RecordDifference(engine, alone), "");
            EXPECT_EQ(noise.State(), aloneNoise.State());
            EXPECT_EQ(state.Converged, aloneState.Converged);
        }
        auto same = [](const Plane &a, const Plane &b) {
            return std::equal(a.data(), a.data() + a.size(), b.data(), b.data() + b.size(),
                              [](double x, double y) { return SameBits(x, y); });
        };
        if (c.error != FpError::None) {
            EXPECT_TRUE(same(engine.MemPlane, start.MemPlane)) << "the memory plane changed";
        }
        if (c.outputFails) {
            EXPECT_TRUE(same(engine.OptPlane, start.OptPlane)) << "the optical plane changed";
        }
        if (c.logged) {
            ASSERT_TRUE(log.Close());
            ASSERT_TRUE(aloneLog.Close());
            auto text = [&](const std::string &name) {
                std::ifstream file(directory.Path(name));
                return std::string(std::istreambuf_iterator<char>(file), {});
            };
            const std::string logged = text("two0.out");
            EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 3);
            EXPECT_EQ(logged, text("one0.out"));
        }
    }
}

// Where a row of detectors' spot factors all lie in [0.5, 2) the AVX-512
// path reads them from three bytes each: the factors at both ends of that
// range and just outside it, in rows read either way, give the literal
// stages' doubles; a chip of moderate spread has rows of both kinds.
TEST(VariationEngine, PackedSpotFactorsAtTheEndsOfTheirRange)
{
    constexpr int kRows = 6, kCols = 11;
    Chip chip = NeutralChip(kRows, kCols);
    chip.settings.spot_sd = 0.1;
    const float inside[] = {0.5f, std::nextafter(0.5f, 1.0f), std::nextafter(1.0f, 0.0f), 1.0f,
                            std::nextafter(1.0f, 2.0f), 1.25f, std::nextafter(2.0f, 0.0f)};
    const float outside[] = {2.0f, std::nextafter(0.5f, 0.0f), 0.0f, 0x1p-149f, 3.0f};
    const int spots = chip.SpotsPerNeuron();
    for (std::size_t n = 0; n < chip.spot_efficiency.size(); ++n)
        chip.spot_efficiency[n] = inside[n % std::size(inside)];
    // A row spot of neuron (i, 0) lands in detector row i: rows 1 and 4
    // each get one factor from outside the range, and read floats.
    for (int i : {1, 4})
        chip.spot_efficiency[std::size_t(i) * kCols * spots + std::size_t(kRows - 1)] = outside[i % 5];
    const ChipModel model(chip);
    if (ChipModel::PacksFactors())
        EXPECT_EQ(model.PackedRowCount(), std::size_t(kRows - 2));
    else
        EXPECT_EQ(model.PackedRowCount(), 0u);

    NetworkRecord start = scenario::Network(kRows, kCols);
    scenario::Randomise(start, 31, 3.0);
    ExpectEngineFollowsLiteral(chip, start, 8);

    // Every outside value in turn, in row 4 alone.
    for (float factor : outside) {
        SCOPED_TRACE(factor);
        chip.spot_efficiency[std::size_t(4) * kCols * spots + std::size_t(kRows - 1)] = factor;
        ExpectEngineFollowsLiteral(chip, start, 3);
    }

    const ChipModel spread(DrawChip(12, 17, {0, 0.15, 0, 0, std::nullopt, 26}));
    if (ChipModel::PacksFactors()) {
        EXPECT_GT(spread.PackedRowCount(), 0u);
        EXPECT_LT(spread.PackedRowCount(), 12u);
    }
}

// The chip's rows of detectors go to the two threads at whatever split the
// balance has come to: every split gives one thread's planes and noise.
TEST(VariationEngine, EverySplitOfTheRowsGivesOneThreadsResults)
{
    const ChipModel chip(DrawChip(12, 9, {0.05, 0.1, 0.05, 0.02, std::nullopt, 27}));
    NetworkRecord start = scenario::Network(12, 9);
    scenario::Randomise(start, 27, 3.0);
    NetworkRecord alone = start;
    CrossSumThreads single;
    ASSERT_TRUE(single.SetThreads(1));
    RunState aloneState;
    NoiseGenerator aloneNoise(8);
    std::vector<NetworkRecord> expected;
    for (int n = 0; n < 6; ++n) {
        Iterate(alone, aloneState, aloneNoise, chip, Summation::Ordered, &single);
        expected.push_back(alone);
    }
    for (int split : {3, 5, 7, 9}) {
        SCOPED_TRACE(split);
        CrossSumThreads threads;
        ForceTwoThreads(threads);
        threads.StartBalanceAt(12, split);
        NetworkRecord engine = start;
        RunState state;
        NoiseGenerator noise(8);
        for (int n = 0; n < 6; ++n) {
            Iterate(engine, state, noise, chip, Summation::Ordered, &threads);
            ASSERT_EQ(scenario::RecordDifference(engine, expected[n]), "") << "iteration " << n + 1;
        }
        EXPECT_EQ(noise.State(), aloneNoise.State());
    }
}

// Exact summation with a chip: each detector's weighted spot powers summed
// exactly and rounded once, as the literal stages do it in MPFR, on every
// vector path (the portable one too), over sizes, deviations and chip
// seeds; spot factors spread wide enough that some powers are far apart.
TEST(VariationEngine, ExactSumsMatchTheExactLiteralStagesOnEveryPath)
{
    std::vector<SimdPath> paths;
    for (SimdPath path : kAllSimdPaths)
        if (SimdPathSupported(path))
            paths.push_back(path);
    ASSERT_FALSE(paths.empty());
    const EngineCase cases[] = {
        {"spot efficiency", 5, 4, 10, {0, 0.1, 0, 0, std::nullopt, 12}, 2.0},
        {"spot efficiency, another chip", 5, 4, 10, {0, 0.1, 0, 0, std::nullopt, 13}, 2.0},
        {"gains and offsets, plain spots", 6, 7, 10, {0.1, 0, 0.1, 0.02, std::nullopt, 14}, 2.0},
        {"everything", 9, 13, 12, {0.05, 0.05, 0.05, 0.01, 0.01, 16}, 3.0},
        {"wide spreads", 11, 6, 12, {1.0, 2.0, 1.5, 0.5, 0.3, 17}, 3.0},
        {"2 x 2", 2, 2, 8, {0.1, 0.1, 0.1, 0.1, std::nullopt, 18}, 1.0},
        {"1 x 7", 1, 7, 6, {0.1, 0.3, 0, 0, std::nullopt, 22}, 1.0},
        {"2 x 100", 2, 100, 4, {0.05, 0.1, 0.05, 0.02, std::nullopt, 19}, 1.0},
        {"100 x 2", 100, 2, 4, {0.05, 0.1, 0.05, 0.02, 0.01, 20}, 1.0},
        {"37 x 41", 37, 41, 2, {0.05, 0.2, 0.05, 0.02, std::nullopt, 23}, 3.0},
    };
    for (const EngineCase &c : cases) {
        SCOPED_TRACE(c.name);
        const ChipModel chip(DrawChip(c.rows, c.cols, c.settings));
        NetworkRecord start = scenario::Network(c.rows, c.cols);
        scenario::Randomise(start, std::uint32_t(c.settings.seed), c.memorySpread);

        std::vector<NetworkRecord> expected;
        NetworkRecord literal = start;
        NoiseGenerator literalNoise(5);
        int iteration = 0;
        bool converged = false;
        for (int n = 0; n < c.iterations; ++n) {
            literal::Iterate(literal, iteration, converged, literalNoise, chip.chip(), nullptr, Summation::Exact);
            expected.push_back(literal);
        }

        for (SimdPath path : paths) {
            PathScope scope(path);
            SCOPED_TRACE(SimdPathName(path));
            NetworkRecord engine = start;
            RunState state;
            NoiseGenerator noise(5);
            for (int n = 0; n < c.iterations; ++n) {
                const StageResult result = Iterate(engine, state, noise, chip, Summation::Exact);
                ASSERT_EQ(result.error, FpError::None);
                ASSERT_EQ(scenario::RecordDifference(engine, expected[n]), "") << "iteration " << n + 1;
            }
        }
    }
}

// Where every spot power is alike and the spot factors differ from 1 by a
// few dozen ulps, the detector sums of a network lie within some hundred
// ulps of each other; a detector range of 1024 ulps around them and a
// 16-bit ADC turn every ulp of a sum into 64 levels. There the ordered and
// the exact sums give different input planes, and the simulation in each
// mode follows its own literal stages.
TEST(VariationSimulation, ExactSumsOfTheChipShowInTheInputPlane)
{
    const VariationSettings settings{0, 1e-14, 0, 0, std::nullopt, 41};
    const Chip chip = DrawChip(8, 8, settings);
    Simulation exact, ordered;
    for (Simulation *simulation : {&exact, &ordered}) {
        ASSERT_EQ(simulation->Allocate(8, 8), std::nullopt);
        simulation->FillRequest(10.0);
        for (auto [name, value] : {std::pair{"ip_MinusNoise", 0.0}, std::pair{"ip_PlusNoise", 0.0},
                                   std::pair{"ip_MinV", 0.0}, std::pair{"ip_MaxV", 4.0}})
            ASSERT_TRUE(simulation->SetParameter(name, value).Ok()) << name;
        ASSERT_TRUE(simulation->SetParameter("ip_Res", 16.0).Ok());
        ASSERT_EQ(simulation->SetVariation(settings), std::nullopt);
        simulation->Seed(1);
    }
    exact.SetSummation(Summation::Exact);

    // One spot's power before its factor: every output is the DAC's top
    // level after the first output stage (request 10, memory 0).
    const NetworkRecord &r = exact.Record();
    const double slope = (r.os_MaxOO - r.os_MinOO) / (r.op_MaxV - r.op_MinV);
    const double spot = (0.01 * r.os_Trans) * (slope * r.op_MaxV + (r.os_MinOO - slope * r.op_MinV)) / r.os_Spots;
    const double centre = 14.0 * spot;
    const double ulp = std::nextafter(centre, 1.0) - centre;
    for (Simulation *simulation : {&exact, &ordered}) {
        ASSERT_TRUE(simulation->SetParameter("os_MinDet", centre - 512 * ulp).Ok());
        ASSERT_TRUE(simulation->SetParameter("os_MaxDet", centre + 512 * ulp).Ok());
    }

    struct Oracle {
        NetworkRecord record;
        NoiseGenerator noise{1};
        int iteration = 0;
        bool converged = false;
    };
    Oracle exactOracle{exact.Record()}, orderedOracle{ordered.Record()};
    auto follow = [&](int iterations) {
        for (auto [simulation, oracle] : {std::pair{&exact, &exactOracle}, std::pair{&ordered, &orderedOracle}}) {
            ASSERT_TRUE(simulation->Iterate(iterations).Ok());
            for (int n = 0; n < iterations; ++n)
                literal::Iterate(oracle->record, oracle->iteration, oracle->converged, oracle->noise, chip, nullptr,
                                 simulation->SummationMode());
            EXPECT_EQ(scenario::RecordDifference(simulation->Record(), oracle->record), "")
                << SummationName(simulation->SummationMode()) << ", iteration " << oracle->iteration;
        }
    };
    follow(1);
    // Inside the range at every detector, and the modes apart at some.
    int apart = 0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            EXPECT_GT(exact.Record().InPlane[i][j], 0.0);
            EXPECT_LT(exact.Record().InPlane[i][j], 4.0);
            apart += exact.Record().InPlane[i][j] != ordered.Record().InPlane[i][j];
        }
    EXPECT_GT(apart, 0);
    follow(4);
}

// A chip that is off, or that has every standard deviation 0, leaves the
// engine's results those of the plain stages, bit for bit.
TEST(VariationEngine, ChipOffIsThePlainEngine)
{
    for (const VariationSettings &settings : {VariationSettings{}, VariationSettings{0, 0, 0, 0, std::nullopt, 99}}) {
        const ChipModel chip(DrawChip(8, 8, settings));
        EXPECT_FALSE(chip.On());
        NetworkRecord plain = scenario::Network(8, 8);
        scenario::Randomise(plain, 3, 2.0);
        NetworkRecord varied = plain;
        RunState plainState, variedState;
        NoiseGenerator plainNoise(4), variedNoise(4);
        for (int n = 0; n < 10; ++n) {
            Iterate(plain, plainState, plainNoise);
            Iterate(varied, variedState, variedNoise, chip);
            ASSERT_EQ(scenario::RecordDifference(varied, plain), "");
        }
        EXPECT_EQ(variedState.Converged, plainState.Converged);
    }
}

TEST(VariationEngine, ChipOfAnotherSizeIsRefused)
{
    const ChipModel chip(DrawChip(4, 5, {0.1, 0.1, 0, 0, std::nullopt, 1}));
    NetworkRecord record = scenario::Network(5, 4);
    NoiseGenerator noise(1);
    EXPECT_THROW(chip.InputStage(record, noise), std::invalid_argument);
}

// ----------------------------------------------------------- the simulation

namespace {

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// The core runs the chip's model when variation is on, the plain model when
// it is turned off again, and draws the chip anew for a new size.
TEST(VariationSimulation, RunsTheChipWhileVariationIsOn)
{
    const VariationSettings settings{0.05, 0.1, 0.05, 0.01, 0.005, 31};
    Simulation simulation;
    ASSERT_EQ(simulation.Allocate(6, 5), std::nullopt);
    EXPECT_EQ(simulation.Variation(), nullptr);
    scenario::Randomise(simulation.Record(), 8, 2.0);
    ASSERT_EQ(simulation.SetVariation(settings), std::nullopt);
    ASSERT_NE(simulation.Variation(), nullptr);
    simulation.Seed(77);

    NetworkRecord literal = simulation.Record();
    NoiseGenerator noise(77);
    int iteration = 0;
    bool converged = false;
    const Chip chip = DrawChip(6, 5, settings);
    ASSERT_TRUE(simulation.Iterate(15).Ok());
    for (int n = 0; n < 15; ++n)
        literal::Iterate(literal, iteration, converged, noise, chip);
    EXPECT_EQ(scenario::RecordDifference(simulation.Record(), literal), "");

    ASSERT_EQ(simulation.SetVariation(std::nullopt), std::nullopt);
    EXPECT_EQ(simulation.Variation(), nullptr);
    ASSERT_TRUE(simulation.Iterate(5).Ok());
    for (int n = 0; n < 5; ++n)
        literal::Iterate(literal, iteration, converged, noise);
    EXPECT_EQ(scenario::RecordDifference(simulation.Record(), literal), "");

    // Settings with every part off are variation off; bad settings change nothing.
    ASSERT_EQ(simulation.SetVariation(VariationSettings{0, 0, 0, 0, std::nullopt, 5}), std::nullopt);
    EXPECT_EQ(simulation.Variation(), nullptr);
    ASSERT_EQ(simulation.SetVariation(settings), std::nullopt);
    EXPECT_NE(simulation.SetVariation(VariationSettings{-1, 0, 0, 0, std::nullopt, 5}), std::nullopt);
    ASSERT_NE(simulation.Variation(), nullptr);
    EXPECT_EQ(simulation.Variation()->chip().settings.vcsel_gain_sd, 0.05);

    // Exact summation sums the chip's weighted spots exactly.
    simulation.SetSummation(Summation::Exact);
    ASSERT_TRUE(simulation.Iterate(4).Ok());
    for (int n = 0; n < 4; ++n)
        literal::Iterate(literal, iteration, converged, noise, chip, nullptr, Summation::Exact);
    EXPECT_EQ(scenario::RecordDifference(simulation.Record(), literal), "");
    simulation.SetSummation(Summation::Ordered);

    ASSERT_EQ(simulation.Allocate(3, 8), std::nullopt);
    ASSERT_NE(simulation.Variation(), nullptr);
    EXPECT_EQ(simulation.Variation()->chip().vcsel_gain, DrawChip(3, 8, settings).vcsel_gain);
}

// A log made with variation has its settings beside it; the side file is
// made first and exclusively, and no log is left without it.
TEST(VariationSimulation, LogGetsItsSideFile)
{
    TempDir dir("nn-variation");
    ASSERT_TRUE(dir.Valid());
    const VariationSettings settings{0.1, 0.0, 0.25, 0.001, std::nullopt, 9000000000000000000ull};
    Simulation simulation;
    ASSERT_EQ(simulation.Allocate(4, 4), std::nullopt);
    ASSERT_EQ(simulation.SetVariation(settings), std::nullopt);

    const std::string log = dir.Path("run.out");
    ASSERT_EQ(simulation.OpenLog(log).status, LogOpenResult::Status::Opened);
    EXPECT_EQ(ReadText(log + ".variation.toml"), FormatVariationFile(settings));
    EXPECT_NE(simulation.SetVariation(std::nullopt), std::nullopt) << "refused while the log is open";
    EXPECT_NE(simulation.Variation(), nullptr);
    simulation.CloseLog();

    // The side file's numbers read back as the same values.
    std::istringstream lines(ReadText(log + ".variation.toml"));
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(lines, line);)
        if (const auto equals = line.find(" = "); equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 3);
    EXPECT_EQ(std::stod(values.at("vcsel_gain_sd")), 0.1);
    EXPECT_EQ(std::stod(values.at("spot_sd")), 0.0);
    EXPECT_EQ(std::stod(values.at("detector_gain_sd")), 0.25);
    EXPECT_EQ(std::stod(values.at("detector_offset_sd")), 0.001);
    EXPECT_EQ(values.count("noise_sd"), 0u) << "uniform noise";
    EXPECT_EQ(values.at("seed"), "9000000000000000000");

    // An existing side file: nothing is created or touched.
    const std::string taken = dir.Path("taken.out");
    std::ofstream(taken + ".variation.toml") << "mine";
    EXPECT_EQ(simulation.OpenLog(taken).status, LogOpenResult::Status::Exists);
    EXPECT_FALSE(std::filesystem::exists(taken));
    EXPECT_EQ(ReadText(taken + ".variation.toml"), "mine");
    // An existing log: the side file made for it goes again.
    EXPECT_EQ(simulation.OpenLog(log).status, LogOpenResult::Status::Exists);
    EXPECT_TRUE(std::filesystem::exists(log + ".variation.toml"));
    const std::string other = dir.Path("other.out");
    std::ofstream(other) << "log";
    EXPECT_EQ(simulation.OpenLog(other).status, LogOpenResult::Status::Exists);
    EXPECT_FALSE(std::filesystem::exists(other + ".variation.toml"));

    // The window's naming: the first free Kvor name gets one too.
    const LogOpenResult named = simulation.OpenLogInDirectory(dir.path());
    ASSERT_EQ(named.status, LogOpenResult::Status::Opened);
    EXPECT_EQ(ReadText(dir.Path(named.name + ".variation.toml")), FormatVariationFile(settings));
    simulation.CloseLog();

    // Without variation no side file is written.
    ASSERT_EQ(simulation.SetVariation(std::nullopt), std::nullopt);
    ASSERT_EQ(simulation.OpenLog(dir.Path("plain.out")).status, LogOpenResult::Status::Opened);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("plain.out.variation.toml")));
}

TEST(VariationSimulation, SettingsByName)
{
    VariationSettings settings;
    EXPECT_EQ(SetVariationSetting(settings, "vcsel_gain_sd", "0.05"), "");
    EXPECT_EQ(SetVariationSetting(settings, "spot_sd", "1e-2"), "");
    EXPECT_EQ(SetVariationSetting(settings, "detector_gain_sd", "0"), "");
    EXPECT_EQ(SetVariationSetting(settings, "detector_offset_sd", "0.003"), "");
    EXPECT_EQ(SetVariationSetting(settings, "noise_sd", "0.02"), "");
    EXPECT_EQ(SetVariationSetting(settings, "seed", "9223372036854775807"), "");
    EXPECT_EQ(settings.vcsel_gain_sd, 0.05);
    EXPECT_EQ(settings.spot_sd, 0.01);
    EXPECT_EQ(settings.detector_offset_sd, 0.003);
    EXPECT_EQ(settings.noise_sd, 0.02);
    EXPECT_EQ(settings.seed, kMaxChipSeed);

    const VariationSettings before = settings;
    const std::pair<const char *, const char *> bad[] = {
        {"spot_sd", "-0.1"}, {"spot_sd", "nan"},   {"spot_sd", "1,5"}, {"noise_sd", ""},
        {"seed", "-1"},      {"seed", "1.5"},      {"seed", "9223372036854775808"},
        {"seed", "+3"},      {"gain", "0.1"},
    };
    for (const auto &[name, text] : bad) {
        EXPECT_NE(SetVariationSetting(settings, name, text), "") << name << "=" << text;
        EXPECT_EQ(settings.spot_sd, before.spot_sd);
        EXPECT_EQ(settings.noise_sd, before.noise_sd);
        EXPECT_EQ(settings.seed, before.seed);
    }
}
