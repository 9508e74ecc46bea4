#pragma once

// Maps value onto one of 2^bits levels from minimum to maximum, walking the
// levels as rounded running sums minimum + step + step + ...; values at or
// below the minimum give the minimum, at or above the maximum the maximum.
// An exact tie between the two nearest levels goes to the lower one.
// A NaN value gives NaN. Resolutions outside 1..kMaxResolution bits, and
// ranges so narrow that the running sum stops growing before it passes the
// maximum, give NaN instead of walking without end and raise the
// floating-point invalid-operation flag, so that a stage reports them;
// CheckParameters refuses such records before any iteration.
double Quantise(double minimum, double maximum, double bits, double value);

inline constexpr int kMaxResolution = 16;

// NaN, with the invalid-operation flag raised: no level can be given.
double UndefinedLevel();
