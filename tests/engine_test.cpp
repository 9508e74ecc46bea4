/*
 * Checks the engine's quantiser, cross sums, detector and noise passes, its three stages and the
 * parameter check, mostly bit by bit against the plain `literal` reference or against numbers
 * worked out in the test. SupportedPaths lists the vector paths of this processor and PathScope
 * selects one for a block, so the same input goes through one path after another. The selected
 * path is global state, and each scope puts it back at its end. CompareWithLiteral steps two
 * copies of one network side by side from one seed and stops at the first difference.
 * Floating-point flags stay up until cleared, so the tests that read them clear them just before
 * the call they watch.
 */
#include "CorrectExp.h"
#include "EngineCross.h"
#include "EnginePasses.h"
#include "EngineLevels.h"
#include "Iteration.h"
#include "Literal.h"
#include "LogFile.h"
#include "LogText.h"
#include "ParameterCheck.h"
#include "NetworkRecord.h"
#include "Parameters.h"
#include "Quantiser.h"
#include "Scenario.h"
#include "exp_check.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cfenv>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

using scenario::SameBits;

// Also a marker: as an expected value it says that no fixed number is given, and as the filling of
// a result vector it makes an element that was never written fail the comparison.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A vector path and, for the portable path, the Highway target its
// sigmoid runs on (0: the one Highway chooses).
struct PathChoice {
    SimdPath path;
    std::int64_t highway;
    // Goes into the failure messages; for the portable path it also names the Highway target,
    // since the same path is then listed several times.
    std::string name;
};

// Every path this processor has; the portable one once for every Highway
// target this processor has and the build compiled.
std::vector<PathChoice> SupportedPaths()
{
    std::vector<PathChoice> paths;
    for (SimdPath path : kAllSimdPaths) {
        if (!SimdPathSupported(path))
            continue;
        // The other paths get one entry each, with target 0, so Highway's own choice is left alone
        // while they run.
        if (path != SimdPath::Portable) {
            paths.push_back({path, 0, SimdPathName(path)});
            continue;
        }
        for (std::int64_t target : hwy::SupportedAndGeneratedTargets())
            paths.push_back({path, target, std::string(SimdPathName(path)) + " on " + hwy::TargetName(target)});
    }
    return paths;
}

// Selects a vector path for one scope and goes back to the best one after.
class PathScope {
public:
    // A selection that fails is recorded but does not end the test: the fatal ASSERT macros return
    // from the function and cannot be used in a constructor.
    explicit PathScope(const PathChoice &choice)
    {
        EXPECT_TRUE(SelectSimdPath(choice.path));
        hwy::SetSupportedTargetsForTest(choice.highway);
    }
    // Goes back to the best path, not to the one selected before, so scopes must not be nested:
    // the end of an inner one would also end the choice of the outer one.
    ~PathScope()
    {
        // Both settings outlive the object. A Highway target still forced here would also be used
        // by the tests that run later.
        hwy::SetSupportedTargetsForTest(0);
        SelectSimdPath(BestSimdPath());
    }
};

// ---------------------------------------------------------------- quantiser

struct QuantiserCase {
    const char *name;
    double minimum, maximum, bits, value;
    double expected;   // NaN: only compared with the literal walk
};

// A value through the level table of its converter, as the stages quantise.
double TableQuantise(double minimum, double maximum, double bits, double value)
{
    return Levels(minimum, maximum, bits).Quantise(value);
}

// Levels are running sums of the step, not multiples of it, and this decides ties. 2.5 is halfway
// between levels 127 and 128 of 8 bits on paper, but the sum for level 128 is 2.509803921568623, a
// little under 640 / 255 = 2.5098039215686274, so 2.5 is just past the switch and goes up. With 1
// or 2 bits the same 2.5 is a true tie and goes down.
TEST(Quantiser, KnownLevelsAndEnds)
{
    // The largest double that is not clamped. It goes to the sum of 255 steps, 4.999999999999987,
    // while 5.0 itself gives 5.0: the top level and the maximum are two different results.
    const double justBelowFive = std::nextafter(5.0, 0.0);
    // In the rows with equal ends the minimum is -0.0 and the maximum 0.0. The two compare equal,
    // but the results are compared by their bits, so the sign shows which end was returned.
    const QuantiserCase cases[] = {
        {"below the minimum", 0.0, 5.0, 8, -1.0, 0.0},
        {"at the minimum", 0.0, 5.0, 8, 0.0, 0.0},
        {"above the maximum", 0.0, 5.0, 8, 7.0, 5.0},
        {"at the maximum", 0.0, 5.0, 8, 5.0, 5.0},
        {"1.0 is the running sum of 51 steps", 0.0, 5.0, 8, 1.0, 1.0000000000000007},
        {"2.5 goes to level 128", 0.0, 5.0, 8, 2.5, 2.509803921568623},
        {"4.99 goes to level 254", 0.0, 5.0, 8, 4.99, 4.980392156862732},
        {"0.01 goes to the step", 0.0, 5.0, 8, 0.01, 5.0 / 255.0},
        {"4.9999 goes to the sum of 255 steps", 0.0, 5.0, 8, 4.9999, 4.999999999999987},
        {"just below 5 goes to the sum of 255 steps", 0.0, 5.0, 8, justBelowFive, 4.999999999999987},
        {"the sum of 255 steps itself", 0.0, 5.0, 8, 4.999999999999987, 4.999999999999987},
        {"1 bit, the midpoint goes down", 0.0, 5.0, 1, 2.5, 0.0},
        {"1 bit, above the midpoint goes up", 0.0, 5.0, 1, std::nextafter(2.5, 5.0), 5.0},
        {"2 bits, 2.5 goes to 5/3", 0.0, 5.0, 2, 2.5, 1.6666666666666667},
        {"equal ends, above goes to the maximum", -0.0, 0.0, 8, 1.0, 0.0},
        {"equal ends, at them goes to the minimum", -0.0, 0.0, 8, 0.0, -0.0},
        {"equal ends, below goes to the minimum", -0.0, 0.0, 8, -1.0, -0.0},
        {"reversed ends, between goes to the minimum", 5.0, 0.0, 8, 3.0, 5.0},
        {"reversed ends, above goes to the maximum", 5.0, 0.0, 8, 6.0, 0.0},
        {"negative minimum", -2.5, 2.5, 3, 0.1, kNaN},
        {"12 bits", -1.0, 4.0, 12, 1.2345, kNaN},
        {"16 bits", 0.0, 5.0, 16, 3.3333, kNaN},
        {"a NaN value stays NaN", 0.0, 5.0, 8, kNaN, kNaN},
    };
    for (const QuantiserCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The walk itself, and the level table the stages look values up in.
        for (const double got : {Quantise(c.minimum, c.maximum, c.bits, c.value), TableQuantise(c.minimum, c.maximum, c.bits, c.value)}) {
            // For a NaN input only the fact that the result is NaN counts, not its sign or
            // payload, and the literal walk is not asked.
            if (std::isnan(c.value)) {
                EXPECT_TRUE(std::isnan(got));
                continue;
            }
            EXPECT_TRUE(SameBits(got, literal::Quantise(c.minimum, c.maximum, c.bits, c.value)))
                << got << " vs literal " << literal::Quantise(c.minimum, c.maximum, c.bits, c.value);
            // The fixed number comes on top of the literal walk: it would also catch a mistake
            // that the engine and the reference share.
            if (!std::isnan(c.expected)) {
                EXPECT_TRUE(SameBits(got, c.expected)) << "got " << got;
            }
        }
    }
}

