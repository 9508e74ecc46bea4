/*
 * Reads, formats and writes parameter files, a small TOML-like text of NAME = VALUE lines with an
 * optional [variation] table at the end. ReadParameterFile loads a bounded amount of text and
 * passes it to ParseParameterText, whose reader checks each line and gathers the settings with
 * their line numbers. The first bad line stops the reading with a message, and the caller's
 * content is replaced only after the whole text has passed. FormatParameterFile produces text in
 * the same layout, and WriteNewParameterFile puts text into a file that must not exist yet.
 * Functions that can fail return a message, or nullopt on success.
 */
#include "ParameterFile.h"

#include "NumberText.h"
#include "ParameterText.h"
#include "VariationFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text)
{
    // Blanks are spaces and tabs only; text made of nothing else ends up empty.
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A line is quoted in a message up to this many characters.
constexpr std::size_t kQuotedLength = 60;

std::string Quoted(std::string_view text)
{
    // Keeps a message short when the offending line is very long: 61 characters are cut to 60 and
    // "..." is added inside the quotes.
    if (text.size() > kQuotedLength)
        return "'" + std::string(text.substr(0, kQuotedLength)) + "...'";
    return "'" + std::string(text) + "'";
}

} // namespace

namespace {

bool IsVariationName(std::string_view name)
{
    // Decides both whether a key is allowed under [variation] and whether an unknown parameter
    // gets a hint to move there.
    return std::find(std::begin(kVariationNames), std::end(kVariationNames), name) != std::end(kVariationNames);
}

// The file read line by line: the parameters and the summation first, then
// the [variation] table's keys. Each value is checked with its own
// conversion on a scratch record, so nothing is stored until all of it
// reads.
class ParameterTextReader {
public:
    // Holds a view of the source name, not a copy, so the caller's string must outlive the reader.
    explicit ParameterTextReader(std::string_view source) : source_(source) {}

    // The message of the first line that does not read; nullopt when the
    // whole text does, with what it holds in found.
    std::optional<std::string> Read(std::string_view text)
    {
        while (!text.empty()) {
            ++line_;
            // The last line needs no line feed: find then gives npos, the whole rest becomes the
            // line and text becomes empty. A final line feed adds no extra line.
            const std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            // Drops the carriage return of a CRLF line ending, which Trim would leave in the
            // value.
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (auto message = Line(line))
                return message;
        }
        return std::nullopt;
    }

    ParameterFileContent found;

private:
    // Sorts one line into a comment or blank, the table header, or a setting. The order of the
    // tests matters: once the header has been seen, every setting goes to the variation table,
    // even one named summation.
    std::optional<std::string> Line(std::string_view line)
    {
        // Everything from a "#" on is a comment: no name or value holds one.
        const std::string_view content = Trim(line.substr(0, line.find('#')));
        if (content.empty())
            return std::nullopt;
        // Blanks inside the brackets are allowed, as in "[ variation ]", but the double brackets
        // of a TOML array of tables are not. Another table name falls through and is normally
        // refused for having no equals sign.
        if (content.front() == '[' && content.back() == ']' && content.size() > 2 && content[1] != '['
            && Trim(content.substr(1, content.size() - 2)) == "variation")
            return VariationHeader();
        // The first equals sign splits the line, so a further one would belong to the value and be
        // judged by its conversion.
        const std::size_t equals = content.find('=');
        if (equals == std::string_view::npos)
            return Where() + "expected NAME = VALUE, not " + Quoted(content);
        const std::string_view name = Trim(content.substr(0, equals));
        const std::string_view value = Trim(content.substr(equals + 1));
        if (name.empty())
            return Where() + "no parameter name before '='";
        if (variationLine_ != 0)
            return VariationSetting(name, value);
        if (name == "summation")
            return SummationSetting(value);
        if (name == kMaxIterationsKey)
            return MaxIterationsSetting(value);
        return ParameterValue(name, value);
    }

    std::optional<std::string> VariationHeader()
    {
        // The line number doubles as the flag for a header already seen; this works because line_
        // is at least 1 once reading has begun.
        if (variationLine_ != 0) {
            std::string message = Where() + "[variation] appears twice (first on line ";
            AppendInt(message, variationLine_);
            return message + ")";
        }
        variationLine_ = line_;
        found.hasVariation = true;
        return std::nullopt;
    }

