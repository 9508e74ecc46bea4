/*
 * Owns a network's life from allocation through parameter changes and iteration to its log file.
 * Allocate has to succeed before the rest is useful, because planes, defaults and any chip depend
 * on the size. Iterate and Run share one loop, RunIterations, which checks first, then advances
 * record_ and state_ and reports to the observer after each iteration. The log is tied to the same
 * state: state_ points at log_, Allocate and Reset close it, and an open log blocks changes of the
 * device variation. Most refusals are decided before anything is modified.
 */
#include "Simulation.h"

#include "LogText.h"
#include "NumberText.h"

#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdint>

namespace {

// Fields are recognised by their member pointers, not by name. These are the fields whose change
// makes the existing requests obsolete.
bool IsRequestLimit(const ParameterInfo &info)
{
    return info.whole == &NetworkRecord::rq_Stages || info.real == &NetworkRecord::rq_Min
        || info.real == &NetworkRecord::rq_Max;
}

// A 32-bit integer fits a double exactly, so comparing values from before and after a change is
// exact for integer fields too.
double ValueOf(const NetworkRecord &record, const ParameterInfo &info)
{
    return info.kind == ParameterKind::Integer ? double(record.*info.whole) : record.*info.real;
}

std::string UnknownParameterText(std::string_view name)
{
    return "unknown parameter '" + std::string(name) + "'";
}

} // namespace

// The run state points into this very object, which is one reason copying is deleted: a copied
// pointer would still lead to the other simulation's log.
Simulation::Simulation() : noise_(ClockSeed())
{
    state_.Log = &log_;
}

std::optional<std::string> Simulation::Allocate(int rows, int cols)
{
    if (rows < kMinNetworkSize || rows > kMaxToolNetworkSize || cols < kMinNetworkSize || cols > kMaxToolNetworkSize) {
        std::string message = "The network needs 2 to 4096 rows and 2 to 4096 columns, not ";
        AppendInt(message, rows);
        message += " x ";
        AppendInt(message, cols);
        return message + ".";
    }
    // A chip in use must also fit the new size. Checking it here, before the log is closed or the
    // record touched, lets a refusal leave the present network as it was.
    if (chip_) {
        if (auto error = CheckChipSize(rows, cols, chip_->chip().settings))
            return error;
    }
    CloseLog();
    record_.Rows = rows;
    record_.Cols = cols;
    if (!AllocatePlanes(record_))
        return std::string(kNoMemoryText);
    state_.Iteration = 0;
    state_.Converged = false;
    state_.LineText.clear();
    // Defaults go in first because the resets that follow fill the planes from parameters such as
    // op_MinV, ip_MinV and rq_Min.
    LoadDefaults(record_);
    ResetNeuronStates(record_);
    ::ResetRequestPlane(record_);
    // A chip belongs to one size. Going from 8 x 8 to 8 x 10 draws a new one from the same
    // settings; allocating 8 x 8 again keeps the old one.
    if (chip_ && (chip_->chip().rows != rows || chip_->chip().cols != cols))
        chip_ = std::make_unique<const ChipModel>(DrawChip(rows, cols, chip_->chip().settings));
    return std::nullopt;
}

std::optional<std::string> Simulation::SetVariation(const std::optional<VariationSettings> &settings)
{
    if (log_.IsOpen())
        return std::string("The device variation cannot change while a log file is open: "
                           "its side file holds the settings the log was made with.");
    // Values are checked even when every part is off, so bad settings are refused and not silently
    // taken as "no variation".
    if (settings) {
        if (auto error = CheckVariation(*settings))
            return error;
    }
    if (!settings || !settings->On()) {
        chip_.reset();
        return std::nullopt;
    }
    if (auto error = CheckChipSize(record_.Rows, record_.Cols, *settings))
        return error;
    // The new chip is fully drawn before it replaces the old one, and the checks above return with
    // the old one still in place.
    chip_ = std::make_unique<const ChipModel>(DrawChip(record_.Rows, record_.Cols, *settings));
    return std::nullopt;
}

