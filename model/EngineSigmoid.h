#pragma once

// The sigmoid pass with the exp in vectors, on one of Highway's targets.

#include <cstddef>

enum class HighwayTarget {
    Baseline,   // the target every processor of the architecture has
    Sse4,       // x86-64 only
    Avx2,       // x86-64 only
    Avx512,     // x86-64 only
    Best,       // the best this processor has, chosen at run time
};

// output[n] = span * request[n] / (1 + exp(minusBeta * memory[n])) with the
// correctly rounded exp, where an exp that overflows does not count as an
// error (the output is then 0). Returns how many outputs lie strictly below
// `below` or strictly above `above`. The target must be one this processor
// has.
std::size_t HighwaySigmoid(HighwayTarget target, const double *request, const double *memory, double *output,
                           std::size_t count, double span, double minusBeta, double below, double above);

// Highway's name of the target Best stands for.
const char *HighwayBestTargetName();
