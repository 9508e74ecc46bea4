#pragma once

#include "NetworkRecord.h"

#include <optional>
#include <string>

// Refuses records whose arithmetic is undefined: a parameter or a request
// value that is NaN or infinite, a resolution below 1 or above
// kMaxResolution bits, an empty output or detector range, no spots, a zero
// filter constant, a range too narrow for its resolution. Returns the message
// to show, or nullopt when the record may be iterated.
std::optional<std::string> CheckParameters(const NetworkRecord &record);
