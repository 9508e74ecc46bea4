#include "Iteration.h"

#include "CrossSumThreads.h"
#include "EngineCross.h"
#include "EngineLevels.h"
#include "EnginePasses.h"
#include "ExactSum.h"
#include "SharedIteration.h"

#include <algorithm>
#include <cfenv>
#include <vector>

namespace {

void BeginStage()
{
    std::feclearexcept(kWatchedFlags);
}

// Where a pass over the neurons is shared between two threads: the first
// neuron of the second part, at a whole cache line of doubles when there are
// enough.
std::size_t MiddleNeuron(std::size_t neurons)
{
    const std::size_t middle = neurons / 2 & ~std::size_t(7);
    return middle != 0 ? middle : neurons / 2;
}

// What the detector, noise and ADC passes cost per neuron, in additions of
// the ordered cross sums, where both parts do them after their rows' sums.
constexpr double kNeuronPassCost = 88.0;

FpError EndStage()
{
    return ErrorOfFlags(std::fetestexcept(kWatchedFlags));
}

} // namespace

// The passes over the neurons are fused or split where that is faster; no
// neuron reads another's values here, so each gets the same doubles as with
// the plain passes in their order, on one thread or shared between two.
StageResult OutputStage(NetworkRecord &record, RunState &state, CrossSumThreads *threads)
{
    BeginStage();
    StageResult result;
    state.LineText.clear();

    const std::size_t neurons = std::size_t(record.Rows) * std::size_t(record.Cols);
    const double *request = record.ReqPlane.data();
    const double *memory = record.MemPlane.data();
    double *output = record.OutPlane.data();

    const double span = record.op_MaxV - record.op_MinV;
    const double minusBeta = -record.nn_Beta;
    const double belowMinimum = record.op_MinV + record.op_Conv;
    const double aboveMaximum = record.op_MaxV - record.op_Conv;
    const LevelTable &dac = Levels(record.op_MinV, record.op_MaxV, record.op_Res);

    // The sigmoid and the count first, the DAC in a pass of its own: without
    // the calls of exp in between, the table lookups of many neurons overlap.
    std::size_t settled = 0;
    if (!state.Logging()) {
        auto outputs = [&](std::size_t first, std::size_t count) {
            const std::size_t near = SigmoidPass(request + first, memory + first, output + first, count, span,
                                                 minusBeta, belowMinimum, aboveMaximum);
            dac.QuantiseAll(output + first, count);
            return near;
        };
        if (threads && threads->SplitsNeurons(CrossSumThreads::Passes::Output, neurons)) {
            const std::size_t middle = MiddleNeuron(neurons);
            std::size_t near[2];
            auto part = [&](int n) {
                near[n] = n == 0 ? outputs(0, middle) : outputs(middle, neurons - middle);
            };
            threads->RunParts(part);
            settled = near[0] + near[1];
        } else {
            settled = outputs(0, neurons);
        }
    } else {
        settled = SigmoidPass(request, memory, output, neurons, span, minusBeta, belowMinimum, aboveMaximum);
        thread_local std::vector<int> slots;
        slots.resize(neurons);
        for (std::size_t n = 0; n < neurons; ++n)
            output[n] = dac.Quantise(output[n], &slots[n]);
        if (!state.Log->WriteOutputs(state.Iteration, dac, output, slots.data(), neurons, state.LineText))
            result.logWriteFailed = true;
    }

    if (settled == neurons && state.Iteration > record.nn_MinIter)
        state.Converged = true;
    result.settled = settled;

    result.error = EndStage();
    return result;
}