// Every level, its neighbours in the doubles and the midpoints between
// levels are where a table lookup can be off by one; the bulk lookup of the
// stages is checked on the same values on every vector path.
TEST(Quantiser, MatchesTheWalkAroundEveryLevel)
{
    // A fixed seed, so a failure comes back with the same ranges and values in the next run.
    std::mt19937 random(20240601);
    std::uniform_real_distribution<double> minimum(-10.0, 10.0);
    // Exponents of ten: the ranges are between 1e-6 and about 31.6 wide, with narrow ones as
    // likely as wide ones.
    std::uniform_real_distribution<double> logSpan(-6.0, 1.5);
    for (int round = 0; round < 40; ++round) {
        const double lo = minimum(random);
        const double hi = lo + std::pow(10.0, logSpan(random));
        // 1 to 12 bits in turn, so each resolution meets at least three different ranges in the 40
        // rounds.
        const int bits = 1 + round % 12;
        SCOPED_TRACE(testing::Message() << "range " << lo << " .. " << hi << ", " << bits << " bits");

        std::vector<double> values = {-INFINITY, INFINITY, kNaN};
        const double step = (hi - lo) / (std::pow(2.0, bits) - 1.0);
        // Runs one step past the maximum, so the last level is reached even when the running sum
        // drifts. The loop ends because the step stays far above the spacing of the doubles: at
        // worst 1e-6 / 4095, about 2.4e-10, against about 1.8e-15 near 10.
        for (double level = lo; level < hi + step; level += step) {
            values.push_back(level);
            values.push_back(std::nextafter(level, -INFINITY));
            values.push_back(std::nextafter(level, INFINITY));
            values.push_back(level + step / 2);   // about the tie between two levels
            values.push_back(level - step / 2);
        }
        // One step beyond each end, so that some of the random values are clamped.
        std::uniform_real_distribution<double> inside(lo - step, hi + step);
        for (int n = 0; n < 200; ++n)
            values.push_back(inside(random));
        // Mixes clamped, NaN and ordinary values within one vector. In sorted order, neighbouring
        // lanes would nearly always take the same way through the lookup.
        std::shuffle(values.begin(), values.end(), random);

        // Filled after the shuffle, because the results are matched to the values by index.
        std::vector<double> expected;
        for (double v : values)
            expected.push_back(std::isnan(v) ? kNaN : literal::Quantise(lo, hi, bits, v));

        auto check = [&](const char *how, const std::vector<double> &got) {
            int mismatches = 0;
            for (std::size_t n = 0; n < values.size(); ++n) {
                const bool same = std::isnan(values[n]) ? std::isnan(got[n]) : SameBits(got[n], expected[n]);
                // Every mismatch is counted but only the first three are printed, so one wrong
                // table does not fill the output with thousands of lines.
                if (!same && ++mismatches <= 3)
                    ADD_FAILURE() << how << ", value " << values[n] << ": " << got[n] << " vs literal "
                                  << expected[n];
            }
        };
        std::vector<double> one;
        for (double v : values)
            one.push_back(TableQuantise(lo, hi, bits, v));
        check("one at a time", one);
        for (const PathChoice &path : SupportedPaths()) {
            PathScope scope(path);
            // QuantiseAll overwrites its input, so each path gets a fresh copy.
            std::vector<double> all = values;
            Levels(lo, hi, bits).QuantiseAll(all.data(), all.size());
            check(path.name.c_str(), all);
        }
    }
}

// The bulk lookup decides most values with one table read from its estimate
// and a margin; the values where that could go wrong are the levels and the
// switches between a level and the one below it. Densely around each of
// them, on tables with ordinary, odd and degenerate ranges, every path gives
// what the one-value lookup gives (itself checked against the walk above).
TEST(Quantiser, OneLookupMatchesTheSumsAroundEveryDecision)
{
    struct Case {
        const char *name;
        double minimum, maximum, bits;
        bool oneLookup;   // the margin is expected to be usable
    } cases[] = {
        {"0 .. 5, 8 bits", 0.0, 5.0, 8, true},
        {"across zero", -2.5, 2.5, 3, true},
        {"12 bits", -1.0, 4.0, 12, true},
        {"16 bits", 0.0, 5.0, 16, true},
        {"1 bit", 0.0, 1.0, 1, true},
        {"a fraction of a bit", -7.0, -3.0, 5.5, true},
        {"just above 2 bits", 0.0, 3.0, 2.0000001, true},
        {"narrow", 0.1, 0.2, 7, true},
        {"near 1e15, steps of 31 units in the last place", 1e15, 1e15 + 1000.0, 8, false},
        {"steps of 44 units in the last place", 1.0, 1.0 + 1e-11, 10, false},
        {"16 bits far from zero", 3.0, 3.000001, 16, false},
        {"subnormal range", 0.0, 1e-310, 4, false},
        {"tiny normal range", -1e-300, 1e-300, 10, false},
        {"huge", 1e300, 1.7e308, 6, false},
        {"overflowing range", -1.7e308, 1.7e308, 4, false},
    };
    std::mt19937 random(99);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const LevelTable &table = Levels(c.minimum, c.maximum, c.bits);
        // A row with false claims nothing about its margin; such a table is judged by its results
        // alone.
        if (c.oneLookup) {
            EXPECT_GT(table.margin(), 0.0);
            EXPECT_LE(table.margin(), 0x1p-20);
        }
        std::vector<double> values = {c.minimum, c.maximum, -INFINITY, INFINITY, kNaN,
                                      std::nextafter(c.minimum, INFINITY), std::nextafter(c.maximum, -INFINITY)};
        // Adds 13 values: x itself and the six nearest doubles on each side of it.
        auto around = [&](double x) {
            double up = x, down = x;
            values.push_back(x);
            for (int n = 0; n < 6; ++n) {
                up = std::nextafter(up, INFINITY);
                down = std::nextafter(down, -INFINITY);
                values.push_back(up);
                values.push_back(down);
            }
        };
        const double step = (c.maximum - c.minimum) / (std::pow(2.0, c.bits) - 1.0);
        // For -1.7e308 .. 1.7e308 the difference of the ends overflows and the step is infinite.
        // Neither the walk over the levels nor the random distribution could work with that, so
        // only the ends, their neighbours, the infinities and NaN are tried there.
        if (std::isfinite(step)) {
            double level = c.minimum;
            // 16 bits need 65535 steps, which fits under the cap; the cap ends the loop if
            // rounding makes the steps too short to reach the maximum in time.
            for (int k = 0; k < 70000 && level < c.maximum; ++k) {
                const double next = level + step;
                // Three places for each level: the level, the switch worked out backwards from it,
                // and the plain midpoint. In doubles next - step need not give level again, so the
                // last two can differ in their last places, and both are covered.
                around(next);
                around((next - step) + step / 2);   // the switch between the level and the one below
                around(level + (next - level) / 2);
                level = next;
            }
            std::uniform_real_distribution<double> inside(c.minimum, c.maximum);
            for (int n = 0; n < 1000; ++n)
                values.push_back(inside(random));
            // Just above the minimum, where the estimate is within the
            // margin of 0.
            for (int k = 10; k <= 60; ++k)
                values.push_back(c.minimum + std::ldexp(step, -k));
        }
        std::shuffle(values.begin(), values.end(), random);
        // The inexact and underflow flags are left out: ordinary rounding raises inexact, so it
        // says nothing about an error.
        constexpr int kWatched = FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO;
        std::vector<double> expected;
        // The one-value lookup sets the standard for the flags too: what it raises over the whole
        // list is what each path must raise.
        std::feclearexcept(FE_ALL_EXCEPT);
        for (double v : values)
            expected.push_back(table.Quantise(v));
        const int flags = std::fetestexcept(kWatched);
        for (const PathChoice &path : SupportedPaths()) {
            PathScope scope(path);
            std::vector<double> all = values;
            // Cleared after the path is selected and the values are copied, so that neither counts
            // towards the bulk lookup.
            std::feclearexcept(FE_ALL_EXCEPT);
            Levels(c.minimum, c.maximum, c.bits).QuantiseAll(all.data(), all.size());
            // Compared for equality, so a flag that is missing fails just as one too many does.
            EXPECT_EQ(std::fetestexcept(kWatched), flags) << path.name;
            int mismatches = 0;
            for (std::size_t n = 0; n < values.size(); ++n) {
                const bool same = std::isnan(values[n]) ? std::isnan(all[n]) : SameBits(all[n], expected[n]);
                if (!same && ++mismatches <= 3)
                    ADD_FAILURE() << path.name << ", value " << values[n] << ": " << all[n] << " vs "
                                  << expected[n];
            }
        }
    }
}

