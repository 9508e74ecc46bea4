#pragma once

#include "Iteration.h"
#include "NetworkRecord.h"
#include "Parameters.h"
#include "Variation.h"

#include <cstddef>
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
//   summation = "exact"
//   max_iterations = 5000
//
//   [variation]
//   spot_sd = 0.02
//   seed = 7
//
// One NAME = VALUE per line, names as the setup dialog's fields, values read
// with the field's own strict conversion; blank lines and comments are
// skipped, blanks and tabs around the name, the "=" and the value are
// allowed. A name may appear once. Besides the parameters, the summation
// mode as a TOML string ("ordered" or "exact", in double or single quotes),
// the iteration limit of the headless tools (max_iterations, a whole number
// from kMinIterationLimit to kMaxIterationLimit; the window program keeps
// its own), and last, as TOML wants keys of a table after the plain ones, a table
// [variation] of device variation settings, by the names and with the
// conversions of SetVariationSetting.

// The key of the headless tools' iteration limit, in parameter files and
// sweep files.
inline constexpr const char *kMaxIterationsKey = "max_iterations";

struct ParameterSetting {
    const ParameterInfo *info = nullptr;
    std::string text;   // the value as written, without blanks or comment
    int line = 0;       // from 1
};

// One setting of the [variation] table.
struct VariationEntry {
    std::string name;   // one of kVariationNames
    std::string text;   // as written
    int line = 0;
};

struct ParameterFileContent {
    std::vector<ParameterSetting> parameters;   // in file order
    std::optional<Summation> summation;
    std::optional<int> maxIterations;
    bool hasVariation = false;                  // the file has a [variation] table, perhaps empty
    std::vector<VariationEntry> variation;      // in file order
};

// Parses the text of a parameter file; `source` names it in error messages.
// Stores what the file sets in `content` and returns nullopt, or returns the
// first error ("parameter file 'p.toml', line 3: ...") and leaves `content`
// as it was.
std::optional<std::string> ParseParameterText(std::string_view text, std::string_view source,
                                              ParameterFileContent &content);

// Reads and parses the file at path, as ParseParameterText.
// A parameter file holds a few dozen short lines; comments may make it
// longer, but not this long.
inline constexpr std::size_t kMaxParameterFileBytes = 1 << 20;

std::optional<std::string> ReadParameterFile(const std::string &path, ParameterFileContent &content);

// The record's 24 parameters as a parameter file, in setup-dialog order.
// Decimal fields are written with "%.17g" digits and always as a TOML float
// (a point or an exponent in the text), whole fields as integers, so the
// values read back bit for bit. Then, only where they differ from the
// defaults, the summation mode, the iteration limit and the [variation] table (every setting, as
// the side file of a log holds them), so that a file of the plain model is
// the same text with or without them.
std::string FormatParameterFile(const NetworkRecord &record, Summation summation = Summation::Ordered,
                                const std::optional<VariationSettings> &variation = std::nullopt,
                                int maxIterations = kIterationLimit);

// Creates the file, which must not exist yet, and writes text into it.
// Returns nullopt, or the error ("cannot create parameter file 'x': File
// exists"); a file that was created but not completely written is removed.
std::optional<std::string> WriteNewParameterFile(const std::string &path, std::string_view text);
