/*
 * Turns NAME = VALUE text into parameter settings, and a network record back into such text, and
 * carries both from and to disk. Reading loads the whole file, then parses it into a local list
 * that reaches the caller's vector only when every line has passed. Writing is split in two: one
 * function formats the text, another creates the file and removes it again if the text did not
 * arrive completely.
 */
#include "ParameterFile.h"

#include "NumberText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A line is quoted in a message up to this many characters.
constexpr std::size_t kQuotedLength = 60;

// Counts bytes: a text of 60 is quoted whole, one of 61 shows its first 60 and then dots.
std::string Quoted(std::string_view text)
{
    if (text.size() > kQuotedLength)
        return "'" + std::string(text.substr(0, kQuotedLength)) + "...'";
    return "'" + std::string(text) + "'";
}

} // namespace

std::optional<std::string> ParseParameterText(std::string_view text, std::string_view source,
                                              std::vector<ParameterSetting> &settings)
{
    std::vector<ParameterSetting> found;
    NetworkRecord scratch;   // checks each value with its field's conversion
    int lineNumber = 0;
    // Captures lineNumber by reference, so each call names the line the loop has reached.
    auto where = [&] {
        std::string message = "parameter file '" + std::string(source) + "', line ";
        AppendInt(message, lineNumber);
        return message + ": ";
    };

    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline makes find return npos: the line takes all the rest and
        // text becomes empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        // Everything from a "#" on is a comment: no name or value holds one.
        const std::string_view content = Trim(line.substr(0, line.find('#')));
        if (content.empty())
            continue;
        // Only the first "=" splits: "a = b = c" has the name "a" and the value "b = c", which is
        // left to the field's conversion to judge.
        const std::size_t equals = content.find('=');
        if (equals == std::string_view::npos)
            return where() + "expected NAME = VALUE, not " + Quoted(content);
        const std::string_view name = Trim(content.substr(0, equals));
        const std::string_view value = Trim(content.substr(equals + 1));
        if (name.empty())
            return where() + "no parameter name before '='";
        const ParameterInfo *info = FindParameter(name);
        if (!info)
            return where() + "unknown parameter " + Quoted(name);
        if (value.empty())
            return where() + "no value for " + info->name;
        for (const ParameterSetting &earlier : found) {
            if (earlier.info == info) {
                std::string message = where() + info->name + " is set twice (first on line ";
                AppendInt(message, earlier.line);
                return message + ")";
            }
        }
        // The number stored in scratch is not used again; only the error text counts, and the
        // setting keeps the value as text.
        const std::string error = StoreParameter(scratch, *info, value);
        if (!error.empty())
            return where() + info->name + ": " + error;
        found.push_back(ParameterSetting{info, std::string(value), lineNumber});
    }
    // The check for repeats covers this text alone: a name already in settings from an earlier
    // call is appended once more.
    settings.insert(settings.end(), found.begin(), found.end());
    return std::nullopt;
}

std::optional<std::string> ReadParameterFile(const std::string &path, std::vector<ParameterSetting> &settings)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        return "cannot read parameter file '" + path + "': " + std::strerror(errno);
    std::string content;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, got);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart. errno
    // is saved here because fclose may change it.
    const int readError = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (readError != 0)
        return "cannot read parameter file '" + path + "': " + std::strerror(readError);
    return ParseParameterText(content, path, settings);
}

std::string FormatParameterFile(const NetworkRecord &record)
{
    std::string text = "# Neural Network parameters: NAME = VALUE, every digit kept\n";
    for (const ParameterInfo &info : kParameters) {
        text += info.name;
        text += " = ";
        if (info.kind == ParameterKind::Integer) {
            AppendInt(text, record.*info.whole);
        } else {
            // So 28 is written as 28.0, while 0.5 stays as it is. The "n" in the search below
            // catches nan and inf, which must not get a ".0" either.
            const std::string digits = FormatRoundTrip(record.*info.real);
            text += digits;
            // "28" or "-0" would read back as TOML integers.
            if (digits.find_first_of(".en") == std::string::npos)
                text += ".0";
        }
        text += '\n';
    }
    return text;
}

std::optional<std::string> WriteNewParameterFile(const std::string &path, std::string_view text)
{
    // O_EXCL makes open fail when the path exists, so the unlink below is reached only after this
    // call has created the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return "cannot create parameter file '" + path + "': " + std::strerror(errno);
    int error = 0;
    std::size_t done = 0;
    // write may accept fewer bytes than offered; done then moves on and the remainder is offered
    // again.
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        done += std::size_t(wrote);
    }
    // close can report a write error that was delayed until now, so it counts as a failure too; an
    // error from the loop is kept, being the earlier cause.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        ::unlink(path.c_str());
        return "cannot write parameter file '" + path + "': " + std::strerror(error);
    }
    return std::nullopt;
}
