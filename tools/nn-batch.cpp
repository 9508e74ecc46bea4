// Headless driver: builds a network from the command line, runs it with the
// same model code as the windows, and reports on standard output.

#include "Answers.h"
#include "Iteration.h"
#include "NetworkRecord.h"
#include "NumberText.h"
#include "ParameterFile.h"
#include "Parameters.h"
#include "RequestFile.h"
#include "Simulation.h"
#include "Variation.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kProgram = "nn-batch";

constexpr const char *kUsage =
    "Usage: nn-batch [OPTION]...\n"
    "Build a network with the default parameters, change what the options say,\n"
    "and iterate it as the Run or Iterate commands of the window program would.\n"
    "\n"
    "  --rows N              rows, 2 to 4096 (default 8)\n"
    "  --cols N              columns, 2 to 4096 (default 8)\n"
    "  --set NAME=VALUE      set a parameter by its field name (nn_A ... ip_Res);\n"
    "                        repeatable, applied in order after the defaults\n"
    "  --parameters FILE     set the parameters a file lists, one NAME = VALUE a\n"
    "                        line ('#' starts a comment), and its summation and\n"
    "                        [variation] table if it has them; applied in order\n"
    "                        with --set, --summation and --variation, so a later\n"
    "                        option overrides the file\n"
    "  --save-parameters FILE\n"
    "                        write the run's 24 parameters in that form, every\n"
    "                        digit kept, with the summation and the variation\n"
    "                        when they are not the defaults; an existing file is\n"
    "                        never overwritten\n"
    "  --request VALUE       set every request value\n"
    "  --request-file FILE   read Rows lines of Cols request values separated\n"
    "                        by commas and/or blanks\n"
    "  --triangle            then copy request (1,1) into every neuron whose\n"
    "                        column is not greater than its row\n"
    "  --iterations N        run exactly N iterations, 1 to the iteration limit\n"
    "  --run                 run until converged, at most the iteration limit\n"
    "                        (the default)\n"
    "  --max-iterations N    the iteration limit, 1 to 10000000 (default 2000,\n"
    "                        the window program's)\n"
    "  --summation MODE      how each detector adds up its partners' spots:\n"
    "                        'ordered' (the default; one by one in a fixed\n"
    "                        order, as the window program does) or 'exact'\n"
    "                        (the exact sum, rounded once)\n"
    "  --seed S              seed the noise (0 to 4294967295); without it the\n"
    "                        clock is used and the seed is printed on stderr\n"
    "  --log FILE            write the log file; an existing file is never\n"
    "                        overwritten\n"
    "  --variation NAME=VALUE\n"
    "                        device variation, off by default; repeatable. NAME\n"
    "                        is vcsel_gain_sd, spot_sd, detector_gain_sd (each\n"
    "                        gain is drawn from a normal distribution of mean 1\n"
    "                        and this standard deviation), detector_offset_sd\n"
    "                        (volts, mean 0), noise_sd (Gaussian input noise in\n"
    "                        volts in place of the uniform noise) or seed (the\n"
    "                        chip seed, 0 to 9223372036854775807, default 1); a\n"
    "                        log gets the settings in LOG.variation.toml\n"
    "  --dump                after each iteration print 'K out ...', 'K in ...'\n"
    "                        and 'K mem ...' with every value in %.17g\n"
    "  --answers             before the last line print how the run ended and\n"
    "                        the answer: 'outcome=', 'winners=', 'permutation=',\n"
    "                        'request_sum=', 'answer_iteration=', 'assignment='\n"
    "                        lines\n"
    "  -h, --help            print this text and exit\n"
    "  --version             print the version and exit\n"
    "\n"
    "A long option may be shortened to any unambiguous start of its name; '--'\n"
    "ends the options.\n"
    "\n"
    "The last line on standard output is 'iterations=K converged=yes|no'.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the parameters are refused, a floating-point error stops an iteration\n"
    "     (its text goes to stderr), the log file or the parameter file cannot be\n"
    "     created or written, standard output cannot be written, or memory runs\n"
    "     out\n"
    "  2  a bad command line, request file or parameter file\n";

constexpr const char *kVersionText =
    "nn-batch (Neural Network) " NN_VERSION "\n"
    "Copyright (C) 2026 the Neural Network simulator developers.\n"
    "License MIT: <https://opensource.org/licenses/MIT>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