// More ranges in turn than the quantiser keeps tables for.
TEST(Quantiser, ManyRangesInTurn)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int n = 0; n < 50; ++n)
        for (int r = 0; r < 12; ++r) {
            // Twelve ranges with 4 to 8 bits, for example -7 .. 6.25 with 6 bits for r = 7. They
            // come round 50 times, so a table mixed up with that of another range would show in a
            // later round.
            const double lo = -r, hi = 1.0 + r * 0.75, bits = 4 + r % 5;
            const double v = lo + unit(random) * (hi - lo);
            ASSERT_TRUE(SameBits(TableQuantise(lo, hi, bits, v), literal::Quantise(lo, hi, bits, v)))
                << "range " << r << " value " << v;
        }
}

// Resolutions the walk cannot use and ranges whose sums stop growing give NaN
// and raise the invalid-operation flag; the ends still clamp without a flag.
TEST(Quantiser, UndefinedLevelsAreNaNWithTheInvalidFlag)
{
    // In the last case the step is 1e-12 / 65535, about 1.5e-17, while the doubles just above 1
    // are 2.2e-16 apart: adding the step to 1.0 gives 1.0 again, and a walk would never get
    // anywhere.
    struct Case {
        const char *name;
        double minimum, maximum, bits;
    } cases[] = {
        {"0 bits", 0.0, 5.0, 0},
        {"negative bits", 0.0, 5.0, -1},
        {"half a bit", 0.0, 5.0, 0.5},
        {"17 bits", 0.0, 5.0, 17},
        {"range narrower than the step can resolve", 1.0, 1.0 + 1e-12, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both functions take the same four numbers, so one loop over their addresses holds the
        // direct walk and the table to the same rule.
        for (auto quantise : {&Quantise, &TableQuantise}) {
            // Must lie strictly between the ends: a value at or beyond an end is clamped and never
            // meets the undefined levels.
            const double inside = c.minimum + (c.maximum - c.minimum) / 2;
            std::feclearexcept(FE_ALL_EXCEPT);
            EXPECT_TRUE(std::isnan(quantise(c.minimum, c.maximum, c.bits, inside)));
            EXPECT_TRUE(std::fetestexcept(FE_INVALID));

            // The NaN before this has raised the invalid flag; without a second clearing the check
            // that clamping leaves it down would fail.
            std::feclearexcept(FE_ALL_EXCEPT);
            EXPECT_EQ(quantise(c.minimum, c.maximum, c.bits, c.minimum - 1), c.minimum);
            EXPECT_EQ(quantise(c.minimum, c.maximum, c.bits, c.maximum + 1), c.maximum);
            EXPECT_FALSE(std::fetestexcept(FE_INVALID));
        }
    }

}

// ------------------------------------------------------------- cross sums

std::vector<double> LiteralCrossSums(const std::vector<double> &opt, int rows, int cols)
{
    // The reference for the order of additions: the column from top to bottom, then the row from
    // left to right, the neuron itself left out of both. Additions of doubles round, so another
    // order can give other bits, and the engine has to keep to this one.
    std::vector<double> sums(opt.size());
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            // Starting at +0.0 is part of the result: +0.0 plus any number of -0.0 stays +0.0.
            double sum = 0.0;
            for (int k = 0; k < rows; ++k)
                if (k != i)
                    sum = sum + opt[k * cols + j];
            for (int k = 0; k < cols; ++k)
                if (k != j)
                    sum = sum + opt[i * cols + k];
            sums[i * cols + j] = sum;
        }
    return sums;
}

// Runs the engine on whichever path is selected at the moment; the caller holds the PathScope.
std::vector<double> EngineCrossSums(const std::vector<double> &opt, int rows, int cols)
{
    // The sums start as NaN, so a neuron that the engine leaves out cannot pass by holding a
    // plausible 0.
    std::vector<double> sums(opt.size(), kNaN);
    CrossSums(opt.data(), rows, cols, sums.data());
    return sums;
}

TEST(CrossSums, TwoByTwoTakesOnlyTheRowAndColumnPartner)
{
    // Powers of two: each sum shows which neurons went into it.
    const std::vector<double> opt = {1, 2, 4, 8};
    for (const PathChoice &path : SupportedPaths()) {
        PathScope scope(path);
        // Written as column partner plus row partner. Neuron 0 has 4 below it and 2 beside it,
        // which gives 6; its own 1 and the 8 on the diagonal must not appear.
        EXPECT_EQ(EngineCrossSums(opt, 2, 2), (std::vector<double>{4 + 2, 8 + 1, 1 + 8, 2 + 4}))
            << path.name;
    }
}

// Values of very different sizes and signs make every change of order show.
TEST(CrossSums, SameDoublesAsThePlainLoopOnEveryPath)
{
    // The numbers of columns fall on and off the vector widths: with eight lanes 16 and 64 leave
    // nothing over, 33 and 65 leave one column and 47 leaves seven.
    const std::pair<int, int> sizes[] = {{2, 2}, {2, 3}, {3, 2}, {5, 7}, {7, 5}, {2, 100}, {100, 2}, {9, 16},
                                         {16, 9}, {11, 33}, {4, 47}, {13, 64}, {3, 65}, {100, 100}};
    std::mt19937 random(99);
    std::uniform_real_distribution<double> exponent(-20.0, 20.0);
    std::uniform_int_distribution<int> pick(0, 9);
    for (auto [rows, cols] : sizes) {
        std::vector<double> opt(std::size_t(rows) * cols);
        for (double &x : opt) {
            // One value in ten is -0.0 and one is 0.0; of the rest, odd picks are negative and
            // even ones positive, with sizes from 1e-20 to 1e20.
            const int p = pick(random);
            x = p == 0 ? -0.0 : p == 1 ? 0.0 : (p % 2 ? -1 : 1) * std::pow(10.0, exponent(random));
        }
        // Worked out once for each size, since it does not depend on the vector path.
        const std::vector<double> expected = LiteralCrossSums(opt, rows, cols);
        for (const PathChoice &path : SupportedPaths()) {
            PathScope scope(path);
            const std::vector<double> got = EngineCrossSums(opt, rows, cols);
            for (std::size_t n = 0; n < got.size(); ++n)
                ASSERT_TRUE(SameBits(got[n], expected[n]))
                    << path.name << " " << rows << "x" << cols << " neuron " << n << ": " << got[n]
                    << " vs " << expected[n];
        }
    }
}

