#pragma once

// An iteration in one job shared between two threads by chunks of rows,
// each thread claiming the chunks from its own end of the plane, so that it
// keeps much the same rows in every stage (a plane's half moving from one
// processor's cache to the other's costs more than a stage's share of
// work), and a thread that is late leaves its chunks to the other. Phase
// one: each chunk's output stage and its VCSEL pass into a spare plane (the
// planes change only once the output stage is known to have passed); phase
// two, if no output failed and the input says it is ready: each chunk's
// spots copied to OptPlane, its rows of the input plane (sums, detectors,
// noise, ADC) and its memory stage, with its rows of the memory plane saved
// first (the input stage may fail on another chunk's rows only). Each chunk
// notes each stage's flags, so that the calling thread ends with the planes,
// noise, errors and flags of the stages run in turn on one thread. Only
// without a log file, and after CrossSumThreads said it splits.

#include "EngineLevels.h"
#include "EnginePasses.h"
#include "Iteration.h"

#include <cstddef>

// The plain detectors, uniform noise and ADC of count neurons from input.
inline void DetectorsAndAdc(const InputConstants &c, const LevelTable &adc, double *input, std::size_t count,
                            NoiseGenerator &noise)
{
    DetectorPass(input, count, c.detectorSlope, c.detectorIntercept, c.noiseSpan, c.noiseLow, noise);
    adc.QuantiseAll(input, count);
}

// What an input stage does in such an iteration.
class SharedRowsInput {
public:
    virtual ~SharedRowsInput() = default;
    // Whether phase one runs in two chunks, rows 0 .. rows / 2 - 1 and the
    // rest (for what the input needs of whole halves), rather than in the
    // chunks of phase two.
    virtual bool FirstPhaseInHalves() const { return false; }
    // Phase one: chunk's VCSEL pass, neurons first .. first + count - 1 of
    // output into spots, and what else it needs of its own rows of spots.
    virtual void Vcsel(int chunk, const InputConstants &c, const double *output, double *spots, std::size_t first,
                       std::size_t count, int firstRow, int endRow) = 0;
    // Whether phase two can go on from what phase one left; when not, the
    // input and memory stages run on the calling thread by Rest.
    virtual bool Ready(int /*rows*/, int /*cols*/) const { return true; }
    virtual FpError Rest(NetworkRecord &record, NoiseGenerator &noise) = 0;
    // Phase two: rows firstRow .. endRow - 1 of the input plane, from the
    // whole plane of spots (complete) or the chunk's own rows of OptPlane,
    // drawing the uniform noise of its neurons from generator, on thread
    // (0: the calling thread, 1: the worker; chunks on different threads may
    // run at once).
    virtual void InputRows(int thread, const InputConstants &c, const LevelTable &adc, const double *spots,
                           const double *optical, double *input, int firstRow, int endRow,
                           NoiseGenerator &generator) = 0;
    // After the job: noise as the last chunk left it, and where the input
    // stage leaves it.
    virtual void Finish(NoiseGenerator & /*noise*/) {}
};

StageResult SharedRowsIteration(NetworkRecord &record, RunState &state, NoiseGenerator &noise,
                                CrossSumThreads &threads, SharedRowsInput &input);

// Whether an iteration runs as such a job: two threads, two rows or more,
// enough neurons for the iteration to be split, and no log file open.
bool IterationShared(const NetworkRecord &record, const RunState &state, CrossSumThreads *threads);
