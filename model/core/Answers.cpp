#include "Answers.h"

#include <cmath>
#include <cstring>

bool IsWinner(double output, double minV, double maxV)
{
    return std::fabs(output - maxV) < std::fabs(output - minV);
}

void FindWinners(const double *output, std::size_t count, double minV, double maxV, std::uint8_t *won)
{
    for (std::size_t k = 0; k < count; ++k)
        won[k] = IsWinner(output[k], minV, maxV) ? 1 : 0;
}

std::vector<std::uint8_t> Winners(const NetworkRecord &record)
{
    std::vector<std::uint8_t> won(record.OutPlane.size());
    FindWinners(record.OutPlane.data(), won.size(), record.op_MinV, record.op_MaxV, won.data());
    return won;
}

std::size_t CountWinners(const std::uint8_t *won, std::size_t count)
{
    std::size_t winners = 0;
    for (std::size_t k = 0; k < count; ++k)
        winners += won[k] != 0;
    return winners;
}

bool IsPermutation(const std::uint8_t *won, int rows, int cols)
{
    std::vector<int> perCol(std::size_t(cols), 0);
    bool everyRow = true;
    for (int i = 0; i < rows; ++i) {
        int perRow = 0;
        for (int j = 0; j < cols; ++j) {
            if (won[std::size_t(i) * std::size_t(cols) + std::size_t(j)]) {
                ++perRow;
                ++perCol[std::size_t(j)];
            }
        }
        if (perRow > 1)
            return false;
        everyRow = everyRow && perRow == 1;
    }
    bool everyCol = true;
    for (const int n : perCol) {
        if (n > 1)
            return false;
        everyCol = everyCol && n == 1;
    }
    return rows <= cols ? everyRow : everyCol;
}

double RequestSum(const double *request, const std::uint8_t *won, std::size_t count)
{
    double sum = 0.0;
    for (std::size_t k = 0; k < count; ++k)
        if (won[k])
            sum += request[k];
    return sum;
}

std::string AssignmentText(const std::uint8_t *won, int rows, int cols)
{
    if (!IsPermutation(won, rows, cols))
        return {};
    std::string text;
    for (int i = 0; i < rows; ++i) {
        int column = 0;
        for (int j = 0; j < cols && column == 0; ++j)
            if (won[std::size_t(i) * std::size_t(cols) + std::size_t(j)])
                column = j + 1;
        if (i > 0)
            text += ' ';
        text += std::to_string(column);
    }
    return text;
}

Answer AnswerOf(const NetworkRecord &record)
{
    const std::vector<std::uint8_t> won = Winners(record);
    Answer answer;
    answer.winners = CountWinners(won.data(), won.size());
    answer.permutation = IsPermutation(won.data(), record.Rows, record.Cols);
    answer.requestSum = RequestSum(record.ReqPlane.data(), won.data(), won.size());
    answer.assignment = answer.permutation ? AssignmentText(won.data(), record.Rows, record.Cols) : std::string();
    return answer;
}

const char *OutcomeName(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Converged:
        return "converged";
    case RunOutcome::Stuck:
        return "stuck";
    case RunOutcome::Moving:
        return "moving";
    case RunOutcome::Error:
        return "error";
    }
    return "";
}

// ----------------------------------------------------------------- tracker

void AnswerTracker::Start(const NetworkRecord &record, int iteration)
{
    winners_ = Winners(record);
    winnerCount_ = CountWinners(winners_.data(), winners_.size());
    scratch_.assign(winners_.size(), 0);
    output_.assign(record.OutPlane.data(), record.OutPlane.data() + record.OutPlane.size());
    iteration_ = iteration;
    winnersSince_ = iteration;
    outputSince_ = iteration;
}

void AnswerTracker::Step(const NetworkRecord &record, int iteration)
{
    iteration_ = iteration;
    const Plane &output = record.OutPlane;
    if (std::memcmp(output.data(), output_.data(), output.size() * sizeof(double)) == 0)
        return;   // the same output, so the same winners
    std::memcpy(output_.data(), output.data(), output.size() * sizeof(double));
    outputSince_ = iteration;
    FindWinners(output.data(), output.size(), record.op_MinV, record.op_MaxV, scratch_.data());
    if (scratch_ != winners_) {
        winners_.swap(scratch_);
        winnerCount_ = CountWinners(winners_.data(), winners_.size());
        winnersSince_ = iteration;
    }
}

std::optional<int> AnswerTracker::AnswerIteration() const
{
    if (winnerCount_ == 0)
        return std::nullopt;
    return winnersSince_;
}

bool AnswerTracker::Unchanged() const
{
    return iteration_ - outputSince_ >= kStuckIterations;
}

// ---------------------------------------------------------------- observer

void AnswerObserver::CommandStarted()
{
    tracker_.Start(simulation_.Record(), simulation_.Iteration());
    if (next_)
        next_->CommandStarted();
}

void AnswerObserver::IterationDone(const IterationReport &report)
{
    tracker_.Step(simulation_.Record(), report.iteration);
    if (next_)
        next_->IterationDone(report);
}
