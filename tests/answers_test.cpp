// The answer tracker over hand-made sequences of output planes, and the
// best assignment against every assignment tried.

#include "Answers.h"
#include "BestAssignment.h"
#include "simd_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double kLow = 0.0, kHigh = 5.0;

// A 3 x 3 record whose output plane the test writes: 'x' op_MaxV, '.' op_MinV,
// '~' another winning level, which moves the output but not the winners.
class Tracked : public ::testing::Test {
protected:
    void SetUp() override
    {
        record.Rows = record.Cols = 3;
        AllocatePlanes(record);
        record.op_MinV = kLow;
        record.op_MaxV = kHigh;
        Show(".........");
        tracker.Start(record, 0);
    }

    void Show(const std::string &cells)
    {
        for (std::size_t k = 0; k < cells.size(); ++k)
            record.OutPlane.data()[k] = cells[k] == 'x' ? kHigh : cells[k] == '~' ? 4.5 : kLow;
    }

    // Iterations first..last all show cells.
    void Hold(const std::string &cells, int first, int last)
    {
        Show(cells);
        for (int i = first; i <= last; ++i)
            tracker.Step(record, i);
    }

    NetworkRecord record;
    AnswerTracker tracker;
};

TEST_F(Tracked, NoWinnersGiveNoAnswerIteration)
{
    Hold(".........", 1, 150);
    EXPECT_FALSE(tracker.AnswerIteration().has_value());
    EXPECT_TRUE(tracker.Unchanged());
    EXPECT_EQ(tracker.Outcome(false), RunOutcome::Stuck);
}

TEST_F(Tracked, AnswerIterationIsWhereTheLastChangeOfWinnersHappened)
{
    Hold("x........", 1, 4);
    Hold("x...x....", 5, 9);
    Hold("x...x...x", 10, 12);
    Hold("x...x...~", 13, 20);   // the output moves, the winners stay
    EXPECT_EQ(tracker.AnswerIteration(), 10);
    EXPECT_FALSE(tracker.Unchanged());
    EXPECT_EQ(tracker.Outcome(false), RunOutcome::Moving);
    EXPECT_EQ(tracker.Outcome(true), RunOutcome::Converged);

    // Winners that go back to an earlier plane count as a change.
    Hold("x...x....", 21, 21);
    Hold("x...x...x", 22, 30);
    EXPECT_EQ(tracker.AnswerIteration(), 22);
}

TEST_F(Tracked, StuckNeedsTheLastHundredIterationsUnchanged)
{
    Hold("x...x...x", 1, 100);
    EXPECT_EQ(tracker.AnswerIteration(), 1);
    EXPECT_FALSE(tracker.Unchanged());   // changed at 1: 99 unchanged since
    tracker.Step(record, 101);
    EXPECT_TRUE(tracker.Unchanged());
    Hold("x...x...~", 102, 201);
    EXPECT_FALSE(tracker.Unchanged());
    EXPECT_EQ(tracker.AnswerIteration(), 1);
}

TEST_F(Tracked, StartingWithTheFinalWinnersAnswersFromTheStart)
{
    Show("..x.x.x..");
    tracker.Start(record, 7);
    Hold("..x.x.x..", 8, 9);
    EXPECT_EQ(tracker.AnswerIteration(), 7);
}

TEST(Answers, AnswerOfTheRecord)
{
    NetworkRecord record;
    record.Rows = 2;
    record.Cols = 3;
    AllocatePlanes(record);
    record.op_MinV = kHigh;   // a reversed range: winners near 0 V
    record.op_MaxV = kLow;
    const double outputs[] = {5.0, 5.0, 0.0, 1.0, 5.0, 5.0};
    const double requests[] = {1.0, 2.0, 0.1, 0.2, 5.0, 6.0};
    std::copy(std::begin(outputs), std::end(outputs), record.OutPlane.data());
    std::copy(std::begin(requests), std::end(requests), record.ReqPlane.data());
    const Answer answer = AnswerOf(record);
    EXPECT_EQ(answer.winners, 2u);
    EXPECT_TRUE(answer.permutation);
    EXPECT_EQ(answer.requestSum, 0.1 + 0.2);
    EXPECT_EQ(answer.assignment, "3 1");
}

