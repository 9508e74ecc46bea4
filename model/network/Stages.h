#pragma once

// What the stages of an iteration report, and the ways a detector can sum
// its partners.

#include <cfenv>
#include <cstddef>
#include <optional>
#include <string_view>

// The most iterations a simulation runs in all: the window program's limit,
// and the default of the headless tools, which may set another from
// kMinIterationLimit to kMaxIterationLimit (max_iterations).
inline constexpr int kIterationLimit = 2000;
inline constexpr int kMinIterationLimit = 1;
inline constexpr int kMaxIterationLimit = 10'000'000;

enum class FpError { None, Overflow, Invalid, DivisionByZero };

// The floating-point flags that end a stage with an error; the others
// (inexact, underflow) are no error.
inline constexpr int kWatchedFlags = FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO;

// The error of raised flags, the worst first: division by zero, overflow,
// invalid operation.
FpError ErrorOfFlags(int raised);

// "Floating point overflow", "Invalid floating point operation",
// "Floating point division by zero" (no full stop); "" for None.
const char *FpErrorText(FpError error);

struct StageResult {
    FpError error = FpError::None;  // the stage's arithmetic went wrong
    bool logWriteFailed = false;    // the log line did not reach the file
    std::size_t settled = 0;        // output stage: neurons within op_Conv of an end
};

// How each detector adds up the spots of its partners. Ordered: one by one,
// column partners top to bottom, then row partners left to right, every
// partial sum rounded; the order fixes the result. Exact: the correctly
// rounded value of their exact sum (ExactSum.h), the same in any order.
enum class Summation { Ordered, Exact };
const char *SummationName(Summation summation);   // "ordered", "exact"
// The mode a name gives; nullopt for any other text.
std::optional<Summation> ParseSummation(std::string_view name);