// VCSEL power and DOE share in one pass; the cross sums; detector and
// noise in one pass, drawing the noise in row order, one number per neuron;
// the ADC. Shared between two threads, the VCSEL pass stays on the calling
// thread (every cross sum needs a whole column), and so do the exact sums'
// column sums; then each thread does the rest for its part: the ordered or
// exact sums of its rows (or, where they are not split, the calling thread
// all sums first), and the detector, noise and ADC of its neurons, the
// second part drawing from a generator advanced to its first neuron.
StageResult InputStage(NetworkRecord &record, NoiseGenerator &noise, Summation summation, CrossSumThreads *threads)
{
    BeginStage();
    const int rows = record.Rows;
    const int cols = record.Cols;
    const std::size_t neurons = std::size_t(rows) * std::size_t(cols);
    const double *output = record.OutPlane.data();
    double *optical = record.OptPlane.data();
    double *input = record.InPlane.data();

    const InputConstants c = InputConstantsOf(record);
    VcselPass(output, optical, neurons, c.vcselSlope, c.vcselIntercept, c.transmitted, c.spots);

    const LevelTable &adc = Levels(record.ip_MinV, record.ip_MaxV, record.ip_Res);
    auto detectors = [&](std::size_t first, std::size_t count, NoiseGenerator &generator) {
        DetectorsAndAdc(c, adc, input + first, count, generator);
    };

    auto wholeSums = [&] {
        if (summation == Summation::Exact)
            ExactCrossSums(optical, rows, cols, input);
        else
            CrossSums(optical, rows, cols, input);
    };
    const bool splitsNeurons = threads && threads->SplitsNeurons(CrossSumThreads::Passes::Input, neurons);
    if (summation == Summation::Ordered && threads && threads->SplitsSums(rows, cols)) {
        const int splitRow = CrossSumThreads::SplitRow(rows, cols, kNeuronPassCost);
        const std::size_t middle = std::size_t(splitRow) * std::size_t(cols);
        RunPartsWithNoise(*threads, noise, middle, [&](int n, NoiseGenerator &generator) {
            if (n == 0) {
                CrossSumRows(optical, rows, cols, input, 0, splitRow);
                detectors(0, middle, generator);
            } else {
                CrossSumRows(optical, rows, cols, input, splitRow, rows);
                detectors(middle, neurons - middle, generator);
            }
        });
    } else if (splitsNeurons) {
        // The exact sums' rows are alike: half of them each, after the
        // column sums, unless the plane needs the long accumulator.
        ExactColumnSums columns;
        const bool splitExact = summation == Summation::Exact && rows >= 2 && columns.Columns(optical, rows, cols);
        const int splitRow = rows / 2;
        if (!splitExact)
            wholeSums();
        const std::size_t middle = splitExact ? std::size_t(splitRow) * std::size_t(cols) : MiddleNeuron(neurons);
        RunPartsWithNoise(*threads, noise, middle, [&](int n, NoiseGenerator &generator) {
            if (n == 0) {
                if (splitExact)
                    columns.Rows(optical, cols, input, 0, splitRow);
                detectors(0, middle, generator);
            } else {
                if (splitExact)
                    columns.Rows(optical, cols, input, splitRow, rows);
                detectors(middle, neurons - middle, generator);
            }
        });
    } else {
        wholeSums();
        detectors(0, neurons, noise);
    }

    StageResult result;
    result.error = EndStage();
    return result;
}

StageResult MemoryStage(NetworkRecord &record)
{
    BeginStage();
    const std::size_t neurons = std::size_t(record.Rows) * std::size_t(record.Cols);
    const double *input = record.InPlane.data();
    double *memory = record.MemPlane.data();
    MemoryPass(input, memory, neurons, record.nn_dt / record.nn_Tlpf, record.nn_Bias, record.nn_A);
    StageResult result;
    result.error = EndStage();
    return result;
}

