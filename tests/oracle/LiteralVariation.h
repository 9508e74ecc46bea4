#pragma once

// The input stage with device variation written out plainly, pass by pass,
// from the model's description; the engine's variation path is checked
// against it bit for bit. A part whose standard deviation is 0 is no step
// at all, so with every part off this is literal::InputStage. With exact
// summation each detector's spot powers, every one a product rounded as
// the ordered sums form it, are added up in MPFR with room for every bit
// and rounded once.

#include "Iteration.h"
#include "NetworkRecord.h"
#include "Variation.h"

#include <string>

namespace literal {

// How the input noise's ziggurat draws ended, counted.
struct ZigguratPaths {
    int fast = 0;            // the first word's point below its layer's limit
    int wedge = 0;           // taken in a wedge
    int wedgeRejected = 0;   // wedge points refused
    int tail = 0;            // taken in the tail
    int tailRejected = 0;    // tail pairs refused
    int attempts = 0;        // more than one attempt
};

// The input noise's standard normal of neuron (i, j) under the noise
// generator's state `seed`, step by step as the generator describes it,
// exp and log through MPFR; counted in `paths` when given.
double InputNoiseNormal(std::uint32_t seed, int i, int j, ZigguratPaths *paths = nullptr);

void InputStage(NetworkRecord &record, NoiseGenerator &noise, const Chip &chip,
                Summation summation = Summation::Ordered);

// Iteration + 1, then the three stages, the input stage with the chip.
void Iterate(NetworkRecord &record, int &iteration, bool &converged, NoiseGenerator &noise, const Chip &chip,
             std::string *line = nullptr, Summation summation = Summation::Ordered);

} // namespace literal
