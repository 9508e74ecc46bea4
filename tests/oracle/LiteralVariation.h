#pragma once

// The input stage with device variation written out plainly, pass by pass,
// from the model's description; the engine's variation path is checked
// against it bit for bit. A part whose standard deviation is 0 is no step
// at all, so with every part off this is literal::InputStage.

#include "Iteration.h"
#include "NetworkRecord.h"
#include "Variation.h"

#include <string>

namespace literal {

void InputStage(NetworkRecord &record, NoiseGenerator &noise, const Chip &chip);

// Iteration + 1, then the three stages, the input stage with the chip.
void Iterate(NetworkRecord &record, int &iteration, bool &converged, NoiseGenerator &noise, const Chip &chip,
             std::string *line = nullptr);

} // namespace literal