    std::optional<std::string> VariationSetting(std::string_view name, std::string_view value)
    {
        if (!IsVariationName(name)) {
            std::string message = Where() + "unknown variation setting " + Quoted(name);
            // The name is valid, only in the wrong place, so the message says where it belongs.
            if (FindParameter(name) || name == "summation" || name == kMaxIterationsKey)
                message += " (the parameters, summation and max_iterations come before [variation])";
            return message;
        }
        if (value.empty())
            return Where() + "no value for " + std::string(name);
        // A repeated key is refused rather than letting the later value win, and the message names
        // the line of the first.
        for (const VariationEntry &earlier : found.variation) {
            if (earlier.name == name)
                return SetTwice(name, earlier.line);
        }
        // The conversion runs on the scratch settings only to find an error; found receives the
        // original text.
        const std::string error = SetVariationSetting(variationScratch_, name, value);
        if (!error.empty())
            return Where() + std::string(name) + ": " + error;
        found.variation.push_back(VariationEntry{std::string(name), std::string(value), line_});
        return std::nullopt;
    }

    std::optional<std::string> SummationSetting(std::string_view value)
    {
        if (value.empty())
            return Where() + "no value for summation";
        if (summationLine_ != 0)
            return SetTwice("summation", summationLine_);
        // A TOML string: in double or single quotes.
        std::optional<Summation> summation;
        // The length test keeps a single quote character from counting as both the opening and the
        // closing one. Unquoted text leaves summation empty and is refused below, just like an
        // unknown word.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            summation = ParseSummation(value.substr(1, value.size() - 2));
        if (!summation)
            return Where() + "summation must be \"ordered\" or \"exact\", in quotes, not " + Quoted(value);
        found.summation = summation;
        summationLine_ = line_;
        return std::nullopt;
    }

    std::optional<std::string> MaxIterationsSetting(std::string_view value)
    {
        if (value.empty())
            return Where() + "no value for " + kMaxIterationsKey;
        if (maxIterationsLine_ != 0)
            return SetTwice(kMaxIterationsKey, maxIterationsLine_);
        const auto limit = ParseInteger(value);
        // Text that is no integer and a number out of range share one message; the limit is read
        // only after the parse is known to have worked.
        if (!limit || *limit < kMinIterationLimit || *limit > kMaxIterationLimit) {
            std::string message = Where() + kMaxIterationsKey + " needs a whole number from ";
            AppendInt(message, kMinIterationLimit);
            message += " to ";
            AppendInt(message, kMaxIterationLimit);
            return message + ", not " + Quoted(value);
        }
        found.maxIterations = *limit;
        maxIterationsLine_ = line_;
        return std::nullopt;
    }

    std::optional<std::string> ParameterValue(std::string_view name, std::string_view value)
    {
        const ParameterInfo *info = FindParameter(name);
        if (!info) {
            std::string message = Where() + "unknown parameter " + Quoted(name);
            if (IsVariationName(name))
                message += " (a device variation setting: it goes in the [variation] table)";
            return message;
        }
        if (value.empty())
            return Where() + "no value for " + info->name;
        // Compares table entries by address, which identifies the parameter without comparing
        // names again.
        for (const ParameterSetting &earlier : found.parameters) {
            if (earlier.info == info)
                return SetTwice(info->name, earlier.line);
        }
        // Stored in the scratch record to test the conversion. The text is kept beside its entry
        // and line number, so the value itself is not applied to any record of the caller.
        const std::string error = StoreParameter(scratch_, *info, value);
        if (!error.empty())
            return Where() + info->name + ": " + error;
        // The value is copied into a string because the view points into the text being parsed,
        // which ReadParameterFile frees when it returns.
        found.parameters.push_back(ParameterSetting{info, std::string(value), line_});
        return std::nullopt;
    }

    std::string Where() const
    {
        // Called while a line is being read, so line_ is the line at fault.
        std::string message = "parameter file '" + std::string(source_) + "', line ";
        AppendInt(message, line_);
        return message + ": ";
    }

