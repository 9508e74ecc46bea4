// The number conversions: what the strict readers accept, the writers' texts
// read back, and message texts stay printable.

#include "Check.h"
#include "NumberText.h"
#include "RequestFile.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool SameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every text the writers make of a finite double reads back: the round-trip
// text as the same double, the fixed text as a double no further away than
// half its last decimal (and the rounding of the reading).
void CheckWriters(double value, int decimals)
{
    if (!std::isfinite(value))
        return;
    const std::string roundTrip = FormatRoundTrip(value);
    const auto back = ParseDecimal(roundTrip);
    FUZZ_CHECK(back.has_value(), "'%s' was not read back", roundTrip.c_str());
    FUZZ_CHECK(SameBits(*back, value), "'%s' read back as %.17g", roundTrip.c_str(), *back);

    const std::string fixed = FormatFixed(value, decimals);
    const auto fixedBack = ParseDecimal(fixed);
    FUZZ_CHECK(fixedBack.has_value(), "'%s' was not read back", fixed.c_str());
    const double unit = std::pow(10.0, -decimals);
    FUZZ_CHECK(std::fabs(*fixedBack - value) <= 0.5 * unit + std::fabs(value) * 4e-16,
               "'%s' is %.17g away from %.17g", fixed.c_str(), *fixedBack - value, value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    if (const auto value = ParseDecimal(text)) {
        FUZZ_CHECK(std::isfinite(*value), "'%s' read as %g", std::string(text).c_str(), *value);
        CheckWriters(*value, 3);
    }
    if (const auto value = ParseInteger(text)) {
        std::string written;
        AppendInt(written, *value);
        FUZZ_CHECK(ParseInteger(written) == value, "'%s' did not read back", written.c_str());
        // Every integer text is a decimal text of the same value.
        FUZZ_CHECK(ParseDecimal(text) == double(*value), "integer '%s' differs as a decimal", written.c_str());
    }

    // The raw bytes as a double, and a precision for the fixed text.
    if (size >= 9) {
        double value;
        std::memcpy(&value, data, sizeof value);
        CheckWriters(value, data[8] % 18);
    }

    const std::string printable = PrintableText(text);
    FUZZ_CHECK(IsPrintableMessage(printable), "PrintableText left a control character or bad UTF-8");
    FUZZ_CHECK(IsPrintableMessage(InvalidDecimalText(printable)));
    return 0;
}
