#include "Answers.h"

#include "EngineLanes.h"
#include "EngineSimd.h"

#include <cmath>
#include <cstring>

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

// False as soon as a row or a column holds two winners. Rows are judged while scanning, columns
// from their totals afterwards.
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
    // Only the shorter side can be filled completely. In a 2 x 3 network, winners at (0, 2) and
    // (1, 0) pass although column 1 has none.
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

// Gives each row's winning column counted from 1, with 0 for a row without a winner, which a
// permutation allows when rows outnumber columns. In a 3 x 2 network, winners at (0, 1) and (2, 0)
// give "2 0 1".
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
    return AnswerOf(Winners(record), record);
}

Answer AnswerOf(const std::vector<std::uint8_t> &won, const NetworkRecord &record)
{
    return AnswerOf(won, record.ReqPlane.data(), record.Rows, record.Cols);
}

Answer AnswerOf(const std::vector<std::uint8_t> &won, const double *request, int rows, int cols)
{
    Answer answer;
    answer.winners = CountWinners(won.data(), won.size());
    answer.permutation = IsPermutation(won.data(), rows, cols);
    answer.requestSum = RequestSum(request, won.data(), won.size());
    answer.assignment = AssignmentText(won.data(), rows, cols);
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
    Start(record.OutPlane.data(), record.OutPlane.size(), record.op_MinV, record.op_MaxV, iteration);
}

void AnswerTracker::Start(const double *output, std::size_t count, double minV, double maxV, int iteration)
{
    winners_.resize(count);
    FindWinners(output, count, minV, maxV, winners_.data());
    winnerCount_ = CountWinners(winners_.data(), winners_.size());
    output_.assign(output, output + count);
    iteration_ = iteration;
    winnersSince_ = iteration;
    outputSince_ = iteration;
}

void AnswerTracker::Step(const NetworkRecord &record, int iteration)
{
    Step(record.OutPlane.data(), record.op_MinV, record.op_MaxV, iteration);
}

// The vector helpers are always inlined into a function compiled for one
// instruction set, so the ABI of vector arguments and results never comes
// into play.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// What one pass over the output plane found: the bits of the outputs that
// changed, whether any neuron's winning changed, and the winners gained
// less those lost.
struct TrackedChange {
    std::uint64_t changedBits = 0;
    std::uint8_t winnersDiffer = 0;
    std::int64_t gained = 0;
};

// The pass over neurons from..count one at a time.
[[gnu::always_inline]] inline void TrackEach(const double *values, double *kept, std::uint8_t *won, std::size_t from,
                                             std::size_t count, double minV, double maxV, TrackedChange &change)
{
    for (std::size_t k = from; k < count; ++k) {
        std::uint64_t now, before;
        std::memcpy(&now, &values[k], sizeof now);
        std::memcpy(&before, &kept[k], sizeof before);
        change.changedBits |= now ^ before;
        kept[k] = values[k];
        const std::uint8_t winner = IsWinner(values[k], minV, maxV);
        change.winnersDiffer |= std::uint8_t(winner ^ won[k]);
        change.gained += std::int64_t(winner) - std::int64_t(won[k]);
        won[k] = winner;
    }
}

// The same N neurons at a time, then one at a time. IsWinner lane by lane:
// the same two subtractions, the sign bits cleared (fabs), the same ordered
// comparison, so a lane's winner is the scalar one, NaN included; the rest
// is integer work. GCC does not vectorize TrackEach (bytes beside doubles).
template <int N>
[[gnu::always_inline]] inline TrackedChange Track(const double *values, double *kept, std::uint8_t *won,
                                                  std::size_t count, double minV, double maxV)
{
    using V = typename lanes::Lanes<N>::Vector;
    using M = typename lanes::Lanes<N>::Mask;
    typedef std::uint8_t Bytes __attribute__((vector_size(N)));
    const V high = lanes::Splat<V>(maxV), low = lanes::Splat<V>(minV);
    const M magnitude = M{} + std::int64_t(0x7fffffffffffffff);
    M changed{}, differ{}, gained{};
    std::size_t k = 0;
    for (; k + N <= count; k += N) {
        const V now = lanes::Load<V>(values + k);
        const V before = lanes::Load<V>(kept + k);
        changed |= M(now) ^ M(before);
        lanes::Store(kept + k, now);
        const V toHigh = V(M(now - high) & magnitude);
        const V toLow = V(M(now - low) & magnitude);
        const M winner = -M(toHigh < toLow);   // 1 or 0
        Bytes wonBytes;
        std::memcpy(&wonBytes, won + k, sizeof wonBytes);
        const M was = __builtin_convertvector(wonBytes, M);
        differ |= winner ^ was;
        gained += winner - was;
        wonBytes = __builtin_convertvector(winner, Bytes);
        std::memcpy(won + k, &wonBytes, sizeof wonBytes);
    }
    TrackedChange change;
    for (int l = 0; l < N; ++l) {
        change.changedBits |= std::uint64_t(changed[l]);
        change.winnersDiffer |= std::uint8_t(differ[l]);
        change.gained += gained[l];
    }
    TrackEach(values, kept, won, k, count, minV, maxV, change);
    return change;
}

