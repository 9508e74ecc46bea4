#pragma once

// One simulation: the network record, the run state (iteration count,
// converged flag, open log file, scratch text), the noise generator and its
// seed. The windows, nn-batch and the Python module all drive it; each adds
// only how it shows what happens.

#include "CrossSumThreads.h"
#include "Iteration.h"
#include "LogFile.h"
#include "NetworkRecord.h"
#include "ParameterCheck.h"
#include "ParameterText.h"
#include "Parameters.h"
#include "Variation.h"
#include "VariationFile.h"
#include "VariationStage.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The program's texts for the conditions the core reports.
inline constexpr const char *kLimitExceededText = "Maximum number of iterations would be exceeded.";
inline constexpr const char *kLimitReachedText = "Maximum number of iterations reached.";
inline constexpr const char *kConvergedText =
    "Network has been run and has converged.\nPlease use 'Reset Network' to continue.";
inline constexpr const char *kNoMemoryText = "Could not allocate memory.  Terminating.";
inline constexpr const char *kNoFreeLogNameText =
    "Cannot find a free file name.\nPlease delete some of the KvorXXXX.out files in this directory.";
inline constexpr const char *kLogCreateFailedText = "File I/O error: Cannot create file.";
inline constexpr const char *kLogWriteFailedText = "File I/O error: Cannot write information.";
inline constexpr const char *kLogCloseFailedText = "File I/O error: Cannot close file.";
inline constexpr const char *kRequestLimitsChangedText =
    "Request limits have changed.\nResetting all values in request plane.";

// Why a command ran no iteration.
enum class Refusal {
    None,
    LimitExceeded,   // Iteration + N would pass the iteration limit (kLimitExceededText)
    Converged,       // Run on a converged network (kConvergedText)
    Parameters,      // CheckParameters refused the record (its message)
    BadCount,        // a negative iteration count
};

// What an iterate or run command did.
struct CommandResult {
    Refusal refusal = Refusal::None;
    FpError error = FpError::None;   // an iteration's arithmetic went wrong
    // The refusal's message, or the floating-point error's text
    // ("Floating point overflow", no full stop); empty otherwise.
    std::string message;
    int iterations = 0;           // iterations this command ran
    bool logWriteFailed = false;  // a log line did not reach the file: the log stopped there
    bool stopped = false;         // ended early by RequestStop
    bool atLimit = false;         // Iteration is at the iteration limit when the command ends

    bool Refused() const { return refusal != Refusal::None; }
    bool Ok() const { return refusal == Refusal::None && error == FpError::None; }
};

// What one iteration of a command reports.
struct IterationReport {
    int iteration = 0;            // Iteration after it
    bool last = false;            // the command runs no further iteration
    bool converged = false;       // Converged after it
    std::size_t settled = 0;      // neurons settled in its output stage
    FpError error = FpError::None;  // the iteration stopped at this error
    bool logWriteFailed = false;  // its log line did not reach the file, and the log stopped
};

// How a front end follows a command. Called on the thread that runs the
// command, between iterations, when the core's state is whole.
class SimulationObserver {
public:
    virtual ~SimulationObserver() = default;
    // The command passed its checks; called once, before its first iteration,
    // also when none follows (Run at the limit).
    virtual void CommandStarted() {}
    // After each iteration, also after one that stopped at an arithmetic
    // error (report.error), which is then the last.
    virtual void IterationDone(const IterationReport &) {}
};

struct ParameterChange {
    std::string error;               // empty when the value was stored
    bool requestPlaneReset = false;  // a request limit changed: every request is rq_Min now
    bool Ok() const { return error.empty(); }
};

struct LogOpenResult {
    enum class Status {
        Opened,        // header and request line written
        WriteFailed,   // created, but the header did not reach it; closed again, keeping what did
        NoFreeName,    // Kvor0000.out .. Kvor9999.out all exist
        Exists,        // the named file exists; it was not touched
        CreateFailed,  // any other failure to create it (errno in error)
    };
    Status status = Status::CreateFailed;
    std::string name;   // the file's name (OpenLogInDirectory) or its path (OpenLog)
    int error = 0;      // errno of a failed creation or header write

    // The file was created (and may hold part of the log start).
    bool IsOpen() const { return status == Status::Opened || status == Status::WriteFailed; }
};

enum class LogCloseResult { NoneOpen, Closed, Failed };

class Simulation {
public:
    // No planes yet (Rows and Cols 0): Allocate gives the network its size.
    // The noise is seeded from the clock.
    Simulation();
    Simulation(const Simulation &) = delete;
    Simulation &operator=(const Simulation &) = delete;

    // The network as the program has it after start-up: rows x cols planes,
    // the default parameters, neuron states and run state reset, every request
    // rq_Min, no log file. Sizes outside 2..4096 are refused; a refusal or the
    // allocation failure (kNoMemoryText) comes back as its message.
    std::optional<std::string> Allocate(int rows, int cols);

    NetworkRecord &Record() { return record_; }
    const NetworkRecord &Record() const { return record_; }
    int Rows() const { return record_.Rows; }
    int Cols() const { return record_.Cols; }

