#include "Iteration.h"

#include "CrossSumThreads.h"
#include "EngineCross.h"
#include "EngineLevels.h"
#include "EnginePasses.h"
#include "ExactSum.h"
#include "SharedIteration.h"

#include <algorithm>
#include <cfenv>
#include <cstdint>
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
    auto vcsel = [&](std::size_t first, std::size_t count) {
        VcselPass(output + first, optical + first, count, c.vcselSlope, c.vcselIntercept, c.transmitted, c.spots);
    };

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
        vcsel(0, neurons);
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
    } else if (splitsNeurons && summation == Summation::Exact && rows >= 2) {
        // Each thread its half of the rows from start to end: the VCSEL
        // pass and the column sums of its rows, then, once both pieces are
        // there, its rows' exact sums, detectors, noise and ADC. A plane
        // that needs the long accumulator goes on on the calling thread,
        // with the flags as the VCSEL pass alone leaves them.
        const int splitRow = rows / 2;
        const std::size_t middle = std::size_t(splitRow) * std::size_t(cols);
        std::fexcept_t before;
        std::fegetexceptflag(&before, FE_ALL_EXCEPT);
        // Kept from one iteration to the next for its buffers; named by
        // reference, as the worker's parts must reach the calling thread's.
        thread_local ExactColumnPieces kept;
        ExactColumnPieces &columns = kept;
        auto spotsAndColumns = [&](int n) {
            if (n == 0)
                vcsel(0, middle);
            else
                vcsel(middle, neurons - middle);
            columns.Piece(n, optical, n == 0 ? 0 : splitRow, n == 0 ? splitRow : rows, cols);
        };
        threads->RunParts(spotsAndColumns);
        if (columns.Exact(rows, cols)) {
            RunPartsWithNoise(*threads, noise, middle, [&](int n, NoiseGenerator &generator) {
                if (n == 0) {
                    columns.Rows(0, optical, cols, input, 0, splitRow);
                    detectors(0, middle, generator);
                } else {
                    columns.Rows(1, optical, cols, input, splitRow, rows);
                    detectors(middle, neurons - middle, generator);
                }
            });
        } else {
            std::fesetexceptflag(&before, FE_ALL_EXCEPT);
            vcsel(0, neurons);
            wholeSums();
            RunPartsWithNoise(*threads, noise, middle, [&](int n, NoiseGenerator &generator) {
                if (n == 0)
                    detectors(0, middle, generator);
                else
                    detectors(middle, neurons - middle, generator);
            });
        }
    } else if (splitsNeurons) {
        vcsel(0, neurons);
        wholeSums();
        const std::size_t middle = MiddleNeuron(neurons);
        RunPartsWithNoise(*threads, noise, middle, [&](int n, NoiseGenerator &generator) {
            if (n == 0)
                detectors(0, middle, generator);
            else
                detectors(middle, neurons - middle, generator);
        });
    } else {
        vcsel(0, neurons);
        wholeSums();
        detectors(0, neurons, noise);
    }

    StageResult result;
    result.error = EndStage();
    return result;
}

