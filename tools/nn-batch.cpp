// Headless driver: builds a network from the command line, runs it with the
// same model code as the windows, and reports on standard output.

#include "Iteration.h"
#include "LogText.h"
#include "NetworkRecord.h"
#include "NumberText.h"
#include "Parameters.h"
#include "RequestFile.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kUsage =
    "usage: nn-batch [options]\n"
    "\n"
    "Builds a network with the default parameters, changes what the options\n"
    "say, and iterates it as the Run or Iterate commands would.\n"
    "\n"
    "  --rows N              rows, 2 to 100 (default 8)\n"
    "  --cols N              columns, 2 to 100 (default 8)\n"
    "  --set NAME=VALUE      sets a parameter by its field name (nn_A ... ip_Res);\n"
    "                        repeatable, applied in order after the defaults\n"
    "  --request VALUE       sets every request value\n"
    "  --request-file FILE   reads Rows lines of Cols request values separated\n"
    "                        by commas and/or blanks\n"
    "  --triangle            then copies request (1,1) into every neuron whose\n"
    "                        column is not greater than its row\n"
    "  --iterations N        runs exactly N iterations, 1 to 2000\n"
    "  --run                 runs until converged, at most 2000 iterations\n"
    "                        (the default)\n"
    "  --seed S              seeds the noise (0 to 4294967295); without it the\n"
    "                        clock is used and the seed is printed on stderr\n"
    "  --log FILE            writes the log file; an existing file is never\n"
    "                        overwritten\n"
    "  --dump                after each iteration prints 'K out ...', 'K in ...'\n"
    "                        and 'K mem ...' with every value in %.17g\n"
    "  --help                prints this text\n"
    "\n"
    "The last line on standard output is 'iterations=K converged=yes|no'.\n"
    "Exit status: 0 success; 1 when the parameters are refused, a\n"
    "floating-point error stops an iteration (its text goes to stderr), the\n"
    "log file cannot be created or written, or memory runs out; 2 for a bad\n"
    "command line or request file.\n";

struct Options {
    int rows = kDefaultNetworkSize;
    int cols = kDefaultNetworkSize;
    std::vector<std::pair<const ParameterInfo *, std::string>> settings;
    std::optional<double> request;
    std::optional<std::string> requestFile;
    bool triangle = false;
    std::optional<int> iterations;   // none: run until converged
    bool runGiven = false;
    std::optional<std::uint32_t> seed;
    std::optional<std::string> logPath;
    bool dump = false;
    bool help = false;
};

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