// ----------------------------------------------------------------- parameters

ParameterChange Simulation::SetParameter(std::string_view name, std::string_view text)
{
    const ParameterInfo *info = FindParameter(name);
    if (!info)
        return {UnknownParameterText(name)};
    const double before = ValueOf(record_, *info);
    ParameterChange change;
    change.error = StoreParameter(record_, *info, text);
    // Storing the value a limit already has keeps the requests, so setting rq_Max to its present
    // value does not wipe a plane filled by hand.
    if (change.Ok() && IsRequestLimit(*info) && ValueOf(record_, *info) != before) {
        ResetRequestPlane();
        change.requestPlaneReset = true;
    }
    return change;
}

ParameterChange Simulation::SetParameter(std::string_view name, double value)
{
    const ParameterInfo *info = FindParameter(name);
    if (!info)
        return {UnknownParameterText(name)};
    if (info->kind == ParameterKind::Integer) {
        // The condition is written as a negated "is acceptable" so that NaN, which fails every
        // comparison, is refused. 3.0 passes; 3.5 and 2147483648 do not. The range test must
        // precede the conversion to int below, which is undefined for values that do not fit.
        if (!(value == std::trunc(value) && value >= double(INT32_MIN) && value <= double(INT32_MAX))) {
            return {std::string(info->name) + " needs a whole number from -2147483648 to 2147483647, not "
                    + FormatRoundTrip(value)};
        }
    } else if (!std::isfinite(value)) {
        return {std::string(info->name) + " needs a finite number, not " + FormatRoundTrip(value)};
    }
    const double before = ValueOf(record_, *info);
    if (info->kind == ParameterKind::Integer)
        record_.*info->whole = int(value);
    else
        record_.*info->real = value;
    ParameterChange change;
    if (IsRequestLimit(*info) && ValueOf(record_, *info) != before) {
        ResetRequestPlane();
        change.requestPlaneReset = true;
    }
    return change;
}

std::optional<double> Simulation::Parameter(std::string_view name) const
{
    const ParameterInfo *info = FindParameter(name);
    if (!info)
        return std::nullopt;
    return ValueOf(record_, *info);
}

std::array<double, kParameters.size()> Simulation::ParameterValues() const
{
    std::array<double, kParameters.size()> values{};
    for (std::size_t k = 0; k < kParameters.size(); ++k)
        values[k] = ValueOf(record_, kParameters[k]);
    return values;
}

// ------------------------------------------------------------- request plane

void Simulation::ResetRequestPlane()
{
    ::ResetRequestPlane(record_);
}

void Simulation::FillRequest(double value)
{
    record_.ReqPlane.Fill(value);
}

bool Simulation::SetRequest(int row, int col, double value)
{
    // Indices count from 0, and on a network without planes every position is outside.
    if (row < 0 || col < 0 || row >= record_.ReqPlane.rows() || col >= record_.ReqPlane.cols())
        return false;
    record_.ReqPlane[row][col] = value;
    return true;
}

void Simulation::ApplyTestTriangle()
{
    Plane &request = record_.ReqPlane;
    if (request.empty())
        return;
    // Indices are 0-based and the network need not be square: with 2 rows and 4 columns the value
    // goes to (0, 0), (1, 0) and (1, 1).
    const double value = request[0][0];
    for (int j = 0; j < request.cols(); ++j)
        for (int i = 0; i < request.rows(); ++i)
            if (j <= i)
                request[i][j] = value;
}

std::optional<std::string> Simulation::Check() const
{
    return CheckParameters(record_);
}

// ---------------------------------------------------------------- commands

bool Simulation::SetIterationLimit(int limit)
{
    if (limit < kMinIterationLimit || limit > kMaxIterationLimit)
        return false;
    iterationLimit_ = limit;
    return true;
}

CommandResult Simulation::Iterate(int count, SimulationObserver *observer)
{
    return RunIterations(false, count, observer);
}

