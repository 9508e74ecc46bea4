#pragma once

#include "NetworkRecord.h"
#include "Parameters.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A parameter file keeps a set of parameters to share between runs. It is a
// small subset of TOML, so that Python's tomllib reads it too:
//
//   # a comment
//   nn_Beta = 0.05
//   op_Res = 10        # a comment after the value
//
// One NAME = VALUE per line, names as the setup dialog's fields, values read
// with the field's own strict conversion; blank lines and comments are
// skipped, blanks and tabs around the name, the "=" and the value are
// allowed. A name may appear once.

struct ParameterSetting {
    const ParameterInfo *info = nullptr;
    std::string text;   // the value as written, without blanks or comment
    int line = 0;       // from 1
};

// Parses the text of a parameter file; `source` names it in error messages.
// Appends the settings in file order and returns nullopt, or returns the
// first error ("parameter file 'p.toml', line 3: ...") and appends nothing.
std::optional<std::string> ParseParameterText(std::string_view text, std::string_view source,
                                              std::vector<ParameterSetting> &settings);

// Reads and parses the file at path, as ParseParameterText.
std::optional<std::string> ReadParameterFile(const std::string &path, std::vector<ParameterSetting> &settings);

// The record's 24 parameters as a parameter file, in setup-dialog order.
// Decimal fields are written with "%.17g" digits and always as a TOML float
// (a point or an exponent in the text), whole fields as integers, so the
// values read back bit for bit.
std::string FormatParameterFile(const NetworkRecord &record);

// Creates the file, which must not exist yet, and writes text into it.
// Returns nullopt, or the error ("cannot create parameter file 'x': File
// exists"); a file that was created but not completely written is removed.
std::optional<std::string> WriteNewParameterFile(const std::string &path, std::string_view text);
