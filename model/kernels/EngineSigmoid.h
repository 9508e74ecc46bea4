#pragma once

// The sigmoid pass with the exp in vectors, on one of Highway's targets.

#include "CorrectExp.h"
#include "EngineSimd.h"

#include <cfenv>
#include <limits>
#include <cstddef>


// output[n] = span * request[n] / (1 + exp(minusBeta * memory[n])) with the
// correctly rounded exp, where an exp that overflows does not count as an
// error (the output is then 0). Returns how many outputs lie strictly below
// `below` or strictly above `above`. The target must be one this processor
// has.
std::size_t HighwaySigmoid(HighwayTarget target, const double *request, const double *memory, double *output,
                           std::size_t count, double span, double minusBeta, double below, double above);

// e^x for every x, correctly rounded: the sigmoid's vector exp on the best
// target (hwy::SetSupportedTargetsForTest chooses another), lanes it leaves
// undecided and arguments outside its range by CorrectExp. Flags as they
// come: for checking the vector exp against CorrectExp.
void HighwayExp(const double *x, double *e, std::size_t count);

// Highway's name of the target Best stands for.
const char *HighwayBestTargetName();

namespace nn_sigmoid {

// exp(x) with its overflow not counted as an error (the output is then 0).
inline double QuietExp(double x)
{
    if (x <= 709.0) [[likely]]
        return CorrectExp(x);
    // Past 710 the exact e^x is beyond the largest double (e^709.79), so it
    // rounds to +inf, as CorrectExp gives it; the flags it would raise are
    // dropped below anyway. Saving and restoring the environment costs more
    // than the rest of a neuron, and a network whose memories have run far
    // negative has most of its neurons here.
    if (x > 710.0)
        return std::numeric_limits<double>::infinity();
    std::fenv_t environment;
    std::feholdexcept(&environment);
    const double e = CorrectExp(x);
    std::fesetenv(&environment);
    return e;
}

// One neuron, plainly: for the lanes left over at the end of a plane.
inline double OneOutput(double request, double x, double span)
{
    double e;
    if (x < -38.0)   // e^x below 2^-54: 1 + e^x is 1 whatever its value
        e = 0.0;
    else if (request == 0.0 && x == x)   // the quotient is the same for every e
        e = 0.0;
    else
        e = QuietExp(x);
    return span * request / (1.0 + e);
}

} // namespace nn_sigmoid