    std::string SetTwice(std::string_view name, int first) const
    {
        std::string message = Where() + std::string(name) + " is set twice (first on line ";
        AppendInt(message, first);
        return message + ")";
    }

    std::string_view source_;
    int line_ = 0;
    int summationLine_ = 0;
    int maxIterationsLine_ = 0;
    int variationLine_ = 0;   // the [variation] header; its keys follow it
    NetworkRecord scratch_;
    VariationSettings variationScratch_;
};

} // namespace

std::optional<std::string> ParseParameterText(std::string_view text, std::string_view source,
                                              ParameterFileContent &content)
{
    ParameterTextReader reader(source);
    // An early return here leaves content exactly as the caller passed it.
    if (auto message = reader.Read(text))
        return message;
    content = std::move(reader.found);
    return std::nullopt;
}

std::optional<std::string> ReadParameterFile(const std::string &path, ParameterFileContent &content)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        return "cannot read parameter file '" + path + "': " + std::strerror(errno);
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    // The size is tested before each read, so at most one buffer beyond the limit is loaded. A
    // file of exactly the limit is read once more, which tells it apart from a longer one.
    while (text.size() <= kMaxParameterFileBytes && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    // Saved before fclose, which may change errno. Opening a directory can succeed on Linux and
    // fail only at the read, so this error needs its own message.
    const int readError = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (readError != 0)
        return "cannot read parameter file '" + path + "': " + std::strerror(readError);
    // A device that never ends, or a file that is something else, is refused
    // without reading it whole.
    if (text.size() > kMaxParameterFileBytes)
        return "parameter file '" + path + "' is longer than " + std::to_string(kMaxParameterFileBytes)
            + " bytes: it is no parameter file";
    return ParseParameterText(text, path, content);
}

std::string FormatParameterFile(const NetworkRecord &record, Summation summation,
                                const std::optional<VariationSettings> &variation, int maxIterations)
{
    std::string text = "# Neural Network parameters: NAME = VALUE, every digit kept\n";
    for (const ParameterInfo &info : kParameters) {
        text += info.name;
        text += " = ";
        // The kind selects which member pointer of the entry is valid: whole for integers, real
        // for the others.
        if (info.kind == ParameterKind::Integer) {
            AppendInt(text, record.*info.whole);
        } else {
            // A value such as 28 comes out without a point and gets ".0". The search for "n" also
            // spares "nan" and "inf" from that ending.
            const std::string digits = FormatRoundTrip(record.*info.real);
            text += digits;
            // "28" or "-0" would read back as TOML integers.
            if (digits.find_first_of(".en") == std::string::npos)
                text += ".0";
        }
        text += '\n';
    }
    // Written only when it differs from the default, as is the iteration limit below. Both must
    // come before the variation table, since the reader takes every key after the header as a
    // variation setting.
    if (summation != Summation::Ordered)
        text += std::string("summation = \"") + SummationName(summation) + "\"\n";
    if (maxIterations != kIterationLimit) {
        text += kMaxIterationsKey;
        text += " = ";
        AppendInt(text, maxIterations);
        text += '\n';
    }
    // A table whose settings all equal the defaults is left out, so reading the text back gives no
    // variation at all.
    if (variation && *variation != VariationSettings{})
        text += "\n" + FormatVariationTable(*variation);
    return text;
}

std::optional<std::string> WriteNewParameterFile(const std::string &path, std::string_view text)
{
    // O_EXCL makes the call fail when the path exists, so an existing file is neither overwritten
    // nor, after a failed write, removed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return "cannot create parameter file '" + path + "': " + std::strerror(errno);
    int error = 0;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        // Counts partial writes: after 4096 of 5000 bytes the next call starts at offset 4096 and
        // asks for 904.
        done += std::size_t(wrote);
    }
    // The file is closed even after a failed write. A close error counts too, since some file
    // systems report a failed write only then, but it does not hide an earlier one.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    // A partly written file is removed, so that a later attempt at the same path is not refused
    // because of it. The saved error is used for the message, as unlink may change errno.
    if (error != 0) {
        ::unlink(path.c_str());
        return "cannot write parameter file '" + path + "': " + std::strerror(error);
    }
    return std::nullopt;
}
