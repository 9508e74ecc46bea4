// The answer tracker over hand-made sequences of output planes.

#include "Answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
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

} // namespace