// Networks side by side, one per vector lane: each plane's sums are its
// own plain loop's, for counts that fill the vectors, leave lanes over, or
// are fewer than one vector, and an all -0.0 plane among the others.
TEST(CrossSums, NetworksSideBySideGiveEachPlaneItsPlainLoop)
{
    const std::pair<int, int> sizes[] = {{2, 2}, {4, 4}, {3, 7}, {8, 8}, {16, 5}, {3, 17}, {5, 9}, {2, 33}};
    // With eight lanes, 8 fills one vector, 11 leaves three networks over, 17 is two vectors and
    // one network, and 1 and 3 never fill one.
    const std::size_t counts[] = {1, 3, 8, 11, 17};
    std::mt19937 random(7);
    std::uniform_real_distribution<double> exponent(-20.0, 20.0);
    std::uniform_int_distribution<int> pick(0, 9);
    for (auto [rows, cols] : sizes) {
        const std::size_t neurons = std::size_t(rows) * std::size_t(cols);
        for (std::size_t networks : counts) {
            // The planes lie one after another, each in row order: neuron n of network k is at k *
            // neurons + n.
            std::vector<double> opt(networks * neurons);
            for (double &x : opt) {
                const int p = pick(random);
                x = p == 0 ? -0.0 : p == 1 ? 0.0 : (p % 2 ? -1 : 1) * std::pow(10.0, exponent(random));
            }
            // Plane 1 becomes all -0.0 while its neighbours hold ordinary values. Its sums must
            // still be +0.0, as they are for that network alone.
            if (networks > 2)
                std::fill_n(opt.begin() + std::ptrdiff_t(neurons), neurons, -0.0);
            // Infinities of both signs and a NaN with a payload in one network.
            if (networks > 3) {
                // Index 3 is the fourth plane, which is why more than three networks are needed.
                double *third = opt.data() + 3 * neurons;
                // The infinities sit in opposite corners, so the neurons in the other two corners
                // have both in their sums. The results are compared by bits, so the NaN in the
                // middle must also come through with the payload that the plain loop leaves.
                third[0] = std::numeric_limits<double>::infinity();
                third[neurons - 1] = -std::numeric_limits<double>::infinity();
                third[neurons / 2] = std::bit_cast<double>(std::uint64_t(0x7ff8000000000123));
            }
            for (const PathChoice &path : SupportedPaths()) {
                PathScope scope(path);
                std::vector<double> got(opt.size(), kNaN);
                CrossSumsOfNetworks(opt.data(), rows, cols, networks, got.data());
                for (std::size_t k = 0; k < networks; ++k) {
                    // Cut out as a network of its own, so that the reference cannot see the
                    // neighbouring planes.
                    const std::vector<double> plane(opt.begin() + std::ptrdiff_t(k * neurons),
                                                    opt.begin() + std::ptrdiff_t((k + 1) * neurons));
                    const std::vector<double> expected = LiteralCrossSums(plane, rows, cols);
                    for (std::size_t n = 0; n < neurons; ++n)
                        ASSERT_TRUE(SameBits(got[k * neurons + n], expected[n]))
                            << path.name << " " << rows << "x" << cols << " of " << networks << ", network " << k
                            << " neuron " << n;
                }
            }
        }
    }
}

// The detectors of networks side by side: each plane and each generator
// as DetectorPass leaves them for that network alone, for counts that fill
// the groups of eight or leave networks over, and planes too large for a
// group.
TEST(DetectorPass, NetworksSideBySideGiveEachNetworkItsOwnPass)
{
    std::mt19937 random(17);
    std::uniform_real_distribution<double> power(0.0, 1e-3);
    for (std::size_t neurons : {4u, 16u, 63u, 256u, 300u}) {
        // For groups of eight: 8 and 24 come out even, 13 leaves five networks over, and 1 and 7
        // do not fill a group.
        for (std::size_t networks : {1u, 7u, 8u, 13u, 24u}) {
            std::vector<double> input(neurons * networks);
            for (double &x : input)
                x = power(random);
            // Each network has a generator with a seed of its own, so numbers drawn from a
            // neighbour's generator would change the result.
            std::vector<NoiseGenerator> noise;
            for (std::size_t k = 0; k < networks; ++k)
                noise.emplace_back(std::uint32_t(random()));
            for (const PathChoice &path : SupportedPaths()) {
                PathScope scope(path);
                std::vector<double> together = input, alone = input;
                // The generators are copied as well as the inputs: a pass moves them on, and every
                // path has to start from the same states.
                std::vector<NoiseGenerator> togetherNoise = noise, aloneNoise = noise;
                // The four numbers are the slope, the intercept, the span of the noise and its
                // lowest value, so the noise runs from -0.05 to 0.05.
                DetectorPassOfNetworks(together.data(), neurons, networks, 11111.1, -0.33, 0.1, -0.05,
                                       togetherNoise.data());
                for (std::size_t k = 0; k < networks; ++k)
                    DetectorPass(alone.data() + k * neurons, neurons, 11111.1, -0.33, 0.1, -0.05, aloneNoise[k]);
                // Equal end states show that no generator was moved too far, which the values
                // alone would not: numbers drawn in advance and thrown away leave the plane
                // correct.
                for (std::size_t k = 0; k < networks; ++k)
                    ASSERT_EQ(togetherNoise[k].State(), aloneNoise[k].State()) << path.name << " network " << k;
                for (std::size_t n = 0; n < together.size(); ++n)
                    ASSERT_TRUE(SameBits(together[n], alone[n]))
                        << path.name << " " << neurons << " neurons of " << networks << ", value " << n;
            }
        }
    }
}

// The detectors and the noise alone against the generator's numbers drawn
// one by one, for counts below, at and past the draws side by side and
// their chunks.
TEST(DetectorPass, DrawsTheGeneratorsNumbersInOrder)
{
    const double slope = 11111.1, intercept = -0.33, span = 0.1, low = -0.05;
    std::mt19937 random(23);
    std::uniform_real_distribution<double> power(0.0, 1e-3);
    // 0 must draw nothing and leave the generator at its seed. The other counts lie just below, at
    // and above 32 and 256, or are several times as large.
    for (std::size_t count : {0u, 1u, 31u, 32u, 33u, 255u, 256u, 257u, 1000u, 1024u}) {
        std::vector<double> input(count);
        for (double &x : input)
            x = power(random);
        const std::uint32_t seed = std::uint32_t(random());
        std::vector<double> detector(count), noise(count);
        NoiseGenerator expected(seed);
        for (std::size_t n = 0; n < count; ++n) {
            // Scaled by the rounded constant 1 / 32767 and not divided by 32767, which can round
            // differently. A draw of 0 gives -0.05 and one of 32767 about 0.05. The brackets below
            // matter too: slope and intercept are applied first and the noise is added to their
            // sum.
            const double uniform = double(expected.Next()) * (1.0 / 32767) * span + low;
            detector[n] = uniform + (slope * input[n] + intercept);
            noise[n] = uniform + input[n];
        }
        for (const PathChoice &path : SupportedPaths()) {
            PathScope scope(path);
            std::vector<double> a = input, b = input;
            // Each pass gets its own generator with the same seed, because the expected detector
            // and noise values were both made from the same draws.
            NoiseGenerator first(seed), second(seed);
            DetectorPass(a.data(), count, slope, intercept, span, low, first);
            NoisePass(b.data(), count, span, low, second);
            EXPECT_EQ(first.State(), expected.State()) << path.name << " " << count;
            EXPECT_EQ(second.State(), expected.State()) << path.name << " " << count;
            for (std::size_t n = 0; n < count; ++n) {
                ASSERT_TRUE(SameBits(a[n], detector[n])) << path.name << " " << count << ", detector " << n;
                ASSERT_TRUE(SameBits(b[n], noise[n])) << path.name << " " << count << ", noise " << n;
            }
        }
    }
}

// A sum that began with the first neuron, and not with +0.0, would come out as -0.0 here. The two
// compare equal, so only the comparison of bits can tell; eleven columns also leave some over
// beside full vectors of two, four or eight.
TEST(CrossSums, AllNegativeZeroSumsToPositiveZero)
{
    const std::vector<double> opt(5 * 11, -0.0);
    for (const PathChoice &path : SupportedPaths()) {
        PathScope scope(path);
        for (double sum : EngineCrossSums(opt, 5, 11))
            ASSERT_TRUE(SameBits(sum, 0.0)) << path.name;
    }
}

