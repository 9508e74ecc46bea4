/*
 * Checks the conversions between numbers and text, and the wording of conversion errors. Parsing
 * is driven by tables of accepted and refused texts, which run once in the default locale and once
 * in a German one. Formatting is compared with printf in the C locale over a fixed-seed set of
 * awkward doubles, and the round-trip format is also parsed back and compared bit for bit. The
 * locale belongs to the whole process, so the test that changes it has to restore it for the
 * printf comparisons to hold.
 */
#include "NumberText.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

struct DecimalCase {
    const char *text;
    double value;
};

// Leading spaces, a plus sign, leading zeros and a missing digit group on one side of the point
// are accepted. The largest finite double must still parse.
const DecimalCase kGoodDecimals[] = {
    {"0", 0.0},
    {"1.5", 1.5},
    {"-2.25", -2.25},
    {"+3", 3.0},
    {"   7", 7.0},
    {"  -0.01", -0.01},
    {"5.", 5.0},
    {".5", 0.5},
    {"-.5", -0.5},
    {"1e-4", 1e-4},
    {"2E+3", 2000.0},
    {"1.25e2", 125.0},
    {"0.0004", 0.0004},
    {"00012", 12.0},
    {"1250.000", 1250.0},
    {"0.1", 0.1},
    {"1.7976931348623157e308", DBL_MAX},
};

// Spaces are allowed only in front, and a tab not even there. Texts out of range are refused
// rather than turned into infinity or zero: 1e999 is too large, and 1e-400 lies below the smallest
// positive double, about 4.9e-324.
const char *const kBadDecimals[] = {
    "", " ", "-", "+", ".", "-.", "e5", ".e5",
    "nan", "NaN", "inf", "-inf", "infinity",
    "1,5", "1.000,5", "12 ", " 12 ", "\t1", "1 2", "1..2", "1.2.3",
    "1e", "1e+", "1e-", "1e5.0", "1e 5", "1f", "0x10", "0X1p3",
    "--1", "+-1", "- 1", "1e999", "-1e999", "1e400", "1e-400",
};

struct IntegerCase {
    const char *text;
    std::int32_t value;
};

// Both ends of the 32-bit range are accepted, and leading zeros do not switch to octal.
const IntegerCase kGoodIntegers[] = {
    {"0", 0},
    {"42", 42},
    {"-17", -17},
    {"+8", 8},
    {"   12", 12},
    {"007", 7},
    {"2147483647", INT32_MAX},
    {"-2147483648", INT32_MIN},
    {"-0", 0},
};

// 2147483648 and -2147483649 lie one step outside the range and must be refused, not wrapped.
// Texts with a fraction or an exponent are refused even when the value would be whole, as in
// "1e2".
const char *const kBadIntegers[] = {
    "", " ", "-", "+", "12 ", "12.5", "12.", "1e2", "0x10", "abc", "1,000", "\t5",
    "2147483648", "-2147483649", "99999999999999999999", "--1", "+-1",
};

