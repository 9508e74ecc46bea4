#pragma once

// The answer a network gives: each neuron inhibits the others of its row
// and column, so a settled array picks winners. These read the answer from
// the planes, and follow it through a run (AnswerTracker) for the front ends
// that ask; the window program does not, and pays nothing for it.

#include "NetworkRecord.h"
#include "Simulation.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A winner's output lies nearer op_MaxV than op_MinV: |out - op_MaxV| <
// |out - op_MinV|. Distances to either end, not a comparison with a computed
// midpoint, which can round to a level that is really nearer one end. The
// range may be reversed (op_MinV > op_MaxV). A neuron exactly at the midpoint
// is as near one end as the other and is no winner; nor is a NaN output.
inline bool IsWinner(double output, double minV, double maxV)
{
    return std::fabs(output - maxV) < std::fabs(output - minV);
}

// One byte per neuron, row after row: 1 for a winner, else 0.
void FindWinners(const double *output, std::size_t count, double minV, double maxV, std::uint8_t *won);
std::vector<std::uint8_t> Winners(const NetworkRecord &record);

std::size_t CountWinners(const std::uint8_t *won, std::size_t count);

// No row and no column holds more than one winner, and every row (when
// rows <= cols) or every column (otherwise) holds one.
bool IsPermutation(const std::uint8_t *won, int rows, int cols);

// The winners' request values added one by one in row-major order, from
// 0.0: the order fixes the rounding.
double RequestSum(const double *request, const std::uint8_t *won, std::size_t count);

// For a permutation, the 1-based winning column of each row, separated by
// single spaces ("2 3 1"); a row without a winner (only when rows > cols)
// shows 0. Empty when the winners are no permutation.
std::string AssignmentText(const std::uint8_t *won, int rows, int cols);

// The answer of the network as its planes stand, or of its winners plane
// `won` (one byte per neuron, as FindWinners makes it) with its requests.
struct Answer {
    std::size_t winners = 0;
    bool permutation = false;
    double requestSum = 0.0;
    std::string assignment;
};
Answer AnswerOf(const NetworkRecord &record);
Answer AnswerOf(const std::vector<std::uint8_t> &won, const NetworkRecord &record);
// The same of a rows x cols plane of requests, row by row.
Answer AnswerOf(const std::vector<std::uint8_t> &won, const double *request, int rows, int cols);

// How a run ended. Converged: the network converged. Stuck: it did not, and
// its output plane was the same, bit for bit, after each of the last
// kStuckIterations iterations as before them. Moving: neither. Error: an
// iteration's arithmetic went wrong (or the run was refused).
enum class RunOutcome { Converged, Stuck, Moving, Error };
const char *OutcomeName(RunOutcome outcome);   // "converged", "stuck", "moving", "error"

inline constexpr int kStuckIterations = 100;

// Follows the winners and the output plane through a command, at
// O(rows x cols) per iteration. Start with the planes the command starts
// from, Step after each of its iterations.
class AnswerTracker {
public:
    void Start(const NetworkRecord &record, int iteration);
    void Step(const NetworkRecord &record, int iteration);
    // The same of an output plane of count neurons, row by row, and the
    // output range op_MinV .. op_MaxV.
    void Start(const double *output, std::size_t count, double minV, double maxV, int iteration);
    void Step(const double *output, double minV, double maxV, int iteration);

    // The first iteration from which the winners never changed again: the
    // smallest k (no smaller than the iteration Start saw) whose winners
    // plane equals that of every later iteration up to the last Step. None
    // when the last planes have no winner.
    std::optional<int> AnswerIteration() const;
    // The output plane has not changed over the last kStuckIterations
    // iterations followed (there were at least that many).
    bool Unchanged() const;
    // Converged, else Stuck or Moving by Unchanged().
    RunOutcome Outcome(bool converged) const
    {
        return converged ? RunOutcome::Converged : Unchanged() ? RunOutcome::Stuck : RunOutcome::Moving;
    }

    const std::vector<std::uint8_t> &CurrentWinners() const { return winners_; }

private:
    std::vector<std::uint8_t> winners_;
    std::vector<double> output_;   // the output plane as last seen
    std::size_t winnerCount_ = 0;
    int iteration_ = 0;
    int winnersSince_ = 0;
    int outputSince_ = 0;
};

// A SimulationObserver that tracks the answers of a command and passes
// every report on to another observer (or none).
class AnswerObserver : public SimulationObserver {
public:
    AnswerObserver(const Simulation &simulation, SimulationObserver *next = nullptr)
        : simulation_(simulation), next_(next)
    {
    }

    // The observer the reports go on to.
    void SetNext(SimulationObserver *next) { next_ = next; }

    void CommandStarted() override;
    void IterationDone(const IterationReport &report) override;

    const AnswerTracker &Tracker() const { return tracker_; }

private:
    const Simulation &simulation_;
    SimulationObserver *next_;
    AnswerTracker tracker_;
};
