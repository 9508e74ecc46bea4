#pragma once

#include "CrossSumThreads.h"
#include "LogFile.h"
#include "NetworkRecord.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>


inline constexpr int kIterationLimit = 2000;

// The run state the stages read and write; the main window carries it.
struct RunState {
    int Iteration = 0;        // iterations done in this simulation, 0..2000
    bool Converged = false;
    LogWriter LogFile;        // open log file, or none
    std::string LineText;     // scratch text for the log line
};

// Whole numbers 0..32767 from a generator defined to the bit, so that the same
// seed gives the same noise on every platform.
class NoiseGenerator {
public:
    explicit NoiseGenerator(std::uint32_t seed = 1) : state_(seed) {}
    void Seed(std::uint32_t seed) { state_ = seed; }
    std::uint32_t State() const { return state_; }   // Seed(State()) resumes the sequence
    int Next()
    {
        state_ = state_ * kMultiplier + kIncrement;
        return int((state_ / 65536u) % 32768u);
    }
    // As count calls of Next, in O(log count) steps.
    void Skip(std::uint64_t count);

private:
    static constexpr std::uint32_t kMultiplier = 1103515245u;
    static constexpr std::uint32_t kIncrement = 12345u;
    std::uint32_t state_;
};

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

// The calendar time in whole seconds, the default noise seed.
std::uint32_t ClockSeed();

enum class FpError { None, Overflow, Invalid, DivisionByZero };

// "Floating point overflow", "Invalid floating point operation",
// "Floating point division by zero" (no full stop); "" for None.
const char *FpErrorText(FpError error);

struct StageResult {
    FpError error = FpError::None;  // the stage's arithmetic went wrong
    bool logWriteFailed = false;    // the log line did not reach the file
    std::size_t settled = 0;        // output stage: neurons within op_Conv of an end
};

// How each detector adds up the spots of its partners. Ordered: one by one,
// column partners top to bottom, then row partners left to right, every
// partial sum rounded; the order fixes the result. Exact: the correctly
// rounded value of their exact sum (ExactSum.h), the same in any order.
enum class Summation { Ordered, Exact };
const char *SummationName(Summation summation);   // "ordered", "exact"
// The mode a name gives; nullopt for any other text.
std::optional<Summation> ParseSummation(std::string_view name);

// Output stage: sigmoid, convergence count, DAC, log line, converged flag.
// With threads given, a large network's neurons are shared between two
// threads while no log file is open (the same doubles and flags).
StageResult OutputStage(NetworkRecord &record, RunState &state, CrossSumThreads *threads = nullptr);
// Input stage: VCSEL power, DOE, cross coupling, detector, noise, ADC. With
// threads given, a large network's cross sums, detectors, noise and ADC are
// shared between two threads (the same doubles, flags and noise draws); on
// the calling thread otherwise.
StageResult InputStage(NetworkRecord &record, NoiseGenerator &noise, Summation summation = Summation::Ordered,
                       CrossSumThreads *threads = nullptr);
// Memory stage: low-pass integration of the input.
StageResult MemoryStage(NetworkRecord &record);

// One iteration as the run commands do it: Iteration + 1, then the three
// stages; stops after the first stage that reports an arithmetic error.
// logWriteFailed reports a failed log write of this iteration; the log file
// is then closed (LogFile.LastError() keeps the reason), so only the first
// failure of a simulation is reported.
StageResult Iterate(NetworkRecord &record, RunState &state, NoiseGenerator &noise,
                    Summation summation = Summation::Ordered, CrossSumThreads *threads = nullptr);

// Refuses records whose arithmetic is undefined: a parameter or a request
// value that is NaN or infinite, a resolution below 1 or above
// kMaxResolution bits, an empty output or detector range, no spots, a zero
// filter constant, a range too narrow for its resolution. Returns the message
// to show, or nullopt when the record may be iterated.
std::optional<std::string> CheckParameters(const NetworkRecord &record);