CommandResult Simulation::Run(SimulationObserver *observer)
{
    return RunIterations(true, 0, observer);
}

// Shared body of both commands. With untilConverged set, count is ignored; otherwise convergence
// neither refuses the command nor ends it.
CommandResult Simulation::RunIterations(bool untilConverged, int count, SimulationObserver *observer)
{
    CommandResult result;
    // The checks in the order the commands make them; a refused command
    // changes nothing.
    if (untilConverged) {
        if (state_.Converged) {
            result.refusal = Refusal::Converged;
            result.message = kConvergedText;
        }
    } else if (count < 0) {
        result.refusal = Refusal::BadCount;
        result.message = "The number of iterations cannot be negative.";
    } else if (count > iterationLimit_ - state_.Iteration) {
        // Comparing with the remaining room avoids adding two numbers that could overflow. With a
        // limit of 2000 and Iteration at 1990, a count of 10 is accepted and 11 is refused.
        result.refusal = Refusal::LimitExceeded;
        result.message = kLimitExceededText;
    }
    if (!result.Refused()) {
        // Checked last, so a refusal found above keeps its own message.
        if (auto refusal = CheckParameters(record_)) {
            result.refusal = Refusal::Parameters;
            result.message = std::move(*refusal);
        }
    }
    if (result.Refused()) {
        result.atLimit = state_.Iteration >= iterationLimit_;
        return result;
    }

    // Cleared after the checks, so a stop requested before this point does not affect the command,
    // and a refused command leaves the flag alone.
    stopRequested_.store(false, std::memory_order_relaxed);
    if (observer)
        observer->CommandStarted();

    auto finished = [&] {
        // Tested before an iteration and again after it to fill report.last. At the limit, or with
        // a count of 0, the loop body never runs.
        if (untilConverged)
            return state_.Converged || state_.Iteration >= iterationLimit_;
        return result.iterations >= count;
    };
    // Converged is tested before every iteration of Run, so the iteration that
    // sets it is the last one, completed with all three stages.
    while (!finished()) {
        const StageResult stage = chip_ ? ::Iterate(record_, state_, noise_, *chip_, summation_, &crossSums_)
                                        : ::Iterate(record_, state_, noise_, summation_, &crossSums_);
        ++result.iterations;
        // Kept for the whole command: one failed log line marks the result even if later
        // iterations report no failure. The command itself goes on.
        if (stage.logWriteFailed)
            result.logWriteFailed = true;

        IterationReport report;
        report.iteration = state_.Iteration;
        report.converged = state_.Converged;
        report.settled = stage.settled;
        report.error = stage.error;
        report.logWriteFailed = stage.logWriteFailed;
        // Depends on result.iterations and state_ being updated already, so it has to stay below
        // the iteration and the increment.
        report.last = stage.error != FpError::None || finished();
        if (observer)
            observer->IterationDone(report);

        // Tested after the observer was told, so a front end also sees the iteration that failed.
        // It counts in result.iterations.
        if (stage.error != FpError::None) {
            result.error = stage.error;
            result.message = FpErrorText(stage.error);
            break;
        }
        // The flag is read after the observer returns, so a stop requested from inside
        // IterationDone takes effect at once. One that arrives during the final iteration is
        // ignored, and stopped then stays false because nothing was cut short.
        if (!report.last && stopRequested_.load(std::memory_order_relaxed)) {
            result.stopped = true;
            break;
        }
    }
    result.atLimit = state_.Iteration >= iterationLimit_;
    return result;
}

LogCloseResult Simulation::Reset()
{
    // Parameters, chip, summation, iteration limit and noise state survive, so the noise continues
    // from where it was and is not replayed.
    state_.Iteration = 0;
    state_.Converged = false;
    // The request plane (and the scratch plane) stay as they are.
    ResetNeuronStates(record_);
    return CloseLog();
}

// ------------------------------------------------------------------ log file