    int Iteration() const { return state_.Iteration; }
    bool Converged() const { return state_.Converged; }
    bool LogOpen() const { return log_.IsOpen(); }
    // The log file; its LastError() says why a write or close failed.
    const LogWriter &LogFile() const { return log_; }
    // The run state itself: the scratch text for front ends that build
    // their texts in it, and tests that start from a given iteration count.
    RunState &State() { return state_; }

    // Sets a parameter by its field name ("nn_A" .. "ip_Res"): from text with
    // the field's strict conversion, or from a number, which an integer field
    // takes only when it is whole and within 32 bits and a decimal field only
    // when it is finite. An unknown name or a refused value leaves everything
    // unchanged and comes back as the error text. Changing rq_Min, rq_Max or
    // rq_Stages to another value resets every request to the new rq_Min.
    ParameterChange SetParameter(std::string_view name, std::string_view text);
    ParameterChange SetParameter(std::string_view name, double value);
    std::optional<double> Parameter(std::string_view name) const;
    // The 24 values in the order of kParameters.
    std::array<double, kParameters.size()> ParameterValues() const;

    // Every request value to rq_Min (after the request limits changed).
    void ResetRequestPlane();
    void FillRequest(double value);
    // False when (row, col) is outside the network.
    bool SetRequest(int row, int col, double value);
    // Every neuron on and below the diagonal takes the request value of
    // (0, 0); the neurons above it keep theirs.
    void ApplyTestTriangle();

    // The parameter check the commands make first; nullopt when the record
    // may be iterated. Reads the record only.
    std::optional<std::string> Check() const;

    // Device variation, off at the start: draws the chip for the network's
    // size (and again whenever Allocate changes the size); nullopt, or
    // settings with every part off, turn it off. Bad settings, or a log file
    // that is open (its side file would not match), are refused with the
    // message and change nothing.
    std::optional<std::string> SetVariation(const std::optional<VariationSettings> &settings);
    // The chip in use, or nullptr while variation is off.
    const ChipModel *Variation() const { return chip_.get(); }

    // How the detectors add up their partners' spots (Iteration.h); ordered
    // unless set. Kept by Reset.
    void SetSummation(Summation summation) { summation_ = summation; }
    Summation SummationMode() const { return summation_; }

    // Threads of one iteration of a large network: 2 (the start value,
    // unless NN_THREADS is "1") or 1, which keeps the simulation on the
    // thread that runs the command, for sweeps that run one simulation per
    // processor. The results are the same either way. False for other counts.
    bool SetThreads(int threads) { return crossSums_.SetThreads(threads); }
    int Threads() const { return crossSums_.Threads(); }

    void Seed(std::uint32_t seed) { noise_.Seed(seed); }
    std::uint32_t NoiseState() const { return noise_.State(); }

    // The most iterations the simulation runs in all: kIterationLimit (2000,
    // the window program's) unless set, from kMinIterationLimit to
    // kMaxIterationLimit; false for other values, which change nothing.
    // Kept by Reset; a limit below Iteration lets no further iteration run.
    bool SetIterationLimit(int limit);
    int IterationLimit() const { return iterationLimit_; }

    // Iterate Once n times: refused when Iteration + n > the iteration limit
    // or the check refuses the record; Converged is not consulted.
    CommandResult Iterate(int count, SimulationObserver *observer = nullptr);
    // Iterations while not converged and below the iteration limit; refused
    // when converged.
    CommandResult Run(SimulationObserver *observer = nullptr);
    // Asks a running command to end after the iteration under way. Safe to
    // call from an observer or from another thread; a command clears it when
    // it starts.
    void RequestStop() { stopRequested_.store(true, std::memory_order_relaxed); }

    // Reset Network: Iteration 0, not converged, output op_MinV, input
    // ip_MinV, memory 0; the request plane is kept; the log file is closed.
    LogCloseResult Reset();

    // Creates the lowest free "Kvor%04d.out" in directory ("" is the current
    // directory) and writes the header and the request line in one write.
    LogOpenResult OpenLogInDirectory(const std::string &directory);
    // The same into the file at path, created exclusively: an existing file is
    // never touched (Status::Exists).
    // With variation on, either opening first creates the side file
    // <log>.variation.toml (exclusively, Status::Exists when it is there) and
    // the log only opens when the side file is written; OpenLog names the
    // side file in `name` when it is the one that failed.
    LogOpenResult OpenLog(const std::string &path);
    // Closes the log file, if one is open.
    LogCloseResult CloseLog();

private:
    CommandResult RunIterations(bool untilConverged, int count, SimulationObserver *observer);
    LogOpenResult WriteLogStart(LogOpenResult result);
    // The side file of a log at path; errno of the failure, 0 on success.
    int WriteVariationFile(const std::string &logPath) const;

    NetworkRecord record_;
    LogWriter log_;
    RunState state_;
    NoiseGenerator noise_;
    std::unique_ptr<const ChipModel> chip_;
    Summation summation_ = Summation::Ordered;
    int iterationLimit_ = kIterationLimit;
    CrossSumThreads crossSums_;
    std::atomic<bool> stopRequested_{false};
};
