#pragma once

// The quantiser walk and the three iteration stages written out plainly,
// pass by pass, with no table, no vector and no fused pass. The engine is
// checked against these, bit for bit.

#include "Iteration.h"
#include "NetworkRecord.h"

#include <string>

namespace literal {

// Walks the rounded running sums of the step. Stops with NaN where the sum
// no longer grows, so that a test can never hang.
double Quantise(double minimum, double maximum, double bits, double value);

// line == nullptr: no log file is open. Otherwise the iteration line is
// built into *line (emptied first), ending in a line feed. *settled, when
// given, receives the count of settled neurons.
void OutputStage(NetworkRecord &record, int iteration, bool &converged, std::string *line, int *settled = nullptr);
void InputStage(NetworkRecord &record, NoiseGenerator &noise);
// The input stage's parts before and after the cross sums: the VCSEL powers
// into OptPlane; the detectors, noise and ADC of InPlane's sums.
void VcselStage(NetworkRecord &record);
void DetectorStage(NetworkRecord &record, NoiseGenerator &noise);
void MemoryStage(NetworkRecord &record);

// Iteration + 1, then the three stages.
void Iterate(NetworkRecord &record, int &iteration, bool &converged, NoiseGenerator &noise,
             std::string *line = nullptr, int *settled = nullptr);

} // namespace literal
