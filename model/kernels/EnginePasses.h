#pragma once

// The passes of the stages that treat every neuron alike, compiled for each
// vector path. Each keeps the order of operations of its formula, so every
// path gives the same doubles as the plain loop.

#include "NetworkRecord.h"
#include "NoiseGenerator.h"

#include <cstddef>

// output[n] = span * request[n] / (1 + exp(minusBeta * memory[n])), where an
// exp that overflows does not count as an error (the output is then 0).
// Returns how many outputs lie strictly below `below` or strictly above
// `above`.
std::size_t SigmoidPass(const double *request, const double *memory, double *output, std::size_t count,
                        double span, double minusBeta, double below, double above);

// The constants of the input stage's formulas, each formed from the
// parameters as the passes below expect them: the VCSEL line from os_MinOO
// at op_MinV to os_MaxOO at op_MaxV, the transmitted share and the spot
// count, the detector line from ip_MinV at os_MinDet to ip_MaxV at
// os_MaxDet, and the uniform noise's span and low end.
struct InputConstants {
    double vcselSlope, vcselIntercept, transmitted, spots;
    double detectorSlope, detectorIntercept;
    double noiseSpan, noiseLow;
};
InputConstants InputConstantsOf(const NetworkRecord &record);

// optical[n] = transmitted * (slope * output[n] + intercept) / spots.
void VcselPass(const double *output, double *optical, std::size_t count, double slope, double intercept,
               double transmitted, double spots);

// input[n] = (draw * (1/32767) * noiseSpan + noiseLow) + (slope * input[n] + intercept),
// with draw the generator's next number, one per neuron in order.
void DetectorPass(double *input, std::size_t count, double slope, double intercept, double noiseSpan,
                  double noiseLow, NoiseGenerator &noise);

// DetectorPass of `networks` planes of `neurons` each, lying back to back,
// network k drawing from noise[k].
void DetectorPassOfNetworks(double *input, std::size_t neurons, std::size_t networks, double slope,
                            double intercept, double noiseSpan, double noiseLow, NoiseGenerator *noise);

// optical[n] = transmitted * ((slope * output[n] + intercept) * gain[n]) / spots:
// the VCSEL pass with a gain on each VCSEL's power.
void VcselGainPass(const double *output, const double *gain, double *optical, std::size_t count, double slope,
                   double intercept, double transmitted, double spots);

// input[n] = slope * (input[n] * gain[n]) + intercept: the detector's
// conversion of the incident power with a gain on each detector.
void DetectorGainPass(double *input, const double *gain, std::size_t count, double slope, double intercept);

// input[n] = input[n] + offset[n].
void OffsetPass(double *input, const double *offset, std::size_t count);

// input[n] = (draw * (1/32767) * noiseSpan + noiseLow) + input[n]: the
// uniform noise alone on detector voltages already formed.
void NoisePass(double *input, std::size_t count, double noiseSpan, double noiseLow, NoiseGenerator &noise);

// memory[n] = rate * (bias - a * input[n]) + memory[n].
void MemoryPass(const double *input, double *memory, std::size_t count, double rate, double bias, double a);
