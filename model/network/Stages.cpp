/*
 * Turns summation modes into names and back, and reduces raised floating-point flags to one error
 * with its text.
 */
#include "Stages.h"

const char *SummationName(Summation summation)
{
    return summation == Summation::Exact ? "exact" : "ordered";
}

std::optional<Summation> ParseSummation(std::string_view name)
{
    if (name == "ordered")
        return Summation::Ordered;
    if (name == "exact")
        return Summation::Exact;
    return std::nullopt;
}

const char *FpErrorText(FpError error)
{
    switch (error) {
    case FpError::Overflow:
        return "Floating point overflow";
    case FpError::Invalid:
        return "Invalid floating point operation";
    case FpError::DivisionByZero:
        return "Floating point division by zero";
    case FpError::None:
        break;
    }
    // None gives an empty text, not a null pointer, so the result can go straight into a string.
    return "";
}

FpError ErrorOfFlags(int raised)
{
    // Several flags can be raised at once and the first test that matches wins: FE_OVERFLOW
    // together with FE_INVALID gives Overflow.
    if (raised & FE_DIVBYZERO)
        return FpError::DivisionByZero;
    if (raised & FE_OVERFLOW)
        return FpError::Overflow;
    if (raised & FE_INVALID)
        return FpError::Invalid;
    return FpError::None;
}
