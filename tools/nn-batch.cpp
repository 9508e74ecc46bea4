// Headless driver: builds a network from the command line, runs it with the
// same model code as the windows, and reports on standard output.

#include "Iteration.h"
#include "NetworkRecord.h"
#include "NumberText.h"
#include "Parameters.h"
#include "Simulation.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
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

// Reads Rows lines of Cols values into the request plane. The numbers are
// separated by blanks and/or one comma; two commas in a row leave an empty
// value, which is an error.
std::optional<std::string> ReadRequestFile(const std::string &path, NetworkRecord &record)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot read request file '" + path + "': " + std::strerror(errno);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string content = buffer.str();
    if (!content.empty() && content.back() == '\n')
        content.pop_back();

    std::vector<std::string_view> lines;
    std::string_view rest = content;
    while (true) {
        const auto end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest = rest.substr(end + 1);
    }

    auto where = [&](std::size_t line) {
        std::string text = "request file '" + path + "', line ";
        AppendInt(text, static_cast<long long>(line + 1));
        return text;
    };

    for (std::size_t line = 0; line < lines.size(); ++line) {
        std::string_view text = lines[line];
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (line >= std::size_t(record.Rows)) {
            std::string message = where(line) + ": the network has only ";
            AppendInt(message, record.Rows);
            return message + " rows";
        }

        std::vector<double> values;
        std::size_t pos = 0;
        bool expectValue = false;   // a comma was seen since the last value
        while (pos < text.size()) {
            const char c = text[pos];
            if (c == ' ' || c == '\t') {
                ++pos;
            } else if (c == ',') {
                if (expectValue || values.empty())
                    return where(line) + ": empty value before a comma";
                expectValue = true;
                ++pos;
            } else {
                std::size_t end = pos;
                while (end < text.size() && text[end] != ',' && text[end] != ' ' && text[end] != '\t')
                    ++end;
                const std::string_view token = text.substr(pos, end - pos);
                const auto value = ParseDecimal(token);
                if (!value)
                    return where(line) + ": " + InvalidDecimalText(token);
                values.push_back(*value);
                expectValue = false;
                pos = end;
            }
        }
        if (expectValue)
            return where(line) + ": empty value after the last comma";
        if (values.size() != std::size_t(record.Cols)) {
            std::string message = where(line) + ": ";
            AppendInt(message, static_cast<long long>(values.size()));
            message += " values instead of ";
            AppendInt(message, record.Cols);
            return message;
        }
        double *row = record.ReqPlane[int(line)];
        for (int j = 0; j < record.Cols; ++j)
            row[j] = values[std::size_t(j)];
    }
    if (lines.size() != std::size_t(record.Rows)) {
        std::string message = "request file '" + path + "': ";
        AppendInt(message, static_cast<long long>(lines.size()));
        message += " lines instead of ";
        AppendInt(message, record.Rows);
        return message;
    }
    return std::nullopt;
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

// Prints each iteration's planes when asked to, and ends the run at the
// first log line that did not reach the file.
class BatchObserver : public SimulationObserver {
public:
    BatchObserver(Simulation &simulation, bool dump) : simulation_(simulation), dump_(dump) {}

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
            Print(stdout, text_);
        }
        if (report.logWriteFailed) {
            Error(kLogWriteFailedText);
            logWriteFailed = true;
            simulation_.RequestStop();
        }
    }

    bool logWriteFailed = false;

private:
    Simulation &simulation_;
    bool dump_;
    std::string text_;
};

} // namespace

int main(int argc, char **argv)
{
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

    Simulation simulation;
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

    if (options.logPath) {
        const LogOpenResult log = simulation.OpenLog(*options.logPath);
        if (!log.IsOpen()) {
            Error("cannot create log file '" + *options.logPath + "': " + std::strerror(log.error));
            return 1;
        }
        if (log.status == LogOpenResult::Status::WriteFailed) {
            Error(kLogWriteFailedText);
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
    simulation.Seed(seed);

    BatchObserver observer(simulation, options.dump);
    const CommandResult result =
        options.iterations ? simulation.Iterate(*options.iterations, &observer) : simulation.Run(&observer);
    int exitStatus = observer.logWriteFailed ? 1 : 0;
    if (result.Refused()) {
        Error(result.message);
        exitStatus = 1;
    } else if (result.error != FpError::None) {
        Error(ErrorReportText(result.message));
        exitStatus = 1;
    }

    std::string text = "iterations=";
    AppendInt(text, simulation.Iteration());
    text += simulation.Converged() ? " converged=yes\n" : " converged=no\n";
    Print(stdout, text);

    if (simulation.CloseLog() == LogCloseResult::Failed) {
        Error(kLogCloseFailedText);
        exitStatus = 1;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        Error("cannot write to standard output");
        exitStatus = 1;
    }
    return exitStatus;
}
