#pragma once

// Device variation as text: settings typed or read by name, and the side
// file a logged simulation with variation writes beside its log.

#include "Variation.h"

#include <string>
#include <string_view>

// Sets one setting by its name: "vcsel_gain_sd", "spot_sd",
// "detector_gain_sd", "detector_offset_sd", "noise_sd" (a decimal, 0 or
// more, volts for the offsets and the noise) or "seed" (0 to kMaxChipSeed).
// Returns the error text, or "" when the value was stored; a refused value
// changes nothing.
std::string SetVariationSetting(VariationSettings &settings, std::string_view name, std::string_view text);

// The names SetVariationSetting takes, in the order the side file lists them.
inline constexpr const char *kVariationNames[] = {"vcsel_gain_sd", "spot_sd", "detector_gain_sd",
                                                  "detector_offset_sd", "noise_sd", "seed"};

// A log written with variation on has the settings beside it, in the file
// of the log's name plus this suffix.
inline constexpr const char *kVariationFileSuffix = ".variation.toml";

// The side file's text: a TOML table [variation] with every standard
// deviation (noise_sd only for Gaussian noise) and the chip seed, each
// number in its shortest form that reads back as the same double.
std::string FormatVariationFile(const VariationSettings &settings);
// The same table without the comment line: "[variation]\n" and the settings.
std::string FormatVariationTable(const VariationSettings &settings);