StageResult MemoryStage(NetworkRecord &record, CrossSumThreads *threads)
{
    BeginStage();
    const std::size_t neurons = std::size_t(record.Rows) * std::size_t(record.Cols);
    const double *input = record.InPlane.data();
    double *memory = record.MemPlane.data();
    const double rate = record.nn_dt / record.nn_Tlpf;
    auto memoryPass = [&](std::size_t first, std::size_t count) {
        MemoryPass(input + first, memory + first, count, rate, record.nn_Bias, record.nn_A);
    };
    if (threads && threads->SplitsNeurons(CrossSumThreads::Passes::Input, neurons)) {
        const std::size_t middle = MiddleNeuron(neurons);
        auto part = [&](int n) {
            if (n == 0)
                memoryPass(0, middle);
            else
                memoryPass(middle, neurons - middle);
        };
        threads->RunParts(part);
    } else {
        memoryPass(0, neurons);
    }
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

// The input and memory stages in turn on the calling thread, for an
// iteration whose shared second phase cannot go on.
FpError InputAndMemoryStages(NetworkRecord &record, NoiseGenerator &noise, Summation summation)
{
    const FpError error = InputStage(record, noise, summation).error;
    return error == FpError::None ? MemoryStage(record).error : error;
}

// The ordered sums' input stage: each chunk's VCSEL pass in phase one; its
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

// The exact sums' input stage: each half's piece of the column sums in
// phase one; its rows' exact sums from its own rows and the pieces in
// phase two, if the pieces hold (a plane that needs the long accumulator
// goes on on the calling thread).
class ExactRowsInput : public SharedRowsInput {
public:
    bool FirstPhaseInHalves() const override { return true; }
    void Vcsel(int half, const InputConstants &c, const double *output, double *spots, std::size_t first,
               std::size_t count, int firstRow, int endRow) override
    {
        VcselPass(output + first, spots + first, count, c.vcselSlope, c.vcselIntercept, c.transmitted, c.spots);
        columns_.Piece(half, spots, firstRow, endRow, cols_);
    }
    bool Ready(int rows, int cols) const override { return columns_.Exact(rows, cols); }
    FpError Rest(NetworkRecord &record, NoiseGenerator &noise) override
    {
        // The pieces' flags belong to no sum; the input stage raises the
        // VCSEL pass's again.
        return InputAndMemoryStages(record, noise, Summation::Exact);
    }
    void InputRows(int thread, const InputConstants &c, const LevelTable &adc, const double *, const double *optical,
                   double *input, int firstRow, int endRow, NoiseGenerator &generator) override
    {
        columns_.Rows(thread, optical, cols_, input, firstRow, endRow);
        DetectorsAndAdc(c, adc, input + std::size_t(firstRow) * std::size_t(cols_),
                        std::size_t(endRow - firstRow) * std::size_t(cols_), generator);
    }
    void SetColumns(int cols) { cols_ = cols; }

private:
    ExactColumnPieces columns_;
    int cols_ = 0;
};

// The stages' constants, and the floating-point flags each stage's raise.
struct IterationConstants {
    double span, minusBeta, belowMinimum, aboveMaximum, rate;
    const LevelTable *dac, *adc;
    InputConstants input;
    int outputFlags, inputFlags, memoryFlags;

    explicit IterationConstants(const NetworkRecord &record)
    {
        std::feclearexcept(FE_ALL_EXCEPT);
        span = record.op_MaxV - record.op_MinV;
        minusBeta = -record.nn_Beta;
        belowMinimum = record.op_MinV + record.op_Conv;
        aboveMaximum = record.op_MaxV - record.op_Conv;
        dac = &Levels(record.op_MinV, record.op_MaxV, record.op_Res);
        outputFlags = std::fetestexcept(FE_ALL_EXCEPT);
        std::feclearexcept(FE_ALL_EXCEPT);
        input = InputConstantsOf(record);
        adc = &Levels(record.ip_MinV, record.ip_MaxV, record.ip_Res);
        inputFlags = std::fetestexcept(FE_ALL_EXCEPT);
        std::feclearexcept(FE_ALL_EXCEPT);
        rate = record.nn_dt / record.nn_Tlpf;
        memoryFlags = std::fetestexcept(FE_ALL_EXCEPT);
    }
};

// Chunks of a shared iteration's rows: as many as make each thread's hand
// of work fine enough for the other to take over what it has not begun,
// and few enough that the ordered sums' column sums above each chunk's
// first row (one addition a row) stay a small share.
constexpr int kRowChunks = 8;

// The iteration as a job of chunks of rows (SharedIteration.h). Phase one,
// chunk by chunk: the output stage and the VCSEL pass into the spare plane
// (the planes change only once the output stage is known to have passed).
// Phase two: the spots copied, the input rows drawing from a generator
// advanced to the chunk's first neuron, and the memory stage. Each chunk
// notes each stage's flags as it reads them: the flags raised since the
// start of its phase, a later stage's watched ones only where the earlier
// stages raised none.
class RowsJob {
public:
    RowsJob(NetworkRecord &record, NoiseGenerator &noise, SharedRowsInput &stage, SharedScratch &scratch)
        : record_(record), noise_(noise), stage_(stage), constants_(record),
          neurons_(std::size_t(record.Rows) * std::size_t(record.Cols)),
          chunks_{stage.FirstPhaseInHalves() ? 2 : std::min(record.Rows, kRowChunks),
                  std::min(record.Rows, kRowChunks)}
    {
        scratch.spots.resize(neurons_);
        scratch.memory.resize(neurons_);
        spots_ = scratch.spots.data();
        saved_ = scratch.memory.data();
    }
    int FirstChunks() const { return chunks_[0]; }
    void operator()(int phase, int chunk, int thread)
    {
        std::feclearexcept(FE_ALL_EXCEPT);
        if (phase == 0)
            Outputs(chunk);
        else
            Inputs(chunk, thread);
    }
    // Phase two only where no output failed and the input stage is ready.
    int SecondChunks()
    {
        for (int k = 0; k < chunks_[0]; ++k) {
            outputFlags_ |= outputs_[k].output;
            vcselFlags_ |= outputs_[k].vcsel;
        }
        second_ = !(outputFlags_ & kWatchedFlags) && stage_.Ready(record_.Rows, record_.Cols);
        return second_ ? chunks_[1] : 0;
    }
    StageResult Result(RunState &state, int before);

private:
    int FirstRow(int phase, int chunk) const { return int(std::int64_t(record_.Rows) * chunk / chunks_[phase]); }
    std::size_t FirstNeuron(int phase, int chunk) const
    {
        return std::size_t(FirstRow(phase, chunk)) * std::size_t(record_.Cols);
    }
    void Outputs(int chunk);
    void Inputs(int chunk, int thread);
    void RestoreMemory();

    NetworkRecord &record_;
    NoiseGenerator &noise_;
    SharedRowsInput &stage_;
    const IterationConstants constants_;
    const std::size_t neurons_;
    const int chunks_[2];
    double *spots_ = nullptr, *saved_ = nullptr;
    struct OutputFlags {
        int output = 0, vcsel = 0;
        std::size_t near = 0;
    } outputs_[CrossSumThreads::kMaxChunks];
    struct InputFlags {
        int input = 0, memory = 0;
        bool memoryDone = false;
    } inputs_[CrossSumThreads::kMaxChunks];
    int outputFlags_ = 0, vcselFlags_ = 0;
    bool second_ = false;
    NoiseGenerator last_{0};   // the last chunk's generator, at the end of the plane
};

void RowsJob::Outputs(int chunk)
{
    const IterationConstants &k = constants_;
    const std::size_t first = FirstNeuron(0, chunk), count = FirstNeuron(0, chunk + 1) - first;
    double *output = record_.OutPlane.data() + first;
    OutputFlags &own = outputs_[chunk];
    own.near = SigmoidPass(record_.ReqPlane.data() + first, record_.MemPlane.data() + first, output, count, k.span,
                           k.minusBeta, k.belowMinimum, k.aboveMaximum);
    k.dac->QuantiseAll(output, count);
    own.output = std::fetestexcept(FE_ALL_EXCEPT);
    stage_.Vcsel(chunk, k.input, record_.OutPlane.data(), spots_, first, count, FirstRow(0, chunk),
                 FirstRow(0, chunk + 1));
    own.vcsel = std::fetestexcept(FE_ALL_EXCEPT);
}

void RowsJob::Inputs(int chunk, int thread)
{
    const IterationConstants &k = constants_;
    const std::size_t first = FirstNeuron(1, chunk), count = FirstNeuron(1, chunk + 1) - first;
    double *optical = record_.OptPlane.data(), *input = record_.InPlane.data(), *memory = record_.MemPlane.data();
    InputFlags &own = inputs_[chunk];
    std::copy(spots_ + first, spots_ + first + count, optical + first);
    NoiseGenerator generator = noise_;
    generator.Skip(first);
    stage_.InputRows(thread, k.input, *k.adc, spots_, optical, input, FirstRow(1, chunk), FirstRow(1, chunk + 1),
                     generator);
    if (chunk == chunks_[1] - 1)
        last_ = generator;
    own.input = std::fetestexcept(FE_ALL_EXCEPT);
    if ((k.inputFlags | vcselFlags_ | own.input) & kWatchedFlags)
        return;   // the input stage fails: the memory plane stays
    std::copy(memory + first, memory + first + count, saved_ + first);
    MemoryPass(input + first, memory + first, count, k.rate, record_.nn_Bias, record_.nn_A);
    own.memory = std::fetestexcept(FE_ALL_EXCEPT);
    own.memoryDone = true;
}

void RowsJob::RestoreMemory()
{
    double *memory = record_.MemPlane.data();
    for (int chunk = 0; chunk < chunks_[1]; ++chunk)
        if (inputs_[chunk].memoryDone) {
            const std::size_t first = FirstNeuron(1, chunk), end = FirstNeuron(1, chunk + 1);
            std::copy(saved_ + first, saved_ + end, memory + first);
        }
}

// The flags of the stages in turn: each stage starts with the watched ones
// cleared, and the others stay. (Work split by rows may differ from one
// thread's in an inexact or underflow flag: no stage reads those.)
StageResult RowsJob::Result(RunState &state, int before)
{
    int kept = before & ~kWatchedFlags;
    auto leave = [&](int raised) {
        std::feclearexcept(FE_ALL_EXCEPT);
        if (raised)
            std::feraiseexcept(raised);
    };
    StageResult result;
    for (int k = 0; k < chunks_[0]; ++k)
        result.settled += outputs_[k].near;
    if (result.settled == neurons_ && state.Iteration > record_.nn_MinIter)
        state.Converged = true;
    const int outputFlags = constants_.outputFlags | outputFlags_;
    if (outputFlags & kWatchedFlags) {
        leave(kept | outputFlags);
        result.error = ErrorOfFlags(outputFlags);
        return result;
    }
    kept |= outputFlags;
    if (!second_) {
        leave(kept);
        result.error = stage_.Rest(record_, noise_);
        return result;
    }
    noise_ = last_;
    stage_.Finish(noise_);
    int inputFlags = constants_.inputFlags | vcselFlags_, memoryFlags = constants_.memoryFlags;
    for (int k = 0; k < chunks_[1]; ++k) {
        inputFlags |= inputs_[k].input;
        memoryFlags |= inputs_[k].memory;
    }
    if (inputFlags & kWatchedFlags) {
        RestoreMemory();
        leave(kept | inputFlags);
        result.error = ErrorOfFlags(inputFlags);
        return result;
    }
    leave(kept | inputFlags | memoryFlags);
    result.error = ErrorOfFlags(memoryFlags);
    return result;
}

} // namespace

