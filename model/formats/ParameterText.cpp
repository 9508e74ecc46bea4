/*
 * Converts one field of a NetworkRecord to text and back, where the ParameterInfo's kind decides
 * whether its int or its double member pointer is used.
 */
#include "ParameterText.h"

#include "NumberText.h"

std::string FormatParameter(const NetworkRecord &record, const ParameterInfo &info)
{
    std::string text;
    if (info.kind == ParameterKind::Integer)
        AppendInt(text, record.*info.whole);
    else
        AppendFixed(text, record.*info.real, info.decimals);
    return text;
}

std::string StoreParameter(NetworkRecord &record, const ParameterInfo &info, std::string_view text)
{
    if (info.kind == ParameterKind::Integer) {
        const auto value = ParseInteger(text);
        // Parsing finishes before the assignment, so refused text leaves the old value in place.
        if (!value)
            return InvalidIntegerText(text);
        record.*info.whole = *value;
    } else {
        const auto value = ParseDecimal(text);
        if (!value)
            return InvalidDecimalText(text);
        record.*info.real = *value;
    }
    return {};
}