LogOpenResult Simulation::OpenLogInDirectory(const std::string &directory)
{
    LogOpenResult result;
    // Cleared so that an errno left by some earlier call is not reported as the reason for a
    // failed creation.
    errno = 0;
    switch (log_.OpenNew(directory, &result.name)) {
    case LogWriter::OpenResult::NoFreeName:
        result.status = LogOpenResult::Status::NoFreeName;
        return result;
    case LogWriter::OpenResult::CreateFailed:
        result.status = LogOpenResult::Status::CreateFailed;
        result.error = errno;
        return result;
    case LogWriter::OpenResult::Opened:
        break;
    }
    if (chip_) {
        // The log's name is known only once OpenNew has picked it, so here the side file comes
        // second, the reverse of OpenLog. Directory "runs" and name "Kvor0007.out" give
        // "runs/Kvor0007.out".
        const std::string path = directory.empty() ? result.name : directory + "/" + result.name;
        if (const int error = WriteVariationFile(path)) {
            // The log was created a moment ago and is empty: it goes again.
            log_.Close();
            std::remove(path.c_str());
            result.status = LogOpenResult::Status::CreateFailed;
            result.error = error;
            return result;
        }
    }
    return WriteLogStart(std::move(result));
}

LogOpenResult Simulation::OpenLog(const std::string &path)
{
    LogOpenResult result;
    result.name = path;
    // Sets the status from the errno, so the caller can tell a name already taken from other
    // failures. Used for the side file and for the log.
    auto failed = [&](int error) {
        result.error = error;
        result.status = error == EEXIST ? LogOpenResult::Status::Exists : LogOpenResult::Status::CreateFailed;
        return result;
    };
    if (chip_) {
        // Made before the log, so a failure here returns without the log having been created.
        if (const int error = WriteVariationFile(path)) {
            result.name = path + kVariationFileSuffix;   // the file that could not be made
            return failed(error);
        }
    }
    if (!log_.CreateNamed(path, &result.error)) {
        if (chip_)
            std::remove((path + kVariationFileSuffix).c_str());   // made just now, for this log
        return failed(result.error);
    }
    return WriteLogStart(std::move(result));
}

int Simulation::WriteVariationFile(const std::string &logPath) const
{
    const std::string path = logPath + kVariationFileSuffix;
    LogWriter file;
    int error = 0;
    if (!file.CreateNamed(path, &error))
        return error;
    errno = 0;
    const bool written = file.Write(FormatVariationFile(chip_->chip().settings));
    // Saved at once, since Close and remove below may change errno.
    error = errno;
    // Close stands first in the condition so that it runs even after a failed write. It counts
    // toward success because buffered data may fail to reach the disk only at that point.
    if (file.Close() && written)
        return 0;
    std::remove(path.c_str());
    // Callers read 0 as success, so a failure that left no errno is reported as EIO.
    return error != 0 ? error : EIO;
}

LogOpenResult Simulation::WriteLogStart(LogOpenResult result)
{
    // Header and request line go to the file in one write.
    std::string &text = state_.LineText;
    // The run state's scratch text is reused here, so whatever a front end had built in it is
    // lost.
    text.clear();
    AppendLogHeader(text, record_);
    AppendRequestLine(text, record_);
    result.status = log_.Write(text) ? LogOpenResult::Status::Opened : LogOpenResult::Status::WriteFailed;
    // A log whose start is missing is not continued; what reached the file
    // stays.
    if (result.status == LogOpenResult::Status::WriteFailed) {
        // Taken before Close, which could replace the reason the write failed.
        result.error = log_.LastError();
        log_.Close();
    }
    return result;
}

// Having no log open is a result of its own and not a failure, so Allocate and Reset can call this
// unconditionally.
LogCloseResult Simulation::CloseLog()
{
    if (!log_.IsOpen())
        return LogCloseResult::NoneOpen;
    return log_.Close() ? LogCloseResult::Closed : LogCloseResult::Failed;
}