// A tracker on every vector path against the plain rule, over a plane of
// more neurons than the comparison before the pass skips and not a whole
// number of vectors, in both directions of the range. Each step moves a few
// neurons among levels that test the rule: either end, the exact midpoint
// (no winner), just beside it, -0.0 beside 0.0 (the same winners, other
// bits), infinities and a NaN; some steps move nothing.
TEST(Answers, EveryVectorPathTracksAsThePlainRule)
{
    constexpr std::size_t kNeurons = 33 * 31;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto &[minV, maxV] : {std::pair{0.0, 5.0}, std::pair{5.0, 0.0}}) {
        const double middle = (minV + maxV) / 2;
        const double levels[] = {minV, maxV, middle, std::nextafter(middle, maxV), std::nextafter(middle, minV),
                                 0.0, -0.0, inf, -inf, nan, 4.5};
        for (SimdPath path : SupportedPaths()) {
            SCOPED_TRACE(SimdPathName(path));
            PathScope scope(path);
            std::mt19937 random(7);
            std::vector<double> plane(kNeurons, minV);
            AnswerTracker tracker;
            tracker.Start(plane.data(), kNeurons, minV, maxV, 0);
            std::vector<std::uint8_t> expected(kNeurons, 0);
            int winnersSince = 0, outputSince = 0;
            std::vector<double> before = plane;
            for (int i = 1; i <= 400; ++i) {
                // Quiet from 250 on, long enough to be stuck by the end.
                const int moves = i >= 250 ? 0 : int(random() % 6);
                for (int m = 0; m < moves; ++m)
                    plane[random() % kNeurons] = levels[random() % std::size(levels)];
                tracker.Step(plane.data(), minV, maxV, i);
                std::vector<std::uint8_t> won(kNeurons);
                FindWinners(plane.data(), kNeurons, minV, maxV, won.data());
                if (won != expected)
                    winnersSince = i;
                if (std::memcmp(plane.data(), before.data(), kNeurons * sizeof(double)) != 0)
                    outputSince = i;
                expected = won;
                before = plane;
                ASSERT_EQ(tracker.CurrentWinners(), expected) << "iteration " << i;
                const bool anyWinner = CountWinners(won.data(), kNeurons) > 0;
                ASSERT_EQ(tracker.AnswerIteration(), anyWinner ? std::optional<int>(winnersSince) : std::nullopt)
                    << "iteration " << i;
                ASSERT_EQ(tracker.Unchanged(), i - outputSince >= kStuckIterations) << "iteration " << i;
            }
            EXPECT_TRUE(tracker.Unchanged());
            EXPECT_GT(winnersSince, 100);   // the sequence did move the winners late
        }
    }
}


// The largest sum over every assignment of the smaller dimension into the
// larger, each sum added in row order.
double BruteForceBest(const std::vector<double> &plane, int rows, int cols)
{
    const int small = std::min(rows, cols), large = std::max(rows, cols);
    std::vector<int> order(static_cast<std::size_t>(large));
    std::iota(order.begin(), order.end(), 0);
    double best = -std::numeric_limits<double>::infinity();
    do {
        // order[k] for k < small: the partner of line k of the smaller side.
        std::vector<int> columns(std::size_t(rows), -1);
        for (int k = 0; k < small; ++k) {
            if (rows <= cols)
                columns[std::size_t(k)] = order[std::size_t(k)];
            else
                columns[std::size_t(order[std::size_t(k)])] = k;
        }
        best = std::max(best, AssignedSum(plane.data(), rows, cols, columns));
    } while (std::next_permutation(order.begin(), order.end()));
    return best;
}

TEST(BestAssignment, FindsTheLargestSumOfEveryShape)
{
    std::mt19937 random(7);
    for (auto [rows, cols] : {std::pair{1, 1}, {1, 5}, {5, 1}, {3, 3}, {2, 6}, {6, 2}, {4, 5}, {6, 4}, {6, 6}}) {
        for (int draw = 0; draw < 20; ++draw) {
            SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols) + ", draw " + std::to_string(draw));
            // Few values: many ties. Negative values too.
            std::vector<double> plane(std::size_t(rows) * std::size_t(cols));
            for (double &value : plane)
                value = double(int(random() % 7) - 2);
            const auto columns = BestAssignment(plane.data(), rows, cols);
            ASSERT_TRUE(columns.has_value());
            // One per line of the smaller side, no column twice.
            std::vector<int> used(std::size_t(cols), 0);
            int assigned = 0;
            for (int column : *columns) {
                if (column >= 0) {
                    ASSERT_LT(column, cols);
                    EXPECT_EQ(used[std::size_t(column)]++, 0);
                    ++assigned;
                }
            }
            EXPECT_EQ(assigned, std::min(rows, cols));
            EXPECT_EQ(BestRequestSum(plane.data(), rows, cols), BruteForceBest(plane, rows, cols));
        }
    }
}

TEST(BestAssignment, TiesAndTheOrderOfTheSum)
{
    // A constant plane: every assignment is optimal; the diagonal is taken.
    const std::vector<double> flat(12, 1.0);
    EXPECT_EQ(BestAssignment(flat.data(), 3, 4), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(BestAssignment(flat.data(), 4, 3), (std::vector<int>{0, 1, 2, -1}));
    // The chosen values are added in row order: 0.1 + 1e16 first.
    const std::vector<double> plane = {0.1, 0.0, 0.0, 0.0,  0.0, 0.0, 1e16, 0.0,
                                       0.0, 0.3, 0.0, 0.0,  0.0, 0.0, 0.0, 0.7};
    EXPECT_EQ(BestAssignment(plane.data(), 4, 4), (std::vector<int>{0, 2, 1, 3}));
    EXPECT_EQ(BestRequestSum(plane.data(), 4, 4), ((0.1 + 1e16) + 0.3) + 0.7);
}

TEST(BestAssignment, ValuesThatAreNotFiniteGiveNone)
{
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        const std::vector<double> plane = {1.0, 2.0, bad, 4.0};
        EXPECT_EQ(BestAssignment(plane.data(), 2, 2), std::nullopt);
        EXPECT_EQ(BestRequestSum(plane.data(), 2, 2), std::nullopt);
    }
    // Finite values whose path costs overflow still have an answer.
    const std::vector<double> huge = {1.7e308, -1.7e308, -1.7e308, 1.7e308};
    EXPECT_EQ(BestAssignment(huge.data(), 2, 2), (std::vector<int>{0, 1}));
}

} // namespace
