#pragma once

#include "NetworkRecord.h"
#include "Parameters.h"

#include <optional>
#include <string>

// Refuses records whose arithmetic is undefined: a parameter or a request
// value that is NaN or infinite, a resolution below 1 or above
// kMaxResolution bits, an empty output or detector range, no spots, a zero
// filter constant, a range too narrow for its resolution. Returns the message
// to show, or nullopt when the record may be iterated.
std::optional<std::string> CheckParameters(const NetworkRecord &record);

// What CheckParameters refuses of one parameter's value whatever the others
// are: a value that is not finite, a resolution outside 1 to kMaxResolution
// bits, no spots, a zero filter constant; the message it would give, or
// nullopt when the value may pass. Refusals that depend on several
// parameters together (an empty range, a range too narrow for its
// resolution) are left to CheckParameters.
std::optional<std::string> CheckParameterValue(const ParameterInfo &info, double value);
