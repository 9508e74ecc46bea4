#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Locale-free number reading and writing: "." is the decimal point whatever
// the user's locale.

// Optional leading blanks, optional sign, digits with an optional point and
// fraction, optional exponent; nothing after it. "nan", "inf", "1,5", "12 "
// and out-of-range values ("1e999") give nullopt.
std::optional<double> ParseDecimal(std::string_view text);

// Optional leading blanks, optional sign, decimal digits, nothing after them,
// within the 32-bit signed range.
std::optional<std::int32_t> ParseInteger(std::string_view text);

// "'<text>' is not a valid floating point value" / "... integer value".
std::string InvalidDecimalText(std::string_view text);
std::string InvalidIntegerText(std::string_view text);

// The text of the general error report: a full stop is added when the last
// character sorts after the full stop.
std::string ErrorReportText(std::string_view message);

// printf "%0.<decimals>f" and "%.17g" in the C locale.
void AppendFixed(std::string &out, double value, int decimals);
std::string FormatFixed(double value, int decimals);
void AppendInt(std::string &out, long long value);
std::string FormatRoundTrip(double value);   // "%.17g"