// ------------------------------------------------- engine against literal

struct Comparison {
    const char *name;
    int rows, cols, iterations;
    // Used twice: for the random start of the network and for both noise generators.
    std::uint32_t seed;
    double memorySpread;
    // Changes the parameters before the run; null keeps the defaults.
    std::function<void(NetworkRecord &)> setup;
    // With true, each line of text and the finished log file are compared as well.
    bool log;
};

// GoogleTest finds this by its name and prints the case with it; otherwise a failure would show
// the bytes of the struct.
void PrintTo(const Comparison &c, std::ostream *out)
{
    *out << c.name;
}

// Read in binary, so no character is changed on the way. A file that cannot be opened gives an
// empty string, which then fails the comparison with the expected text.
std::string FileText(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void CompareWithLiteral(const Comparison &c, const PathChoice &path)
{
    SCOPED_TRACE(testing::Message() << c.name << " on " << path.name);
    PathScope scope(path);

    NetworkRecord engine = scenario::Network(c.rows, c.cols);
    if (c.setup)
        c.setup(engine);
    // The order counts: parameters first, then the reset, and the random start last, so that the
    // reset cannot overwrite it.
    ResetNeuronStates(engine);
    scenario::Randomise(engine, c.seed, c.memorySpread);
    ASSERT_EQ(CheckParameters(engine), std::nullopt);
    // Copied only once the start is complete, so the two records differ in nothing when the first
    // iteration begins.
    NetworkRecord oracle = engine;

    RunState state;
    LogWriter log;
    // The writer is attached even when no file is opened, so the runs without a log also cover a
    // closed writer.
    state.Log = &log;
    TempDir directory("engine-test");
    ASSERT_TRUE(directory.Valid());
    std::string fileName;
    if (c.log) {
        ASSERT_EQ(log.OpenNew(directory.path(), &fileName), LogWriter::OpenResult::Opened);
    }

    // Two generators with one seed: the engine and the reference must draw the same numbers in the
    // same order, or the noise alone would separate the planes.
    NoiseGenerator engineNoise(c.seed), oracleNoise(c.seed);
    int iteration = 0;
    bool converged = false;
    std::string line, lines;
    for (int n = 0; n < c.iterations; ++n) {
        const StageResult result = Iterate(engine, state, engineNoise);
        literal::Iterate(oracle, iteration, converged, oracleNoise, c.log ? &line : nullptr);
        ASSERT_EQ(result.error, FpError::None) << "iteration " << iteration;
        ASSERT_FALSE(result.logWriteFailed);
        // Fatal on purpose: after the first difference all later iterations start from different
        // planes, and their failures would say nothing new.
        ASSERT_EQ(scenario::RecordDifference(engine, oracle), "") << "iteration " << iteration;
        ASSERT_EQ(state.Iteration, iteration);
        ASSERT_EQ(state.Converged, converged) << "iteration " << iteration;
        if (c.log) {
            ASSERT_EQ(state.LineText, line) << "iteration " << iteration;
            lines += line;
        }
    }
    // The next number agrees only if both sides have drawn equally often, which the planes do not
    // prove for the last iteration.
    EXPECT_EQ(engineNoise.Next(), oracleNoise.Next());
    if (c.log) {
        // Closed before it is read, so that text still held by the writer reaches the file.
        log.Close();
        // A plain comparison inside EXPECT_TRUE, so that a difference prints one short message and
        // not hundreds of lines of log twice.
        EXPECT_TRUE(FileText(directory.path() + "/" + fileName) == lines) << "log file differs";
    }
}

// The rows go to the edges of the parameters. With nn_Beta = 40, for example, the exponential
// overflows once a memory falls below about -709.78 / 40 = -17.7.
const Comparison kComparisons[] = {
    {"defaults 8x8, logged", 8, 8, 400, 1, 0.0, nullptr, true},
    {"2x100", 2, 100, 300, 2, 0.0, nullptr, false},
    {"100x2", 100, 2, 300, 3, 0.0, nullptr, false},
    {"100x100", 100, 100, 40, 4, 0.0, nullptr, false},
    {"1-bit DAC, 12-bit ADC, negative op_MinV, 7x13", 7, 13, 300, 5, 50.0,
     [](NetworkRecord &r) { r.op_MinV = -2.5; r.op_Res = 1; r.ip_Res = 12; }, true},
    {"12-bit DAC over -5..5, 1-bit ADC, 13x7, logged", 13, 7, 300, 6, 50.0,
     [](NetworkRecord &r) { r.op_MinV = -5.0; r.op_Res = 12; r.ip_Res = 1; }, true},
    {"negative input range, lopsided noise, 9x17", 9, 17, 300, 7, 20.0,
     [](NetworkRecord &r) {
         // The noise reaches from -0.3 to 0.05, so its middle is not 0: a pass that spread it
         // evenly about 0 would give other inputs.
         r.ip_MinV = -1.0; r.ip_MaxV = 4.0; r.ip_MinusNoise = -0.3; r.ip_PlusNoise = 0.05;
         r.op_Res = 6; r.ip_Res = 10;
     }, false},
    {"steep sigmoid whose exp overflows, 6x6", 6, 6, 200, 8, 100.0,
     [](NetworkRecord &r) { r.nn_Beta = 40.0; }, true},
    {"reversed output range, 5x9", 5, 9, 200, 9, 10.0,
     [](NetworkRecord &r) { r.op_MinV = 5.0; r.op_MaxV = 0.0; }, false},
    {"16-bit converters, 10x10", 10, 10, 30, 10, 10.0,
     [](NetworkRecord &r) { r.op_Res = 16; r.ip_Res = 16; }, true},
    {"zero noise, 396 spots, 31x5", 31, 5, 300, 11, 300.0,
     [](NetworkRecord &r) { r.ip_MinusNoise = 0.0; r.ip_PlusNoise = 0.0; r.os_Spots = 396.0; }, false},
};

class EngineAgainstLiteral : public testing::TestWithParam<Comparison> {};

// A fatal failure in CompareWithLiteral leaves only that function, so the remaining paths still
// run and a failure shows which of them differ.
TEST_P(EngineAgainstLiteral, SamePlanesFlagsAndLogLines)
{
    for (const PathChoice &path : SupportedPaths())
        CompareWithLiteral(GetParam(), path);
}

// GoogleTest takes only letters, digits and underscores in these names and refuses duplicates.
// "defaults 8x8, logged" becomes "defaults8x8logged", so two cases must differ in more than spaces
// and signs.
std::string ComparisonName(const testing::TestParamInfo<Comparison> &info)
{
    std::string name;
    // The cast is needed because isalnum is undefined for negative values other than EOF, and char
    // can be signed.
    for (const char *p = info.param.name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Networks, EngineAgainstLiteral, testing::ValuesIn(kComparisons), ComparisonName);

// ------------------------------------------------------------ the stages

TEST(OutputStage, DefaultsWithZeroRequestsConvergeAtIterationSix)
{
    NetworkRecord record = scenario::Network(8, 8);
    RunState state;
    NoiseGenerator noise(3);
    for (int n = 1; n <= 8; ++n) {
        ASSERT_EQ(Iterate(record, state, noise).error, FpError::None);
        for (std::size_t k = 0; k < record.OutPlane.size(); ++k)
            ASSERT_TRUE(SameBits(record.OutPlane.data()[k], 0.0)) << "iteration " << n;
        // The flag stays down for iterations 1 to 5 although every output is already 0; the tests
        // below set nn_MinIter to 0 to have it at once.
        EXPECT_EQ(state.Converged, n >= 6) << "iteration " << n;
    }
}

// A request whose output, with the exponential gone to 0, is v or, where
// no request gives v exactly, as near to it as the doubles allow.
double RequestGiving(double span, double v)
{
    // The rounded quotient need not give v when it is multiplied by the span again, so the request
    // moves one double at a time towards v, at most eight times. If no request gives v, it swings
    // between the two nearest. The direction is right only for a positive span.
    double request = v / span;
    for (int n = 0; n < 8 && span * request != v; ++n)
        request = std::nextafter(request, span * request < v ? INFINITY : -INFINITY);
    return request;
}

TEST(OutputStage, SettledOnlyStrictlyInsideTheMargins)
{
    // Settling is judged on the output before it is quantised. 0.0099 lies inside the margin of
    // 0.01 and is settled, but it is more than half a step (0.0098), so the plane receives 5 / 255
    // and not 0.
    struct Case {
        double output;
        bool exact;   // the output must be this very double
        bool settled;
        double quantised;
    } cases[] = {
        {0.0 + 0.01, true, false, 5.0 / 255},
        {5.0 - 0.01, true, false, 4.980392156862732},
        {0.0101, false, false, 5.0 / 255},
        {4.9899, false, false, 4.980392156862732},
        {0.0099, false, true, 5.0 / 255},
        {4.9901, false, true, 4.980392156862732},
        {25.0, true, true, 5.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        NetworkRecord record = scenario::Network(2, 2);
        // With the minimum number of iterations out of the way, the margins alone decide the flag.
        record.nn_MinIter = 0;
        record.ReqPlane.Fill(RequestGiving(5.0, c.output));
        if (c.exact) {
            // The rows on a margin are meaningful only with exactly that double: one unit to the
            // side and the strict comparison would come out the other way.
            ASSERT_EQ(5.0 * record.ReqPlane[0][0], c.output);
        } else {
            ASSERT_NEAR(5.0 * record.ReqPlane[0][0], c.output, 1e-15);
        }
        record.MemPlane.Fill(1e6);   // exp(-20000) is 0: the output is span * request
        RunState state;
        // OutputStage is called without Iterate here, so the test sets the iteration number
        // itself.
        state.Iteration = 1;
        ASSERT_EQ(OutputStage(record, state).error, FpError::None);
        EXPECT_EQ(state.Converged, c.settled);
        EXPECT_EQ(record.OutPlane[1][1], c.quantised);
    }
}

// The output is 5 * 4 / (1 + infinity), which is 0 and the right limit. An overflow of the
// exponential is therefore no error, unlike an overflow elsewhere in the stages.
TEST(OutputStage, OverflowingExponentialGivesZeroWithoutError)
{
    NetworkRecord record = scenario::Network(3, 3);
    record.ReqPlane.Fill(4.0);
    record.MemPlane.Fill(-1e6);   // exp(20000)
    // One neuron just past the border among others far beyond it: the largest exponent that does
    // not overflow is about 709.78.
    record.MemPlane[1][2] = -35500.0;   // exp(710), just past the largest double
    RunState state;
    state.Iteration = 1;
    const StageResult result = OutputStage(record, state);
    EXPECT_EQ(result.error, FpError::None);
    for (std::size_t n = 0; n < record.OutPlane.size(); ++n)
        EXPECT_EQ(record.OutPlane.data()[n], 0.0);
}

// Exponents where the engine does without exp (1 + exp(x) is 1, or exp(x)
// overflows) and the borders of those ranges give the literal outputs.
TEST(OutputStage, ExponentsAroundTheRangesWithoutExp)
{
    for (const PathChoice &path : SupportedPaths()) {
        PathScope scope(path);
        // 1400 neurons for about 400 exponents from -40 to -36 and about 1000 from 708.9 to 709.9.
        // The loops add up rounded steps and may take one more than planned, hence the bound on n
        // in the second.
        NetworkRecord record = scenario::Network(35, 40);
        // With a slope of 1 the exponent is simply minus the memory, so the test can place it
        // directly.
        record.nn_Beta = 1.0;
        scenario::Randomise(record, 17);
        std::size_t n = 0;
        // The border is near -36.74: below it exp(x) is less than half the spacing of the doubles
        // above 1, and 1 + exp(x) rounds to 1.
        for (double x = -40.0; x < -36.0; x += 0.01)
            record.MemPlane.data()[n++] = -x;
        for (double x = 708.9; x < 709.9 && n < record.MemPlane.size(); x += 0.001)
            record.MemPlane.data()[n++] = -x;
        // Copied after the exponents are written, so the reference works on the same memories.
        NetworkRecord oracle = record;
        RunState state;
        state.Iteration = 1;
        bool converged = false;
        EXPECT_EQ(OutputStage(record, state).error, FpError::None);
        literal::OutputStage(oracle, 1, converged, nullptr);
        EXPECT_EQ(scenario::PlaneDifference("OutPlane", record.OutPlane, oracle.OutPlane), "")
            << path.name;
    }
}

// The sigmoid's vector exp on every path against the scalar formula with
// CorrectExp (itself checked against MPFR): random arguments over the range
// the sigmoid needs, arguments whose rounding only the slow path can decide
// (logarithms of midpoints between doubles near 1, and the hardest found by
// search), the edges of the vector range and the special values.
TEST(OutputStage, VectorExpEqualsCorrectExpOnEveryPath)
{
    std::vector<double> exponents;
    std::mt19937_64 random(31);
    std::uniform_real_distribution<double> range(-40.0, 709.9);
    for (int n = 0; n < 200000; ++n)
        exponents.push_back(range(random));
    // 500 doubles on each side of 1, with spacings of 2^-52 above and 2^-53 below. The exponential
    // of such a logarithm lies almost halfway between two doubles, where a slightly inexact result
    // rounds the wrong way.
    for (int i = 0; i < 500; ++i) {
        const double above = 1.0 + i * 0x1p-52;
        exponents.push_back(expcheck::LogOfMidpoint(above, std::nextafter(above, 2.0)));
        const double below = 1.0 - (i + 1) * 0x1p-53;
        exponents.push_back(expcheck::LogOfMidpoint(below, std::nextafter(below, 2.0)));
    }
    for (double x : expcheck::kSearched)
        exponents.push_back(x);
    // Near 709 the doubles are about 1.1e-13 apart, so the offsets of 1e-13 move about one double
    // at a time across the edge.
    for (double edge : {-708.0, 709.0, 709.782712893384, -38.0, 0.0})
        for (int step = -3; step <= 3; ++step)
            exponents.push_back(std::nextafter(edge, step < 0 ? -INFINITY : INFINITY) + step * 1e-13);
    for (double special : {double(INFINITY), -double(INFINITY), 0.0, -0.0, 710.0, 1e300, -1e300})
        exponents.push_back(special);
    // Scatters the hard and the special exponents among ordinary ones, so that the lanes of one
    // vector need different treatment.
    std::shuffle(exponents.begin(), exponents.end(), random);

    const std::size_t count = exponents.size();
    std::vector<double> memory(count), request(count, 3.0), expected(count);
    for (std::size_t n = 0; n < count; ++n) {
        memory[n] = -exponents[n];   // minusBeta = 1: the exponent is -memory, exactly
        // With a request of 3 the numerator is 15: an exponent of -infinity gives 15 and one of
        // +infinity gives 0.
        expected[n] = 5.0 * request[n] / (1.0 + CorrectExp(exponents[n]));
    }
    for (const PathChoice &path : SupportedPaths()) {
        PathScope scope(path);
        std::vector<double> output(count);
        // The expected values are finished by now, so flags raised by CorrectExp do not count.
        std::feclearexcept(FE_ALL_EXCEPT);
        SigmoidPass(request.data(), memory.data(), output.data(), count, 5.0, -1.0, 0.01, 4.99);
        // 710 and 1e300 have an infinite exponential, yet the pass must leave the overflow flag
        // down: the stage reports no error for them.
        EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO)) << path.name;
        int mismatches = 0;
        for (std::size_t n = 0; n < count; ++n)
            if (!SameBits(output[n], expected[n]) && ++mismatches <= 3)
                ADD_FAILURE() << path.name << ", exponent " << std::hexfloat << exponents[n] << ": " << output[n]
                              << " vs " << expected[n];
    }
}

// A memory left NaN by an earlier error stays visible: its output is NaN
// and the stage reports it, also where the request is 0.
TEST(OutputStage, NaNMemoryGivesNaNAndAnError)
{
    for (const PathChoice &path : SupportedPaths()) {
        PathScope scope(path);
        NetworkRecord record = scenario::Network(3, 3);
        record.ReqPlane[2][2] = 3.0;
        // The request of this neuron is 0. A shortcut that wrote 0 for every zero request would
        // hide the NaN, so one is placed here and one at the neuron with a request.
        record.MemPlane[0][1] = kNaN;
        record.MemPlane[2][2] = kNaN;
        RunState state;
        state.Iteration = 1;
        EXPECT_EQ(OutputStage(record, state).error, FpError::Invalid) << path.name;
        EXPECT_TRUE(std::isnan(record.OutPlane[0][1])) << path.name;
        EXPECT_TRUE(std::isnan(record.OutPlane[2][2])) << path.name;
        EXPECT_EQ(record.OutPlane[1][1], 0.0);
    }
}

TEST(OutputStage, LineTextIsEmptiedAndNotFilledWithoutALog)
{
    NetworkRecord record = scenario::Network(4, 4);
    RunState state;
    // Old text must go even though no log is attached, or a caller would take it for the line of
    // this iteration.
    state.LineText = "left from before";
    state.Iteration = 1;
    OutputStage(record, state);
    EXPECT_EQ(state.LineText, "");
}

// The file size limit makes the log write fall short: the iteration says
// so and still runs to its end.
TEST(OutputStage, FailedLogWriteIsReportedAndTheIterationGoesOn)
{
    NetworkRecord record = scenario::Network(8, 8);
    // Lets the first iteration converge, so the test can see that the flag is still set after the
    // failed write.
    record.nn_MinIter = 0;
    RunState state;
    LogWriter log;
    state.Log = &log;
    TempDir directory("engine-test");
    ASSERT_TRUE(directory.Valid());
    std::string fileName;
    ASSERT_EQ(log.OpenNew(directory.path(), &fileName), LogWriter::OpenResult::Opened);
    NoiseGenerator noise(1);
    const NetworkRecord before = record;

    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit unlimited = limit;
    // Only the soft limit is lowered; the hard limit stays, so the process may raise it again
    // afterwards.
    limit.rlim_cur = 40;
    // Writing past the limit sends SIGXFSZ, which ends the process by default. When it is ignored,
    // the write fails with an error that the log writer can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const StageResult result = Iterate(record, state, noise);
    // Put back straight after the one call and before any check, because the limit holds for the
    // whole process, including a test report written to a file.
    setrlimit(RLIMIT_FSIZE, &unlimited);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(result.logWriteFailed);
    EXPECT_EQ(result.error, FpError::None);
    EXPECT_TRUE(state.Converged);
    // The memories are written by the last stage, so a change in them shows that the iteration
    // went on after the failed write.
    EXPECT_NE(scenario::PlaneDifference("MemPlane", record.MemPlane, before.MemPlane), "");
    // The file holds exactly the 40 bytes that fit under the limit: the write fell short, it was
    // not dropped as a whole.
    EXPECT_EQ(FileText(directory.path() + "/" + fileName).size(), 40u);
}

TEST(InputStage, DrawsOneNumberPerNeuronInRowOrder)
{
    NetworkRecord record = scenario::Network(3, 7);
    scenario::Randomise(record, 5, 10.0);
    NetworkRecord oracle = record;
    NoiseGenerator noise(42), expected(42);
    InputStage(record, noise);
    literal::InputStage(oracle, expected);
    EXPECT_EQ(scenario::PlaneDifference("InPlane", record.InPlane, oracle.InPlane), "");
    // Draws 21 numbers by hand for 3 x 7 neurons; if the next number agrees, the stage has drawn
    // exactly one for each neuron.
    NoiseGenerator counted(42);
    for (int n = 0; n < 3 * 7; ++n)
        counted.Next();
    EXPECT_EQ(noise.Next(), counted.Next());
}

TEST(MemoryStage, IntegratesBiasMinusAInput)
{
    // The change is linear in the input. It is 5 / 3 at input 0 and 0 at 0.04; 5.0 is 125 times
    // 0.04, so it gives 5 / 3 * (1 - 125) = -206.67.
    const struct {
        double input, change;
    } cases[] = {{0.04, 0.0}, {0.0, 50 * 0.1 / 3}, {5.0, -206.66666666666666}};
    for (const auto &c : cases) {
        NetworkRecord record = scenario::Network(2, 2);
        // Starts away from 0, so a stage that replaced the memory and did not add to it would
        // fail.
        record.MemPlane.Fill(10.0);
        record.InPlane.Fill(c.input);
        ASSERT_EQ(MemoryStage(record).error, FpError::None);
        EXPECT_NEAR(record.MemPlane[0][1] - 10.0, c.change, 1e-9) << "input " << c.input;
    }
}

// -------------------------------------------------------- parameter check

TEST(CheckParameters, NamesTheParameterAndItsValue)
{
    // What is refused follows from the arithmetic: equal ends of the output or detector range lead
    // to a division by zero, while reversed output ends or equal input ends can still be computed
    // and are accepted.
    struct Case {
        const char *name;
        std::function<void(NetworkRecord &)> change;
        std::vector<std::string> mentions;   // empty: accepted
    } cases[] = {
        {"defaults", [](NetworkRecord &) {}, {}},
        {"16-bit converters", [](NetworkRecord &r) { r.op_Res = 16; r.ip_Res = 16; }, {}},
        {"reversed output range", [](NetworkRecord &r) { r.op_MinV = 5; r.op_MaxV = 0; }, {}},
        {"equal input range", [](NetworkRecord &r) { r.ip_MinV = 2; r.ip_MaxV = 2; }, {}},
        {"0-bit DAC", [](NetworkRecord &r) { r.op_Res = 0; }, {"op_Res", "0 bits"}},
        {"17-bit DAC", [](NetworkRecord &r) { r.op_Res = 17; }, {"op_Res", "17"}},
        {"negative ADC", [](NetworkRecord &r) { r.ip_Res = -3; }, {"ip_Res", "-3"}},
        {"empty output range", [](NetworkRecord &r) { r.op_MinV = 5; r.op_MaxV = 5; },
         {"op_MinV", "op_MaxV", "5"}},
        {"no spots", [](NetworkRecord &r) { r.os_Spots = 0; }, {"os_Spots", "0"}},
        {"empty detector range", [](NetworkRecord &r) { r.os_MaxDet = r.os_MinDet; },
         {"os_MinDet", "os_MaxDet", "3e-05"}},
        {"zero filter constant", [](NetworkRecord &r) { r.nn_Tlpf = 0; }, {"nn_Tlpf", "0"}},
        {"output range too narrow", [](NetworkRecord &r) { r.op_MinV = 1; r.op_MaxV = 1 + 1e-12; r.op_Res = 16; },
         {"op_MinV", "op_Res", "16"}},
        {"input range too narrow", [](NetworkRecord &r) { r.ip_MinV = -7; r.ip_MaxV = -7 + 1e-13; r.ip_Res = 12; },
         {"ip_MaxV", "ip_Res", "12"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NetworkRecord record = scenario::Network(2, 2);
        c.change(record);
        const std::optional<std::string> message = CheckParameters(record);
        if (c.mentions.empty()) {
            EXPECT_EQ(message, std::nullopt);
            continue;
        }
        ASSERT_TRUE(message.has_value());
        // Only pieces of the message are required, the names and the value as printed, so its
        // wording can change without breaking this test.
        for (const std::string &word : c.mentions)
            EXPECT_NE(message->find(word), std::string::npos) << *message << " lacks " << word;
    }
}

// Not a number and the infinities pass comparisons they should fail, and on
// some paths reach the planes without raising a flag: each of them, in every
// decimal parameter and in a request value, is refused by name.
TEST(CheckParameters, RefusesEveryValueThatIsNotFinite)
{
    // NaN with either sign, since the sign is part of the bits and can appear in the printed text.
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const ParameterInfo &info : kParameters) {
        // Only the decimal parameters are reached through the member pointer `real` used below.
        if (info.kind != ParameterKind::Decimal)
            continue;
        for (const double value : bad) {
            SCOPED_TRACE(testing::Message() << info.name << " = " << value);
            NetworkRecord record = scenario::Network(2, 3);
            record.*info.real = value;
            const std::optional<std::string> message = CheckParameters(record);
            ASSERT_TRUE(message.has_value());
            EXPECT_NE(message->find(std::string("parameter ") + info.name + " is "), std::string::npos) << *message;
            EXPECT_NE(message->find(std::isnan(value) ? "nan" : "inf"), std::string::npos) << *message;
        }
    }

    for (const double value : bad) {
        SCOPED_TRACE(value);
        NetworkRecord record = scenario::Network(2, 3);
        // Row 1, column 2 counted from 0; the message counts from 1 and says (2, 3). The network
        // is not square, so swapped indices would show.
        record.ReqPlane[1][2] = value;
        const std::optional<std::string> message = CheckParameters(record);
        ASSERT_TRUE(message.has_value());
        EXPECT_NE(message->find("request value of neuron (2, 3)"), std::string::npos) << *message;
    }
    // The largest finite values are the check's business no more.
    NetworkRecord record = scenario::Network(2, 3);
    record.ReqPlane.Fill(std::numeric_limits<double>::max());
    record.nn_Bias = -std::numeric_limits<double>::max();
    EXPECT_EQ(CheckParameters(record), std::nullopt);
}

// ------------------------------------------------- floating-point errors

// Iterates until a stage reports an error. Before that no plane may hold a
// NaN or an infinity; the failing iteration stops after its failing stage.
struct ErrorCase {
    const char *name;
    std::function<void(NetworkRecord &)> change;
    FpError expected;
    // 1 is the output stage, 2 the input stage and 3 the memory stage, in the order in which an
    // iteration runs them.
    int stage;   // the stage that reports it
};

bool AllFinite(const Plane &plane)
{
    for (std::size_t n = 0; n < plane.size(); ++n)
        if (!std::isfinite(plane.data()[n]))
            return false;
    return true;
}

TEST(FloatingPointErrors, ReportedByTheStageThatMeetsThemAndNothingHangs)
{
    // The cases marked unchecked use values that CheckParameters refuses. The test never calls it,
    // so the stages themselves have to notice the error.
    const ErrorCase cases[] = {
        {"nn_A = 1e308", [](NetworkRecord &r) { r.nn_A = 1e308; r.ReqPlane.Fill(10.0); }, FpError::Overflow, 3},
        {"noise range of 2e308", [](NetworkRecord &r) { r.ip_MinusNoise = -1e308; r.ip_PlusNoise = 1e308; },
         FpError::Overflow, 2},
        {"nn_Beta = 1e308", [](NetworkRecord &r) { r.nn_Beta = 1e308; }, FpError::Overflow, 1},
        {"output range of 2e308", [](NetworkRecord &r) { r.op_MinV = -1e308; r.op_MaxV = 1e308; },
         FpError::Overflow, 1},
        {"nn_dt / nn_Tlpf overflows", [](NetworkRecord &r) { r.nn_dt = 1e300; r.nn_Tlpf = 1e-300; },
         FpError::Overflow, 3},
        {"unchecked: no spots", [](NetworkRecord &r) { r.os_Spots = 0; }, FpError::DivisionByZero, 2},
        {"unchecked: zero Tlpf", [](NetworkRecord &r) { r.nn_Tlpf = 0; }, FpError::DivisionByZero, 3},
        {"unchecked: empty output range", [](NetworkRecord &r) { r.op_MinV = 0; r.op_MaxV = 0; },
         FpError::DivisionByZero, 2},
        {"unchecked: empty detector range", [](NetworkRecord &r) { r.os_MaxDet = r.os_MinDet; },
         FpError::DivisionByZero, 2},
        {"unchecked: 0-bit DAC", [](NetworkRecord &r) { r.op_Res = 0; }, FpError::Invalid, 1},
        {"unchecked: 17-bit ADC", [](NetworkRecord &r) { r.ip_Res = 17; }, FpError::Invalid, 2},
        {"unchecked: ADC range too narrow",
         [](NetworkRecord &r) {
             r.ip_MinV = 1; r.ip_MaxV = 1 + 1e-12; r.ip_Res = 16; r.ip_MinusNoise = 0; r.ip_PlusNoise = 0;
         },
         FpError::Invalid, 2},
    };
    for (const PathChoice &path : SupportedPaths()) {
        PathScope scope(path);
        for (const ErrorCase &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " on " << path.name);
            NetworkRecord record = scenario::Network(5, 6);
            record.ReqPlane.Fill(1.0);
            record.ReqPlane[2][3] = 10.0;
            c.change(record);
            ResetNeuronStates(record);
            RunState state;
            NoiseGenerator noise(1);
            // The loop starts only because a fresh result says None; afterwards it holds what the
            // latest iteration reported.
            StageResult result;
            // Some errors may need several iterations to build up. After 20 without one the loop
            // ends, and the check below fails on None, so a missing error cannot hang the test.
            for (int n = 0; n < 20 && result.error == FpError::None; ++n) {
                // Looks at what the iteration before this one left without reporting an error: an
                // infinity or a NaN here would have slipped past its stage.
                ASSERT_TRUE(AllFinite(record.OutPlane) && AllFinite(record.InPlane) && AllFinite(record.MemPlane))
                    << "a plane went bad without an error, iteration " << state.Iteration;
                const NetworkRecord before = record;
                result = Iterate(record, state, noise);
                if (result.error != FpError::None) {
                    // A failure in stage 1 or 2 must leave the memories as they were, and one in
                    // stage 1 the inputs too. The plane of the failing stage itself may have
                    // changed and is not compared.
                    if (c.stage < 3) {
                        EXPECT_EQ(scenario::PlaneDifference("MemPlane", record.MemPlane, before.MemPlane), "");
                    }
                    if (c.stage < 2) {
                        EXPECT_EQ(scenario::PlaneDifference("InPlane", record.InPlane, before.InPlane), "");
                    }
                }
            }
            EXPECT_EQ(result.error, c.expected) << FpErrorText(result.error);
        }
    }
}

// The exact texts are fixed here. None has to give an empty string and not a null pointer, which
// EXPECT_STREQ tells apart.
TEST(FloatingPointErrors, Texts)
{
    EXPECT_STREQ(FpErrorText(FpError::Overflow), "Floating point overflow");
    EXPECT_STREQ(FpErrorText(FpError::Invalid), "Invalid floating point operation");
    EXPECT_STREQ(FpErrorText(FpError::DivisionByZero), "Floating point division by zero");
    EXPECT_STREQ(FpErrorText(FpError::None), "");
}

} // namespace