namespace {

// The spare planes of an iteration shared between two threads, kept from one
// iteration to the next by the thread that iterates.
struct SharedScratch {
    std::vector<double> spots;    // the VCSEL pass, until the output stage is known to have passed
    std::vector<double> memory;   // the memory plane before the memory stage
};

template <typename Phase, typename Next>
struct PhasedJob {
    Phase &phase;
    Next &next;
    void operator()(int n, int part) { phase(n, part); }
    bool GoOn() { return next(); }
};

// The input and memory stages in turn on the calling thread, for an
// iteration whose shared second phase cannot go on.
FpError InputAndMemoryStages(NetworkRecord &record, NoiseGenerator &noise, Summation summation)
{
    const FpError error = InputStage(record, noise, summation).error;
    return error == FpError::None ? MemoryStage(record).error : error;
}

// The ordered sums' input stage: each part's VCSEL pass in phase one; its
// rows' cross sums (from the whole plane of spots), detectors, noise and ADC
// in phase two.
class OrderedRowsInput : public SharedRowsInput {
public:
    OrderedRowsInput(int rows, int cols) : rows_(rows), cols_(cols) {}
    void Vcsel(int, const InputConstants &c, const double *output, double *spots, std::size_t first,
               std::size_t count, int, int) override
    {
        VcselPass(output + first, spots + first, count, c.vcselSlope, c.vcselIntercept, c.transmitted, c.spots);
    }
    // Never called, as the sums need nothing of the first phase.
    FpError Rest(NetworkRecord &record, NoiseGenerator &noise) override
    {
        return InputAndMemoryStages(record, noise, Summation::Ordered);
    }
    void InputRows(int, const InputConstants &c, const LevelTable &adc, const double *spots, const double *,
                   double *input, int firstRow, int endRow, NoiseGenerator &generator) override
    {
        CrossSumRows(spots, rows_, cols_, input, firstRow, endRow);
        DetectorsAndAdc(c, adc, input + std::size_t(firstRow) * std::size_t(cols_),
                        std::size_t(endRow - firstRow) * std::size_t(cols_), generator);
    }

private:
    int rows_, cols_;
};

// The exact sums' input stage: each part's piece of the column sums in
// phase one; its rows' exact sums from its own rows and the pieces in
// phase two, if the pieces hold (a plane that needs the long accumulator
// goes on on the calling thread).
class ExactRowsInput : public SharedRowsInput {
public:
    void Vcsel(int part, const InputConstants &c, const double *output, double *spots, std::size_t first,
               std::size_t count, int firstRow, int endRow) override
    {
        VcselPass(output + first, spots + first, count, c.vcselSlope, c.vcselIntercept, c.transmitted, c.spots);
        columns_.Piece(part, spots, firstRow, endRow, cols_);
    }
    bool Ready(int rows, int cols) const override { return columns_.Exact(rows, cols); }
    FpError Rest(NetworkRecord &record, NoiseGenerator &noise) override
    {
        // The pieces' flags belong to no sum; the input stage raises the
        // VCSEL pass's again.
        return InputAndMemoryStages(record, noise, Summation::Exact);
    }
    void InputRows(int part, const InputConstants &c, const LevelTable &adc, const double *, const double *optical,
                   double *input, int firstRow, int endRow, NoiseGenerator &generator) override
    {
        columns_.Rows(part, optical, cols_, input, firstRow, endRow);
        DetectorsAndAdc(c, adc, input + std::size_t(firstRow) * std::size_t(cols_),
                        std::size_t(endRow - firstRow) * std::size_t(cols_), generator);
    }
    void SetColumns(int cols) { cols_ = cols; }

private:
    ExactColumnPieces columns_;
    int cols_ = 0;
};

// SharedRowsIteration, each part's InputRows timed for balance where given.
StageResult RowsIteration(NetworkRecord &record, RunState &state, NoiseGenerator &noise, CrossSumThreads &threads,
                          int splitRow, SharedRowsInput &stage, CrossSumThreads::BalancedJob *balance)
{
    thread_local SharedScratch threadScratch;
    SharedScratch &scratch = threadScratch;   // the worker's parts use the calling thread's
    const int before = std::fetestexcept(FE_ALL_EXCEPT);
    state.LineText.clear();

    const int rows = record.Rows;
    const int cols = record.Cols;
    const std::size_t neurons = std::size_t(rows) * std::size_t(cols);
    const std::size_t middle = std::size_t(splitRow) * std::size_t(cols);
    const int firstRow[2] = {0, splitRow}, endRow[2] = {splitRow, rows};
    const std::size_t first[2] = {0, middle}, count[2] = {middle, neurons - middle};
    scratch.spots.resize(neurons);
    scratch.memory.resize(neurons);
    double *spots = scratch.spots.data();
    double *saved = scratch.memory.data();

    const double *request = record.ReqPlane.data();
    double *memory = record.MemPlane.data();
    double *output = record.OutPlane.data();
    double *optical = record.OptPlane.data();
    double *input = record.InPlane.data();
    // Each stage's constants, and the flags they raise in their stage.
    std::feclearexcept(FE_ALL_EXCEPT);
    const double span = record.op_MaxV - record.op_MinV;
    const double minusBeta = -record.nn_Beta;
    const double belowMinimum = record.op_MinV + record.op_Conv;
    const double aboveMaximum = record.op_MaxV - record.op_Conv;
    const LevelTable &dac = Levels(record.op_MinV, record.op_MaxV, record.op_Res);
    const int outputConstants = std::fetestexcept(FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
    const InputConstants c = InputConstantsOf(record);
    const LevelTable &adc = Levels(record.ip_MinV, record.ip_MaxV, record.ip_Res);
    const int inputConstants = std::fetestexcept(FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
    const double rate = record.nn_dt / record.nn_Tlpf;
    const int memoryConstants = std::fetestexcept(FE_ALL_EXCEPT);

    NoiseGenerator generators[2] = {noise, noise};
    generators[1].Skip(middle);
    struct Flags {
        int output = 0, input = 0, memory = 0;
        bool memoryDone = false;
    } flags[2];
    std::size_t near[2] = {0, 0};

    // A part reads the flags raised since the start of its phase: a later
    // stage's watched flags are read only where the earlier stages of the
    // phase raised none, and the others are kept whichever stage raised
    // them.
    auto phase = [&](int n, int part) {
        const std::size_t f = first[part], k = count[part];
        std::feclearexcept(FE_ALL_EXCEPT);
        Flags &own = flags[part];
        if (n == 0) {
            near[part] = SigmoidPass(request + f, memory + f, output + f, k, span, minusBeta, belowMinimum,
                                     aboveMaximum);
            dac.QuantiseAll(output + f, k);
            own.output = std::fetestexcept(FE_ALL_EXCEPT);
            stage.Vcsel(part, c, output, spots, f, k, firstRow[part], endRow[part]);
            own.input = std::fetestexcept(FE_ALL_EXCEPT);
            return;
        }
        std::copy(spots + f, spots + f + k, optical + f);
        auto inputRows = [&] {
            stage.InputRows(part, c, adc, spots, optical, input, firstRow[part], endRow[part], generators[part]);
        };
        if (balance)
            balance->Time(part, inputRows);
        else
            inputRows();
        own.input |= std::fetestexcept(FE_ALL_EXCEPT);
        if ((inputConstants | own.input) & kWatchedFlags)
            return;
        std::copy(memory + f, memory + f + k, saved + f);
        MemoryPass(input + f, memory + f, k, rate, record.nn_Bias, record.nn_A);
        own.memory = std::fetestexcept(FE_ALL_EXCEPT);
        own.memoryDone = true;
    };
    auto next = [&] {
        return !((outputConstants | flags[0].output | flags[1].output) & kWatchedFlags) && stage.Ready(rows, cols);
    };
    PhasedJob<decltype(phase), decltype(next)> job{phase, next};
    threads.RunPhases(job);

    // The flags of the stages in turn: each stage starts with the watched
    // ones cleared, and the others stay. (Work split by rows may differ
    // from one thread's in an inexact or underflow flag: no stage reads
    // those.)
    int kept = before & ~kWatchedFlags;
    auto leave = [&](int raised) {
        std::feclearexcept(FE_ALL_EXCEPT);
        if (raised)
            std::feraiseexcept(raised);
    };
    StageResult result;
    result.settled = near[0] + near[1];
    if (result.settled == neurons && state.Iteration > record.nn_MinIter)
        state.Converged = true;
    const int outputFlags = outputConstants | flags[0].output | flags[1].output;
    if (outputFlags & kWatchedFlags) {
        leave(kept | outputFlags);
        result.error = ErrorOfFlags(outputFlags);
        return result;
    }
    kept |= outputFlags;
    if (!stage.Ready(rows, cols)) {
        leave(kept);
        result.error = stage.Rest(record, noise);
        return result;
    }
    noise = generators[1];
    stage.Finish(noise);
    const int inputFlags = inputConstants | flags[0].input | flags[1].input;
    if (inputFlags & kWatchedFlags) {
        for (int part = 0; part < 2; ++part)
            if (flags[part].memoryDone)
                std::copy(saved + first[part], saved + first[part] + count[part], memory + first[part]);
        leave(kept | inputFlags);
        result.error = ErrorOfFlags(inputFlags);
        return result;
    }
    const int memoryFlags = memoryConstants | flags[0].memory | flags[1].memory;
    leave(kept | inputFlags | memoryFlags);
    result.error = ErrorOfFlags(memoryFlags);
    return result;
}

} // namespace

StageResult SharedRowsIteration(NetworkRecord &record, RunState &state, NoiseGenerator &noise,
                                CrossSumThreads &threads, int splitRow, SharedRowsInput &stage)
{
    return RowsIteration(record, state, noise, threads, splitRow, stage, nullptr);
}

StageResult BalancedRowsIteration(NetworkRecord &record, RunState &state, NoiseGenerator &noise,
                                  CrossSumThreads &threads, SharedRowsInput &stage)
{
    CrossSumThreads::BalancedJob balance(threads, record.Rows);
    const StageResult result = RowsIteration(record, state, noise, threads, balance.Split(), stage, &balance);
    balance.Done();
    return result;
}

bool IterationShared(const NetworkRecord &record, const RunState &state, CrossSumThreads *threads)
{
    return threads && record.Rows >= 2 && !state.Logging()
        && threads->SplitsNeurons(CrossSumThreads::Passes::Iteration,
                                  std::size_t(record.Rows) * std::size_t(record.Cols));
}

namespace {

// The exact sums' iteration with half of the rows each.
StageResult SharedExactIteration(NetworkRecord &record, RunState &state, NoiseGenerator &noise,
                                 CrossSumThreads &threads)
{
    thread_local ExactRowsInput stage;   // keeps its buffers from one iteration to the next
    stage.SetColumns(record.Cols);
    return SharedRowsIteration(record, state, noise, threads, record.Rows / 2, stage);
}

// The ordered sums' iteration, the rows split by the parts' measured times.
StageResult SharedOrderedIteration(NetworkRecord &record, RunState &state, NoiseGenerator &noise,
                                   CrossSumThreads &threads)
{
    OrderedRowsInput stage(record.Rows, record.Cols);
    return BalancedRowsIteration(record, state, noise, threads, stage);
}

} // namespace

StageResult Iterate(NetworkRecord &record, RunState &state, NoiseGenerator &noise, Summation summation,
                    CrossSumThreads *threads)
{
    ++state.Iteration;
    if (threads)
        threads->Prepare(record.Rows, record.Cols, summation == Summation::Ordered, state.Logging());
    if (IterationShared(record, state, threads))
        return summation == Summation::Exact ? SharedExactIteration(record, state, noise, *threads)
                                             : SharedOrderedIteration(record, state, noise, *threads);
    StageResult result = OutputStage(record, state, threads);
    if (result.error != FpError::None)
        return result;
    const StageResult output = result;
    result = InputStage(record, noise, summation, threads);
    if (result.error == FpError::None)
        result = MemoryStage(record);
    result.logWriteFailed = output.logWriteFailed;
    result.settled = output.settled;
    return result;
}