StageResult SharedRowsIteration(NetworkRecord &record, RunState &state, NoiseGenerator &noise,
                                CrossSumThreads &threads, SharedRowsInput &stage)
{
    thread_local SharedScratch scratch;   // the worker's chunks use the calling thread's
    const int before = std::fetestexcept(FE_ALL_EXCEPT);
    state.LineText.clear();
    RowsJob job(record, noise, stage, scratch);
    threads.RunChunks(job, job.FirstChunks());
    return job.Result(state, before);
}

bool IterationShared(const NetworkRecord &record, const RunState &state, CrossSumThreads *threads)
{
    return threads && record.Rows >= 2 && !state.Logging()
        && threads->SplitsNeurons(CrossSumThreads::Passes::Iteration,
                                  std::size_t(record.Rows) * std::size_t(record.Cols));
}

namespace {

// The exact sums' iteration.
StageResult SharedExactIteration(NetworkRecord &record, RunState &state, NoiseGenerator &noise,
                                 CrossSumThreads &threads)
{
    thread_local ExactRowsInput stage;   // keeps its buffers from one iteration to the next
    stage.SetColumns(record.Cols);
    return SharedRowsIteration(record, state, noise, threads, stage);
}

// The ordered sums' iteration.
StageResult SharedOrderedIteration(NetworkRecord &record, RunState &state, NoiseGenerator &noise,
                                   CrossSumThreads &threads)
{
    OrderedRowsInput stage(record.Rows, record.Cols);
    return SharedRowsIteration(record, state, noise, threads, stage);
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
        result = MemoryStage(record, threads);
    result.logWriteFailed = output.logWriteFailed;
    result.settled = output.settled;
    return result;
}
