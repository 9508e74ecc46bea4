// The parameter file reader on any bytes: a file is accepted with every
// setting valid for its field, or refused with one message naming it and no
// settings; and a record written as a parameter file reads back bit for bit.

#include "Check.h"
#include "NetworkRecord.h"
#include "ParameterFile.h"
#include "ParameterText.h"
#include "Parameters.h"
#include "VariationFile.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What the settings made, written and read again, is the same record,
// summation, iteration limit and variation.
void CheckReadsBack(const NetworkRecord &record, Summation summation, const std::optional<VariationSettings> &variation,
                    int maxIterations)
{
    ParameterFileContent again;
    const std::string written = FormatParameterFile(record, summation, variation, maxIterations);
    // The reader takes the written text under another file name, so a failure here prints a
    // message that names "written" and not the fuzzed input.
    const auto rereadError = ParseParameterText(written, "written", again);
    FUZZ_CHECK(!rereadError, "%s", rereadError.value_or("").c_str());
    NetworkRecord reread;
    // Both records start from the defaults, so a value the writer leaves out passes only if it
    // equals its default.
    LoadDefaults(reread);
    for (const ParameterSetting &setting : again.parameters)
        FUZZ_CHECK(StoreParameter(reread, *setting.info, setting.text).empty());
    // Ordered stands for an absent summation here and in the caller, so the writer may leave it
    // out without failing this check.
    FUZZ_CHECK(again.summation.value_or(Summation::Ordered) == summation);
    FUZZ_CHECK(again.maxIterations.value_or(kIterationLimit) == maxIterations);
    // The limit must appear in the text exactly when it differs from kIterationLimit; a file that
    // states the default explicitly comes back without it.
    FUZZ_CHECK(again.maxIterations.has_value() == (maxIterations != kIterationLimit), "a default limit was written");
    // A variation that is present but equal to the defaults counts as none, and the text must then
    // hold no variation at all.
    if (variation && *variation != VariationSettings{}) {
        VariationSettings back;
        for (const VariationEntry &entry : again.variation)
            FUZZ_CHECK(SetVariationSetting(back, entry.name, entry.text).empty());
        FUZZ_CHECK(again.hasVariation && back == *variation, "the variation did not read back");
    } else {
        FUZZ_CHECK(!again.hasVariation, "a default variation was written");
    }
    // Reals are compared by their bytes because == would take -0.0 for 0.0 and would reject a NaN
    // that was kept exactly.
    for (const ParameterInfo &info : kParameters) {
        if (info.kind == ParameterKind::Integer)
            FUZZ_CHECK(record.*info.whole == reread.*info.whole, "%s", info.name);
        else
            FUZZ_CHECK(std::memcmp(&(record.*info.real), &(reread.*info.real), sizeof(double)) == 0, "%s",
                       info.name);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    ParameterFileContent content;
    const auto error = ParseParameterText(text, "fuzz.toml", content);
    const std::vector<ParameterSetting> &settings = content.parameters;
    if (error) {
        // Settings read before the faulty place must be gone too, so a caller can't apply half a
        // file.
        FUZZ_CHECK(settings.empty() && content.variation.empty() && !content.hasVariation && !content.summation
                       && !content.maxIterations,
                   "a refused file gave settings");
        // rfind with position 0 matches only at the start, so this tests a prefix.
        FUZZ_CHECK(error->rfind("parameter file 'fuzz.toml'", 0) == 0, "message: %s", error->c_str());
        return 0;
    }
    NetworkRecord record;
    LoadDefaults(record);
    int lastLine = 0;
    for (const ParameterSetting &setting : settings) {
        FUZZ_CHECK(setting.info != nullptr);
        FUZZ_CHECK(setting.line > lastLine, "settings out of file order");
        lastLine = setting.line;
        FUZZ_CHECK(StoreParameter(record, *setting.info, setting.text).empty(), "%s = '%s' was accepted",
                   setting.info->name, setting.text.c_str());
    }

    std::optional<VariationSettings> variation;
    if (content.hasVariation) {
        // Entries are laid over the default variation, so factors the file doesn't name keep their
        // defaults.
        variation = VariationSettings{};
        for (const VariationEntry &entry : content.variation)
            FUZZ_CHECK(SetVariationSetting(*variation, entry.name, entry.text).empty(), "%s = '%s' was accepted",
                       entry.name.c_str(), entry.text.c_str());
    }
    const Summation summation = content.summation.value_or(Summation::Ordered);
    const int maxIterations = content.maxIterations.value_or(kIterationLimit);
    // This covers the fallback as well: kIterationLimit itself must lie within the limits.
    FUZZ_CHECK(maxIterations >= kMinIterationLimit && maxIterations <= kMaxIterationLimit);

    CheckReadsBack(record, summation, variation, maxIterations);
    return 0;
}