#define NN_TRACK(Name, Lanes, Target)                                                                          \
    Target TrackedChange Track##Name(const double *values, double *kept, std::uint8_t *won, std::size_t count, \
                                     double minV, double maxV)                                                 \
    {                                                                                                          \
        return Track<Lanes>(values, kept, won, count, minV, maxV);                                             \
    }

// No target: SSE2 on x86-64, NEON on arm64, plain code elsewhere.
NN_TRACK(Sse2, 2, )
#if defined(__x86_64__)
NN_TRACK(Avx2, 4, __attribute__((target("avx2"))))
NN_TRACK(Avx512, 8, __attribute__((target("avx512f,prefer-vector-width=512"))))
#endif

#undef NN_TRACK

TrackedChange TrackPlane(const double *values, double *kept, std::uint8_t *won, std::size_t count, double minV,
                         double maxV)
{
#if defined(__x86_64__)
    switch (ActiveSimdPath()) {
    case SimdPath::Avx512:
        return TrackAvx512(values, kept, won, count, minV, maxV);
    case SimdPath::Avx2:
        return TrackAvx2(values, kept, won, count, minV, maxV);
    case SimdPath::Sse2:
    case SimdPath::Portable:
        break;
    }
#endif
    return TrackSse2(values, kept, won, count, minV, maxV);
}

} // namespace

#pragma GCC diagnostic pop

void AnswerTracker::Step(const double *values, double minV, double maxV, int iteration)
{
    iteration_ = iteration;
    const std::size_t count = output_.size();
    // A settled plane, the common case late in a run: the same bits, the
    // same winners. Up to 64 neurons the pass below costs less than the
    // comparison before it (about 7 % of a 4 x 4 network's iteration in
    // lanes), and it finds the same.
    if (count > 64 && std::memcmp(values, output_.data(), count * sizeof(double)) == 0)
        return;
    // Otherwise one pass without branches (outputs that change make them
    // unpredictable): every output is kept and judged again.
    const TrackedChange change = TrackPlane(values, output_.data(), winners_.data(), count, minV, maxV);
    winnerCount_ = std::size_t(std::int64_t(winnerCount_) + change.gained);
    if (change.changedBits != 0)
        outputSince_ = iteration;
    if (change.winnersDiffer != 0)
        winnersSince_ = iteration;
}

std::optional<int> AnswerTracker::AnswerIteration() const
{
    // Without winners there is no answer to date, even though the loss of the last one also moved
    // winnersSince_.
    if (winnerCount_ == 0)
        return std::nullopt;
    return winnersSince_;
}

bool AnswerTracker::Unchanged() const
{
    // With the last output change at iteration 40, this holds from iteration 40 + kStuckIterations
    // on.
    return iteration_ - outputSince_ >= kStuckIterations;
}

// ---------------------------------------------------------------- observer

void AnswerObserver::CommandStarted()
{
    // Each command restarts the tracking, so iterations of an earlier command don't count towards
    // Unchanged.
    tracker_.Start(simulation_.Record(), simulation_.Iteration());
    if (next_)
        next_->CommandStarted();
}

void AnswerObserver::IterationDone(const IterationReport &report)
{
    // The tracker steps before the next observer is told, so an observer that asks it sees this
    // iteration's answer.
    tracker_.Step(simulation_.Record(), report.iteration);
    if (next_)
        next_->IterationDone(report);
}
