/*
 * Reads device variation settings by name and writes them as a TOML table. Both directions use the
 * same names, and numbers are written so that they read back unchanged.
 */
#include "VariationFile.h"

#include "NumberText.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace {

// Shortest text that reads back as the same double, with a point or an
// exponent, so that TOML reads a float.
std::string FloatText(double value)
{
    // The shortest form of a finite double takes at most 24 characters, so the buffer is large
    // enough.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // 5 is written as "5" and becomes "5.0"; 1e22 is written as "1e+22" and stays.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

} // namespace

std::string SetVariationSetting(VariationSettings &settings, std::string_view name, std::string_view text)
{
    if (name == "seed") {
        std::uint64_t seed = 0;
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
        // from_chars stops at the first character that is no digit, so "12x" gives 12 and is
        // refused because end falls short. A number too large for 64 bits shows up in error.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
        if (!digits || error != std::errc() || end != text.data() + text.size() || seed > kMaxChipSeed)
            return "the chip seed must be a whole number from 0 to " + std::to_string(kMaxChipSeed) + ", not '"
                + std::string(text) + "'";
        settings.seed = seed;
        return "";
    }
    double *field = nullptr;
    if (name == "vcsel_gain_sd")
        field = &settings.vcsel_gain_sd;
    else if (name == "spot_sd")
        field = &settings.spot_sd;
    else if (name == "detector_gain_sd")
        field = &settings.detector_gain_sd;
    else if (name == "detector_offset_sd")
        field = &settings.detector_offset_sd;
    else if (name != "noise_sd")
        return "unknown variation setting '" + std::string(name) + "'";
    const std::optional<double> value = ParseDecimal(text);
    if (!value)
        return InvalidDecimalText(text);
    if (*value < 0.0)
        return std::string(name) + " is a standard deviation: it cannot be negative, not '" + std::string(text) + "'";
    // field is null only for noise_sd, as unknown names have returned above. That member is
    // optional, and storing even 0 sets it, so FormatVariationTable then writes its line.
    if (field)
        *field = *value;
    else
        settings.noise_sd = *value;
    return "";
}

std::string FormatVariationFile(const VariationSettings &s)
{
    return "# Device variation of the chip the log beside this file was made with.\n" + FormatVariationTable(s);
}

std::string FormatVariationTable(const VariationSettings &s)
{
    std::string text = "[variation]\n";
    auto line = [&](const char *name, const std::string &value) { text += std::string(name) + " = " + value + "\n"; };
    line("vcsel_gain_sd", FloatText(s.vcsel_gain_sd));
    line("spot_sd", FloatText(s.spot_sd));
    line("detector_gain_sd", FloatText(s.detector_gain_sd));
    line("detector_offset_sd", FloatText(s.detector_offset_sd));
    if (s.noise_sd)
        line("noise_sd", FloatText(*s.noise_sd));
    line("seed", std::to_string(s.seed));
    return text;
}
