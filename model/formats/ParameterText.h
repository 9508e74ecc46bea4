#pragma once

// The parameters as text: shown in the setup dialog and the log header,
// typed by the user or read from a parameter file.

#include "NetworkRecord.h"
#include "Parameters.h"

#include <string>
#include <string_view>

// The field's value as the setup dialog shows it ("%0.3f", "%0.6f" or "%d").
std::string FormatParameter(const NetworkRecord &record, const ParameterInfo &info);

// Converts text with the field's conversion and stores it. On failure returns
// the error text ("'x' is not a valid floating point value", no full stop)
// and leaves the record unchanged; on success returns an empty string.
std::string StoreParameter(NetworkRecord &record, const ParameterInfo &info, std::string_view text);