struct Options {
    int rows = kDefaultNetworkSize;
    int cols = kDefaultNetworkSize;
    // --set and --parameters, in command-line order.
    std::vector<std::pair<const ParameterInfo *, std::string>> settings;
    std::optional<std::string> saveParametersPath;
    std::optional<double> request;
    std::optional<std::string> requestFile;
    bool triangle = false;
    std::optional<int> iterations;   // none: run until converged
    std::string iterationsText;      // as given, for the message when it passes the limit
    int maxIterations = kIterationLimit;
    bool answers = false;
    bool runGiven = false;
    std::optional<std::uint32_t> seed;
    Summation summation = Summation::Ordered;
    std::optional<std::string> logPath;
    bool dump = false;
    std::optional<VariationSettings> variation;   // --variation or a [variation] table given
    bool help = false;
    bool version = false;
};

// A bad command line, a request file or a parameter file: one line.
struct UsageError {
    std::string message;
};

std::optional<std::uint32_t> ParseSeed(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

int ParseBounded(std::string_view option, std::string_view text, int low, int high)
{
    const auto value = ParseInteger(text);
    if (!value || *value < low || *value > high) {
        std::string message = std::string(option) + " needs a whole number from ";
        AppendInt(message, low);
        message += " to ";
        AppendInt(message, high);
        message += ", not '" + std::string(text) + "'";
        throw UsageError{message};
    }
    return *value;
}

// Long options only, besides -h; each long option's value is its index here
// plus kLongBase, above every character getopt can return.
enum OptionId {
    kRows, kCols, kSet, kParameters, kSaveParameters, kRequest, kRequestFile, kTriangle, kIterations, kRun,
    kSeed, kLog, kDump, kVariation, kHelp, kVersion, kSummation, kMaxIterations, kAnswers, kOptionCount
};
constexpr int kLongBase = 256;

const option kLongOptions[] = {
    {"rows", required_argument, nullptr, kLongBase + kRows},
    {"cols", required_argument, nullptr, kLongBase + kCols},
    {"set", required_argument, nullptr, kLongBase + kSet},
    {"parameters", required_argument, nullptr, kLongBase + kParameters},
    {"save-parameters", required_argument, nullptr, kLongBase + kSaveParameters},
    {"request", required_argument, nullptr, kLongBase + kRequest},
    {"request-file", required_argument, nullptr, kLongBase + kRequestFile},
    {"triangle", no_argument, nullptr, kLongBase + kTriangle},
    {"iterations", required_argument, nullptr, kLongBase + kIterations},
    {"run", no_argument, nullptr, kLongBase + kRun},
    {"seed", required_argument, nullptr, kLongBase + kSeed},
    {"log", required_argument, nullptr, kLongBase + kLog},
    {"dump", no_argument, nullptr, kLongBase + kDump},
    {"variation", required_argument, nullptr, kLongBase + kVariation},
    {"help", no_argument, nullptr, kLongBase + kHelp},
    {"version", no_argument, nullptr, kLongBase + kVersion},
    {"summation", required_argument, nullptr, kLongBase + kSummation},
    {"max-iterations", required_argument, nullptr, kLongBase + kMaxIterations},
    {"answers", no_argument, nullptr, kLongBase + kAnswers},
    {nullptr, 0, nullptr, 0},
};
static_assert(std::size(kLongOptions) == kOptionCount + 1);

// The message for an argument getopt_long did not accept. `result` is what
// it returned ('?' or ':' for a missing value), `optionValue` its optopt,
// `arg` the argument it stepped over.
std::string BadOptionText(int result, int optionValue, std::string_view arg)
{
    if (optionValue >= kLongBase) {
        const std::string name = std::string("--") + kLongOptions[optionValue - kLongBase].name;
        if (result == ':')
            return "option '" + name + "' requires an argument";
        return "option '" + name + "' doesn't allow an argument";
    }
    if (optionValue > 0)
        return std::string("invalid option -- '") + char(optionValue) + "'";
    // An unknown long option, or the start of several.
    std::string_view typed = arg.substr(std::min<std::size_t>(2, arg.size()));
    typed = typed.substr(0, typed.find('='));
    std::string candidates;
    int matches = 0;
    for (int k = 0; k < kOptionCount; ++k) {
        if (std::string_view(kLongOptions[k].name).substr(0, typed.size()) == typed) {
            candidates += std::string(" '--") + kLongOptions[k].name + "'";
            ++matches;
        }
    }
    if (matches > 1)
        return "option '--" + std::string(typed) + "' is ambiguous; possibilities:" + candidates;
    return "unrecognized option '" + std::string(arg) + "'";
}

// --set NAME=VALUE: the value is checked now, before any network exists, and
// stored in command-line order.
void ApplySetting(Options &options, std::string_view value)
{
    const auto equals = value.find('=');
    if (equals == std::string_view::npos)
        throw UsageError{"--set needs NAME=VALUE, not '" + std::string(value) + "'"};
    const std::string_view name = value.substr(0, equals);
    const std::string_view text = value.substr(equals + 1);
    const ParameterInfo *info = FindParameter(name);
    if (!info)
        throw UsageError{"--set: unknown parameter '" + std::string(name) + "'"};
    NetworkRecord scratch;
    const std::string error = StoreParameter(scratch, *info, text);
    if (!error.empty())
        throw UsageError{"--set " + std::string(name) + ": " + error};
    options.settings.emplace_back(info, std::string(text));
}

// --parameters FILE: its settings join --set's in order; its summation and
// [variation] table count as if given at this place on the command line.
void ApplyParameterFile(Options &options, std::string_view value)
{
    ParameterFileContent file;
    if (const auto error = ReadParameterFile(std::string(value), file))
        throw UsageError{*error};
    for (const ParameterSetting &setting : file.parameters)
        options.settings.emplace_back(setting.info, setting.text);
    if (file.summation)
        options.summation = *file.summation;
    if (file.maxIterations)
        options.maxIterations = *file.maxIterations;
    if (file.hasVariation) {
        if (!options.variation)
            options.variation = VariationSettings{};
        for (const VariationEntry &entry : file.variation)
            SetVariationSetting(*options.variation, entry.name, entry.text);   // checked while reading
    }
}

void ApplyVariation(Options &options, std::string_view value)
{
    const auto equals = value.find('=');
    if (equals == std::string_view::npos)
        throw UsageError{"--variation needs NAME=VALUE, not '" + std::string(value) + "'"};
    const std::string_view name = value.substr(0, equals);
    if (!options.variation)
        options.variation = VariationSettings{};
    const std::string error = SetVariationSetting(*options.variation, name, value.substr(equals + 1));
    if (!error.empty())
        throw UsageError{"--variation " + std::string(name) + ": " + error};
}

// What each long option does with its value (empty for an option without
// one), in the order of OptionId.
struct OptionAction {
    OptionId id;
    void (*apply)(Options &options, std::string_view value);
};

constexpr OptionAction kOptionActions[] = {
    {kRows,
     [](Options &o, std::string_view v) { o.rows = ParseBounded("--rows", v, kMinNetworkSize, kMaxToolNetworkSize); }},
    {kCols,
     [](Options &o, std::string_view v) { o.cols = ParseBounded("--cols", v, kMinNetworkSize, kMaxToolNetworkSize); }},
    {kSet, ApplySetting},
    {kParameters, ApplyParameterFile},
    {kSaveParameters,
     [](Options &o, std::string_view v) {
         if (v.empty())
             throw UsageError{"--save-parameters needs a file name"};
         o.saveParametersPath = std::string(v);
     }},
    {kRequest,
     [](Options &o, std::string_view v) {
         o.request = ParseDecimal(v);
         if (!o.request)
             throw UsageError{"--request: " + InvalidDecimalText(v)};
     }},
    {kRequestFile, [](Options &o, std::string_view v) { o.requestFile = std::string(v); }},
    {kTriangle, [](Options &o, std::string_view) { o.triangle = true; }},
    {kIterations,
     [](Options &o, std::string_view v) {
         o.iterations = ParseBounded("--iterations", v, 1, kMaxIterationLimit);
         o.iterationsText = std::string(v);
     }},
    {kRun, [](Options &o, std::string_view) { o.runGiven = true; }},
    {kSeed,
     [](Options &o, std::string_view v) {
         o.seed = ParseSeed(v);
         if (!o.seed)
             throw UsageError{"--seed needs a whole number from 0 to 4294967295, not '" + std::string(v) + "'"};
     }},
    {kLog,
     [](Options &o, std::string_view v) {
         o.logPath = std::string(v);
         if (o.logPath->empty())
             throw UsageError{"--log needs a file name"};
     }},
    {kDump, [](Options &o, std::string_view) { o.dump = true; }},
    {kVariation, ApplyVariation},
    {kHelp, [](Options &o, std::string_view) { o.help = true; }},
    {kVersion, [](Options &o, std::string_view) { o.version = true; }},
    {kSummation,
     [](Options &o, std::string_view v) {
         const auto summation = ParseSummation(v);
         if (!summation)
             throw UsageError{"--summation needs 'ordered' or 'exact', not '" + std::string(v) + "'"};
         o.summation = *summation;
     }},
    {kMaxIterations,
     [](Options &o, std::string_view v) {
         o.maxIterations = ParseBounded("--max-iterations", v, kMinIterationLimit, kMaxIterationLimit);
     }},
    {kAnswers, [](Options &o, std::string_view) { o.answers = true; }},
};

constexpr bool InOptionOrder()
{
    for (int k = 0; k < kOptionCount; ++k)
        if (kOptionActions[k].id != k)
            return false;
    return true;
}
static_assert(std::size(kOptionActions) == kOptionCount && InOptionOrder());

Options ParseCommandLine(int argc, char **argv)
{
    Options options;
    opterr = 0;    // the messages are ours, with the program's fixed name
    optind = 0;    // a full start, should this ever run twice
    while (true) {
        int result = getopt_long(argc, argv, "+:h", kLongOptions, nullptr);
        if (result == -1)
            break;
        if (result == '?' || result == ':') {
            // getopt has stepped over the offending argument.
            const std::string_view arg = optind > 1 ? argv[optind - 1] : "";
            throw UsageError{BadOptionText(result, optopt, arg)};
        }
        if (result == 'h')
            result = kLongBase + kHelp;
        if (result < kLongBase || result >= kLongBase + kOptionCount)
            throw UsageError{"unexpected option"};
        kOptionActions[result - kLongBase].apply(options, optarg ? std::string_view(optarg) : std::string_view());
        // --help and --version answer at once, whatever follows them.
        if (options.help || options.version)
            return options;
    }
    if (optind < argc)
        throw UsageError{"unexpected argument '" + std::string(argv[optind]) + "'"};

    if (options.runGiven && options.iterations)
        throw UsageError{"--run and --iterations exclude each other"};
    // Checked against the limit in force once all options are read.
    if (options.iterations && *options.iterations > options.maxIterations)
        ParseBounded("--iterations", options.iterationsText, 1, options.maxIterations);
    if (options.request && options.requestFile)
        throw UsageError{"--request and --request-file exclude each other"};
    return options;
}

void DumpPlane(std::string &out, int iteration, const char *name, const Plane &plane)
{
    AppendInt(out, iteration);
    out += ' ';
    out += name;
    for (std::size_t k = 0; k < plane.size(); ++k) {
        out += ' ';
        out += FormatRoundTrip(plane.data()[k]);
    }
    out += '\n';
}

void Print(std::FILE *stream, const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
}

void Error(const std::string &message)
{
    Print(stderr, "nn-batch: " + message + "\n");
}

// Writes the answer to --help or --version; returns the exit status. Output
// that cannot be written (a full disk, a closed pipe) is reported and fails.
int PrintAnswer(const char *text)
{
    const std::size_t size = std::strlen(text);
    if (std::fwrite(text, 1, size, stdout) == size && std::fflush(stdout) == 0)
        return 0;
    Error(std::string("cannot write to standard output: ") + std::strerror(errno));
    return 1;
}

// The program's text for a failed log file operation, with the file and what
// the system said: "... (log file 'run.out': No space left on device)".
std::string LogFileError(const char *text, const std::string &path, int error)
{
    return std::string(text) + " (log file '" + path + "': " + std::strerror(error) + ")";
}

// Standard output, every write checked: a reader that went away (a closed
// pipe, with SIGPIPE ignored) or a full disk ends the run at the first
// write the system refuses, not after all of it.
class Output {
public:
    bool Write(const std::string &text)
    {
        if (error_ == 0 && (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::ferror(stdout)))
            error_ = errno != 0 ? errno : EIO;
        return error_ == 0;
    }
    bool Flush()
    {
        if (error_ == 0 && std::fflush(stdout) != 0)
            error_ = errno != 0 ? errno : EIO;
        return error_ == 0;
    }
    bool Failed() const { return error_ != 0; }
    std::string ErrorText() const { return std::string("cannot write to standard output: ") + std::strerror(error_); }

private:
    int error_ = 0;
};

// Prints each iteration's planes when asked to, and ends the run at the
// first log line that did not reach the file or the first failed write to
// standard output.
class BatchObserver : public SimulationObserver {
public:
    BatchObserver(Simulation &simulation, Output &out, bool dump, const std::string &logPath)
        : simulation_(simulation), out_(out), dump_(dump), logPath_(logPath)
    {
    }

    void IterationDone(const IterationReport &report) override
    {
        if (report.error != FpError::None)
            return;
        if (dump_) {
            const NetworkRecord &record = simulation_.Record();
            text_.clear();
            DumpPlane(text_, report.iteration, "out", record.OutPlane);
            DumpPlane(text_, report.iteration, "in", record.InPlane);
            DumpPlane(text_, report.iteration, "mem", record.MemPlane);
            if (!out_.Write(text_))
                simulation_.RequestStop();
        }
        if (report.logWriteFailed) {
            Error(LogFileError(kLogWriteFailedText, logPath_, simulation_.LogFile().LastError()));
            logWriteFailed = true;
            simulation_.RequestStop();
        }
    }

    bool logWriteFailed = false;

private:
    Simulation &simulation_;
    Output &out_;
    bool dump_;
    const std::string &logPath_;
    std::string text_;
};

// The network the options describe: its size, parameters and requests,
// checked as a run would check it. 0, or the exit status after the failure
// was reported.
int BuildNetwork(Simulation &simulation, const Options &options)
{
    if (const auto error = simulation.Allocate(options.rows, options.cols)) {
        Error(*error);
        return 1;
    }
    for (const auto &[info, text] : options.settings)
        simulation.SetParameter(info->name, text);   // checked while parsing
    // Outputs and inputs start from the limits as set.
    simulation.Reset();

    if (options.request)
        simulation.FillRequest(*options.request);
    if (options.requestFile) {
        if (const auto error = ReadRequestFile(*options.requestFile, simulation.Record())) {
            Error(*error);
            return 2;
        }
    }
    if (options.triangle)
        simulation.ApplyTestTriangle();

    if (const auto refusal = simulation.Check()) {
        Error(*refusal);
        return 1;
    }
    return 0;
}

// The seed given, or one from the clock in nanoseconds, which is printed on stderr so that
// the run can be repeated.
void SeedNoise(Simulation &simulation, const std::optional<std::uint32_t> &given)
{
    std::uint32_t seed = 0;
    if (given) {
        seed = *given;
    } else {
        seed = FineClockSeed();
        std::string text = "seed=";
        AppendInt(text, seed);
        Print(stderr, text + "\n");
    }
    simulation.Seed(seed);
}

// --iterations N or --run, the planes dumped when asked to; false when the
// run failed (reported): refused, a floating-point error, a log line that
// did not reach the file. `answers` follows the run when given.
bool RunIterations(Simulation &simulation, const Options &options, Output &out, const std::string &logPath,
                   AnswerObserver *answers)
{
    bool ok = true;
    BatchObserver observer(simulation, out, options.dump, logPath);
    SimulationObserver *first = &observer;
    if (answers) {
        answers->SetNext(&observer);
        first = answers;
    }
    const CommandResult result =
        options.iterations ? simulation.Iterate(*options.iterations, first) : simulation.Run(first);
    if (observer.logWriteFailed)
        ok = false;
    if (result.Refused()) {
        Error(result.message);
        ok = false;
    } else if (result.error != FpError::None) {
        Error(ErrorReportText(result.message));
        ok = false;
    }
    return ok;
}

// The --answers lines: how the run ended and the answer after it; after a
// failed run only "outcome=error" has a value.
std::string AnswerLines(const Simulation &simulation, const AnswerTracker &tracker, bool failed)
{
    std::string text = "outcome=";
    if (failed) {
        text += OutcomeName(RunOutcome::Error);
        return text + "\nwinners=\npermutation=\nrequest_sum=\nanswer_iteration=\nassignment=\n";
    }
    const Answer answer = AnswerOf(tracker.CurrentWinners(), simulation.Record());
    text += OutcomeName(tracker.Outcome(simulation.Converged()));
    text += "\nwinners=";
    AppendInt(text, (long long)answer.winners);
    text += answer.permutation ? "\npermutation=yes" : "\npermutation=no";
    text += "\nrequest_sum=" + FormatRoundTrip(answer.requestSum);
    text += "\nanswer_iteration=";
    if (const auto iteration = tracker.AnswerIteration())
        AppendInt(text, *iteration);
    text += "\nassignment=" + answer.assignment + "\n";
    return text;
}

// The run itself, with the log file if one is asked for, ending with the
// summary line; the exit status.
int RunBatch(Simulation &simulation, const Options &options)
{
    // From here on a run is attempted: the summary line is printed whatever
    // happens to the log file.
    int exitStatus = 0;
    bool logStarted = true;
    const std::string logPath = options.logPath.value_or("");
    if (options.logPath) {
        const LogOpenResult log = simulation.OpenLog(logPath);
        if (!log.IsOpen()) {
            Error("cannot create log file '" + log.name + "': " + std::strerror(log.error));
            return 1;
        }
        if (log.status == LogOpenResult::Status::WriteFailed) {
            Error(LogFileError(kLogWriteFailedText, logPath, simulation.LogFile().LastError()));
            exitStatus = 1;
            logStarted = false;
        }
    }

    SeedNoise(simulation, options.seed);
    simulation.SetSummation(options.summation);
    simulation.SetIterationLimit(options.maxIterations);   // checked while parsing

    Output out;
    std::optional<AnswerObserver> answers;
    if (options.answers)
        answers.emplace(simulation);
    bool failed = !logStarted;
    if (logStarted && !RunIterations(simulation, options, out, logPath, answers ? &*answers : nullptr)) {
        exitStatus = 1;
        failed = true;
    }

    std::string text;
    if (answers)
        text = AnswerLines(simulation, answers->Tracker(), failed);
    text += "iterations=";
    AppendInt(text, simulation.Iteration());
    text += simulation.Converged() ? " converged=yes\n" : " converged=no\n";
    out.Write(text);

    if (simulation.CloseLog() == LogCloseResult::Failed) {
        Error(LogFileError(kLogCloseFailedText, logPath, simulation.LogFile().LastError()));
        exitStatus = 1;
    }
    if (!out.Flush()) {
        Error(out.ErrorText());
        exitStatus = 1;
    }
    return exitStatus;
}

// The run after the command line: the network, its side files, the iterations.
int BuildAndRun(const Options &options)
{
    Simulation simulation;
    if (const int status = BuildNetwork(simulation, options); status != 0)
        return status;

    if (options.saveParametersPath) {
        const std::string text =
            FormatParameterFile(simulation.Record(), options.summation, options.variation, options.maxIterations);
        if (const auto error = WriteNewParameterFile(*options.saveParametersPath, text)) {
            Error(*error);
            return 1;
        }
    }

    if (options.variation) {
        if (const auto error = simulation.SetVariation(options.variation)) {
            Error(*error);
            return 1;
        }
    }

    return RunBatch(simulation, options);
}

} // namespace

int main(int argc, char **argv)
{
    // A write past the file size limit (ulimit -f) then fails with EFBIG and
    // is reported like any other failed write, instead of killing the program.
    std::signal(SIGXFSZ, SIG_IGN);

    Options options;
    try {
        options = ParseCommandLine(argc, argv);
    } catch (const UsageError &error) {
        Error(error.message);
        Print(stderr, std::string("Try '") + kProgram + " --help' for more information.\n");
        return 2;
    }
    if (options.help)
        return PrintAnswer(kUsage);
    if (options.version)
        return PrintAnswer(kVersionText);

    // Planes, scratch and chip factors are allocated as the run needs them;
    // memory refused at any of those ends the run as the failed allocation
    // of the planes does.
    try {
        return BuildAndRun(options);
    } catch (const std::bad_alloc &) {
        Error(kNoMemoryText);
        return 1;
    } catch (const std::length_error &) {
        Error(kNoMemoryText);
        return 1;
    }
}
