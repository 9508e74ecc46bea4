#pragma once

#include "CrossSumThreads.h"
#include "NetworkRecord.h"
#include "NoiseGenerator.h"
#include "RunState.h"
#include "Stages.h"

#include <cstddef>

// A job of two parts (CrossSumThreads::RunParts) in which each part draws the
// noise of its own neurons in their order: part(0, noise) the first `middle`
// numbers, part(1, generator) from a copy of noise advanced past them. noise
// ends where one thread drawing all of them would leave it.
template <typename Part>
void RunPartsWithNoise(CrossSumThreads &threads, NoiseGenerator &noise, std::size_t middle, Part &&part)
{
    NoiseGenerator second = noise;
    second.Skip(middle);
    auto both = [&](int n) { part(n, n == 0 ? noise : second); };
    threads.RunParts(both);
    noise = second;
}

// Output stage: sigmoid, convergence count, DAC, log line, converged flag.
// With threads given, a large network's neurons are shared between two
// threads while no log file is open (the same doubles and flags).
StageResult OutputStage(NetworkRecord &record, RunState &state, CrossSumThreads *threads = nullptr);
// Input stage: VCSEL power, DOE, cross coupling, detector, noise, ADC. With
// threads given, a large network's cross sums, detectors, noise and ADC (and
// with exact sums its VCSEL pass) are shared between two threads (the same doubles, flags and noise draws); on
// the calling thread otherwise.
StageResult InputStage(NetworkRecord &record, NoiseGenerator &noise, Summation summation = Summation::Ordered,
                       CrossSumThreads *threads = nullptr);
// Memory stage: low-pass integration of the input; with threads given, a
// large network's neurons shared between two threads (the same doubles and
// flags).
StageResult MemoryStage(NetworkRecord &record, CrossSumThreads *threads = nullptr);

// One iteration as the run commands do it: Iteration + 1, then the three
// stages; stops after the first stage that reports an arithmetic error.
// logWriteFailed reports a failed log write of this iteration; the log file
// is then closed (the log keeps the reason), so only the first
// failure of a simulation is reported.
StageResult Iterate(NetworkRecord &record, RunState &state, NoiseGenerator &noise,
                    Summation summation = Summation::Ordered, CrossSumThreads *threads = nullptr);
