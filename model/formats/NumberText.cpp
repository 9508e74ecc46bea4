/*
 * Converts between text and numbers with std::from_chars and std::to_chars, which ignore the
 * locale, and words the messages for text that does not convert. Both parsers take off blanks and
 * sign first, check the shape of the rest, let from_chars work out the magnitude and apply the
 * sign last. The Append functions add to the end of the caller's string and leave what it already
 * holds.
 */
#include "NumberText.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips the leading blanks and an optional sign; returns the position of the
// first character after them and whether the sign was a minus.
std::size_t SkipBlanksAndSign(std::string_view text, bool &negative)
{
    std::size_t pos = 0;
    // Only the space character is skipped, so a leading tab makes the text invalid. At most one
    // sign is taken: in "--5" the second one stays and fails the digit check.
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    return pos;
}

// digits [ "." digits ] with at least one digit in all, then an optional
// exponent "e"/"E" [sign] digits, and nothing after it.
bool IsUnsignedDecimal(std::string_view text)
{
    std::size_t pos = 0;
    std::size_t digits = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
        ++pos;
        ++digits;
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && IsDigit(text[pos])) {
            ++pos;
            ++digits;
        }
    }
    // Digits on both sides of the point count together: "5." and ".5" pass, "." and empty text do
    // not.
    if (digits == 0)
        return false;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
            ++pos;
        std::size_t exponentDigits = 0;
        while (pos < text.size() && IsDigit(text[pos])) {
            ++pos;
            ++exponentDigits;
        }
        // "1e" and "1e+" are refused here, while "1e+5" passes.
        if (exponentDigits == 0)
            return false;
    }
    return pos == text.size();
}

} // namespace

std::optional<double> ParseDecimal(std::string_view text)
{
    bool negative = false;
    const std::string_view number = text.substr(SkipBlanksAndSign(text, negative));
    // from_chars would accept "inf" and "nan" by itself, so the shape is checked first.
    if (!IsUnsignedDecimal(number))
        return std::nullopt;

    // from_chars reads "+" nowhere and "-" only in front, so the sign is
    // applied afterwards; the magnitude's rounding does not depend on it.
    double value = 0.0;
    const char *end = number.data() + number.size();
    const auto [ptr, ec] = std::from_chars(number.data(), end, value, std::chars_format::general);
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return negative ? -value : value;
}

std::optional<std::int32_t> ParseInteger(std::string_view text)
{
    bool negative = false;
    const std::string_view digits = text.substr(SkipBlanksAndSign(text, negative));
    if (digits.empty())
        return std::nullopt;
    for (char c : digits) {
        if (!IsDigit(c))
            return std::nullopt;
    }

    std::uint64_t magnitude = 0;
    const char *end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, magnitude, 10);
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    // The negative side reaches one further: "-2147483648" passes, the same digits without the
    // minus do not.
    const std::uint64_t limit = negative ? std::uint64_t(INT32_MAX) + 1 : std::uint64_t(INT32_MAX);
    if (magnitude > limit)
        return std::nullopt;
    // Negated in 64 bits, since a magnitude of 2147483648 does not fit a signed 32-bit integer.
    const std::int64_t value = negative ? -std::int64_t(magnitude) : std::int64_t(magnitude);
    return std::int32_t(value);
}

std::string InvalidDecimalText(std::string_view text)
{
    std::string out = "'";
    out += text;
    out += "' is not a valid floating point value";
    return out;
}

std::string InvalidIntegerText(std::string_view text)
{
    std::string out = "'";
    out += text;
    out += "' is not a valid integer value";
    return out;
}

std::string ErrorReportText(std::string_view message)
{
    std::string out(message);
    // Letters and digits sort after the full stop, so "failed" gains one while "done!" and "(x)"
    // stay as they are. The unsigned casts make bytes from 128 up, as in UTF-8 text, count as
    // after it too.
    if (!out.empty() && static_cast<unsigned char>(out.back()) > static_cast<unsigned char>('.'))
        out += '.';
    return out;
}

void AppendFixed(std::string &out, double value, int decimals)
{
    if (decimals < 0)
        decimals = 0;
    // The largest double has 309 integer digits; sign and point make 311.
    char buffer[400];
    // Up to 88 decimals fit the 400-byte buffer; 100 decimals need 412 bytes and take the heap
    // string below.
    const std::size_t needed = 312 + std::size_t(decimals);
    if (needed <= sizeof buffer) {
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
        out.append(buffer, result.ptr);
        return;
    }
    std::string wide(needed, '\0');
    const auto result = std::to_chars(wide.data(), wide.data() + wide.size(), value, std::chars_format::fixed, decimals);
    out.append(wide.data(), result.ptr);
}

std::string FormatFixed(double value, int decimals)
{
    std::string out;
    AppendFixed(out, value, decimals);
    return out;
}

void AppendInt(std::string &out, long long value)
{
    // The longest long long, its minimum, takes 20 characters with the sign.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

std::string FormatRoundTrip(double value)
{
    char buffer[48];
    // Seventeen significant digits tell any two doubles apart, so reading the text back gives the
    // same value: 0.1 is written as 0.10000000000000001.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    return std::string(buffer, result.ptr);
}