Options ParseCommandLine(int argc, char **argv)
{
    Options options;
    // A check on the values --set gives, before any network exists.
    NetworkRecord scratch;

    for (int k = 1; k < argc; ++k) {
        std::string_view arg = argv[k];
        std::optional<std::string_view> inlineValue;
        if (arg.size() > 2 && arg.substr(0, 2) == "--") {
            const auto equals = arg.find('=');
            if (equals != std::string_view::npos) {
                inlineValue = arg.substr(equals + 1);
                arg = arg.substr(0, equals);
            }
        }
        auto value = [&]() -> std::string_view {
            if (inlineValue)
                return *inlineValue;
            if (k + 1 >= argc)
                throw UsageError{std::string(arg) + " needs a value"};
            return argv[++k];
        };
        auto noValue = [&] {
            if (inlineValue)
                throw UsageError{std::string(arg) + " takes no value"};
        };

        if (arg == "--rows") {
            options.rows = ParseBounded(arg, value(), kMinNetworkSize, kMaxNetworkSize);
        } else if (arg == "--cols") {
            options.cols = ParseBounded(arg, value(), kMinNetworkSize, kMaxNetworkSize);
        } else if (arg == "--set") {
            const std::string_view setting = value();
            const auto equals = setting.find('=');
            if (equals == std::string_view::npos)
                throw UsageError{"--set needs NAME=VALUE, not '" + std::string(setting) + "'"};
            const std::string_view name = setting.substr(0, equals);
            const std::string_view text = setting.substr(equals + 1);
            const ParameterInfo *info = FindParameter(name);
            if (!info)
                throw UsageError{"--set: unknown parameter '" + std::string(name) + "'"};
            const std::string error = StoreParameter(scratch, *info, text);
            if (!error.empty())
                throw UsageError{"--set " + std::string(name) + ": " + error};
            options.settings.emplace_back(info, std::string(text));
        } else if (arg == "--request") {
            const std::string_view text = value();
            options.request = ParseDecimal(text);
            if (!options.request)
                throw UsageError{"--request: " + InvalidDecimalText(text)};
        } else if (arg == "--request-file") {
            options.requestFile = std::string(value());
        } else if (arg == "--triangle") {
            noValue();
            options.triangle = true;
        } else if (arg == "--iterations") {
            options.iterations = ParseBounded(arg, value(), 1, kIterationLimit);
        } else if (arg == "--run") {
            noValue();
            options.runGiven = true;
        } else if (arg == "--seed") {
            const std::string_view text = value();
            options.seed = ParseSeed(text);
            if (!options.seed)
                throw UsageError{"--seed needs a whole number from 0 to 4294967295, not '" + std::string(text) + "'"};
        } else if (arg == "--log") {
            options.logPath = std::string(value());
            if (options.logPath->empty())
                throw UsageError{"--log needs a file name"};
        } else if (arg == "--dump") {
            noValue();
            options.dump = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else {
            throw UsageError{"unknown argument '" + std::string(argv[k]) + "'"};
        }
    }

    if (options.runGiven && options.iterations)
        throw UsageError{"--run and --iterations exclude each other"};
    if (options.request && options.requestFile)
        throw UsageError{"--request and --request-file exclude each other"};
    return options;
}

// Every neuron on and below the diagonal takes the request value of (0, 0).
void ApplyTestTriangle(NetworkRecord &record)
{
    const double value = record.ReqPlane[0][0];
    for (int j = 0; j < record.Cols; ++j) {
        for (int i = 0; i < record.Rows; ++i) {
            if (j <= i)
                record.ReqPlane[i][j] = value;
        }
    }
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

constexpr const char *kWriteFailed = "File I/O error: Cannot write information.";

// The program's text and what the system said: "... (log file 'x': File too large)".
std::string LogWriteFailed(const std::string &path, int error)
{
    return std::string(kWriteFailed) + " (log file '" + path + "': " + std::strerror(error) + ")";
}

} // namespace

int main(int argc, char **argv)
{
    // A write past the file size limit (ulimit -f) then fails with EFBIG,
    // reported like any other failed write, instead of killing the program.
    std::signal(SIGXFSZ, SIG_IGN);

    Options options;
    try {
        options = ParseCommandLine(argc, argv);
    } catch (const UsageError &error) {
        Error(error.message);
        Print(stderr, kUsage);
        return 2;
    }
    if (options.help) {
        Print(stdout, kUsage);
        return 0;
    }

    NetworkRecord record;
    record.Rows = options.rows;
    record.Cols = options.cols;
    if (!AllocatePlanes(record)) {
        Error("Could not allocate memory.  Terminating.");
        return 1;
    }
    LoadDefaults(record);
    for (const auto &[info, text] : options.settings)
        StoreParameter(record, *info, text);   // checked while parsing
    ResetNeuronStates(record);
    ResetRequestPlane(record);

    if (options.request)
        record.ReqPlane.Fill(*options.request);
    if (options.requestFile) {
        if (const auto error = ReadRequestFile(*options.requestFile, record)) {
            Error(*error);
            return 2;
        }
    }
    if (options.triangle)
        ApplyTestTriangle(record);

    if (const auto refusal = CheckParameters(record)) {
        Error(*refusal);
        return 1;
    }

    RunState state;
    if (options.logPath) {
        int error = 0;
        if (!state.LogFile.CreateNamed(*options.logPath, &error)) {
            Error("cannot create log file '" + *options.logPath + "': " + std::strerror(error));
            return 1;
        }
        std::string text;
        AppendLogHeader(text, record);
        AppendRequestLine(text, record);
        if (!state.LogFile.Write(text)) {
            Error(LogWriteFailed(*options.logPath, state.LogFile.LastError()));
            return 1;
        }
    }

    std::uint32_t seed = 0;
    if (options.seed) {
        seed = *options.seed;
    } else {
        seed = ClockSeed();
        std::string text = "seed=";
        AppendInt(text, seed);
        Print(stderr, text + "\n");
    }
    NoiseGenerator noise(seed);

    auto finalLine = [&] {
        std::string text = "iterations=";
        AppendInt(text, state.Iteration);
        text += state.Converged ? " converged=yes\n" : " converged=no\n";
        Print(stdout, text);
    };

    int exitStatus = 0;
    std::string dump;
    while (true) {
        if (options.iterations) {
            if (state.Iteration >= *options.iterations)
                break;
        } else if (state.Converged || state.Iteration >= kIterationLimit) {
            break;
        }
        const StageResult result = Iterate(record, state, noise);
        if (result.error != FpError::None) {
            Error(ErrorReportText(FpErrorText(result.error)));
            exitStatus = 1;
            break;
        }
        if (options.dump) {
            dump.clear();
            DumpPlane(dump, state.Iteration, "out", record.OutPlane);
            DumpPlane(dump, state.Iteration, "in", record.InPlane);
            DumpPlane(dump, state.Iteration, "mem", record.MemPlane);
            Print(stdout, dump);
        }
        if (result.logWriteFailed) {
            Error(LogWriteFailed(*options.logPath, state.LogFile.LastError()));
            exitStatus = 1;
            break;
        }
    }
    finalLine();

    if (state.LogFile.IsOpen() && !state.LogFile.Close()) {
        Error("File I/O error: Cannot close file.");
        exitStatus = 1;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        Error("cannot write to standard output");
        exitStatus = 1;
    }
    return exitStatus;
}