// Bitwise equality, so that -0.0 and 0.0 differ and the nearest double is
// required, not merely a close one.
bool SameDouble(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// ASSERT returns from this function only, so a caller carries on after a failure; the German
// locale test relies on that to reach its restoring setlocale call.
void CheckConversionTables()
{
    for (const DecimalCase &c : kGoodDecimals) {
        const auto value = ParseDecimal(c.text);
        ASSERT_TRUE(value.has_value()) << "'" << c.text << "'";
        EXPECT_TRUE(SameDouble(*value, c.value)) << "'" << c.text << "' gave " << *value;
    }
    for (const char *text : kBadDecimals)
        EXPECT_FALSE(ParseDecimal(text).has_value()) << "'" << text << "'";

    for (const IntegerCase &c : kGoodIntegers) {
        const auto value = ParseInteger(c.text);
        ASSERT_TRUE(value.has_value()) << "'" << c.text << "'";
        EXPECT_EQ(*value, c.value) << "'" << c.text << "'";
    }
    for (const char *text : kBadIntegers)
        EXPECT_FALSE(ParseInteger(text).has_value()) << "'" << text << "'";
}

// With decimals given, the format must contain a "*" that takes them; a negative value means the
// format takes the number alone.
std::string PrintfC(const char *format, double value, int decimals = -1)
{
    // The longest text asked for is -DBL_MAX with 17 decimals: a sign, 309 digits, the point and
    // 17 more, 328 characters.
    char buffer[512];
    if (decimals >= 0)
        std::snprintf(buffer, sizeof buffer, format, decimals, value);
    else
        std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Values that stress rounding: random bit patterns over the whole range,
// decimal-looking values, exact binary ties and the extremes.
std::vector<double> AwkwardValues()
{
    std::vector<double> values = {
        0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.0005, 0.0015, 0.0625, -0.0625, 0.125,
        1e-4, 0.00003, 0.00045, 9.9995, 999999.9995, 1e15, 1e16 + 2, 1e22, 1e300,
        DBL_MAX, -DBL_MAX, DBL_MIN, 4.9e-324, -4.9e-324, 1.0 / 3.0, 2.0 / 3.0,
    };
    // The fixed seed repeats the same values on every run, so a failure can be reproduced.
    std::mt19937_64 random(20240613);
    for (int k = 0; k < 3000; ++k) {
        double v = std::bit_cast<double>(random());
        // A random pattern can be an infinity or a NaN; those are dropped, so this loop may add
        // fewer than 3000 values.
        if (std::isfinite(v))
            values.push_back(v);
    }
    std::uniform_real_distribution<double> voltage(-10.0, 10.0);
    for (int k = 0; k < 3000; ++k)
        values.push_back(voltage(random));
    // Dividing by a power of two is exact here. For example 128 / 2048 is 0.0625, halfway between
    // 0.062 and 0.063 at three decimals.
    for (int k = 0; k < 2000; ++k)   // exact ties at the printed decimals
        values.push_back(double(std::int64_t(random() % 200001) - 100000) / 2048.0);
    return values;
}

} // namespace

TEST(NumberConversion, AcceptsTheGrammarAndNothingElse)
{
    CheckConversionTables();
}

TEST(NumberConversion, IgnoresAGermanLocale)
{
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    // Proof that the locale is in force: printf now writes a comma.
    const std::string printed = PrintfC("%0.3f", 1.5);
    // These results are produced while the German locale is in force and compared after it is
    // gone.
    const std::string fixed = FormatFixed(1.5, 3);
    const std::string roundTrip = FormatRoundTrip(0.1);
    CheckConversionTables();
    const bool commaIsError = !ParseDecimal("1,5").has_value();
    // Without this, later tests in the same process would get commas from PrintfC and compare
    // against the wrong text.
    std::setlocale(LC_ALL, "C");

    EXPECT_EQ(printed, "1,500");
    EXPECT_EQ(fixed, "1.500");
    EXPECT_EQ(roundTrip, "0.10000000000000001");
    EXPECT_TRUE(commaIsError);
}

TEST(NumberFormat, FixedMatchesPrintfInTheCLocale)
{
    const int decimalsList[] = {0, 1, 3, 6, 17};
    for (double v : AwkwardValues()) {
        for (int decimals : decimalsList) {
            // ASSERT stops at the first mismatch, and hexfloat prints the value's exact bits,
            // which a rounded decimal would hide.
            ASSERT_EQ(FormatFixed(v, decimals), PrintfC("%0.*f", v, decimals)) << std::hexfloat << v << " decimals " << decimals;
        }
    }
    // Appending must keep the text already there, and negative zero its sign.
    std::string appended = "x=";
    AppendFixed(appended, -0.0, 3);
    EXPECT_EQ(appended, "x=-0.000");
}

TEST(NumberFormat, RoundTripMatchesPrintfAndReadsBackExactly)
{
    for (double v : AwkwardValues()) {
        // Seventeen significant digits are enough to identify any finite double, so parsing the
        // text must return the same bits, including the sign of -0.0 and the smallest subnormals.
        const std::string text = FormatRoundTrip(v);
        ASSERT_EQ(text, PrintfC("%.17g", v)) << std::hexfloat << v;
        const auto back = ParseDecimal(text);
        ASSERT_TRUE(back.has_value()) << text;
        ASSERT_TRUE(SameDouble(*back, v)) << text;
    }
}

TEST(NumberFormat, Integers)
{
    std::string text;
    AppendInt(text, 0);
    text += ' ';
    // The smallest 32-bit value, whose magnitude does not fit a positive 32-bit integer.
    AppendInt(text, -2147483648LL);
    text += ' ';
    AppendInt(text, 9999);
    EXPECT_EQ(text, "0 -2147483648 9999");
}

TEST(ErrorText, FullStopAfterCharactersThatSortAfterIt)
{
    // The last byte decides: one that sorts after '.' gets a full stop. So '?', '/' and ':' are
    // followed by one, while '!', ')' and '-' are not. The last case ends in byte 0x9F, which
    // counts as high only when bytes are compared as unsigned. An empty message stays empty.
    const struct {
        const char *message;
        const char *shown;
    } cases[] = {
        {"", ""},
        {"abc", "abc."},
        {"5", "5."},
        {"ends.", "ends."},
        {"why?", "why?."},
        {"ends!", "ends!"},
        {"(x)", "(x)"},
        {"a-", "a-"},
        {"a/", "a/."},
        {"a:", "a:."},
        {"Gr\xC3\xB6\xC3\x9F", "Gr\xC3\xB6\xC3\x9F."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ErrorReportText(c.message), c.shown) << "'" << c.message << "'";

    // The conversion messages come without a full stop; the report adds it after the final
    // "value".
    EXPECT_EQ(ErrorReportText(InvalidDecimalText("abc")), "'abc' is not a valid floating point value.");
    EXPECT_EQ(ErrorReportText(InvalidIntegerText("7.5")), "'7.5' is not a valid integer value.");
    EXPECT_EQ(ErrorReportText(InvalidIntegerText("")), "'' is not a valid integer value.");
}
