#pragma once

// The cross sums with a factor on every spot (a chip's spot efficiencies):
// each detector's sum starts at +0.0, takes its column partners top to
// bottom, then its row partners left to right, each spot's power rounded as
// a product before it is added, every path the same doubles.

#include <cstddef>

// The factors of a row of detectors i: columnWeights[(i * rows + k) * cols + j]
// on the spot of neuron (k, j), rowWeights[(i * cols + k) * cols + j] on
// that of neuron (i, k); each a float's value. packedWeights holds the rows
// marked in packedRows in three bytes a factor (PackFactors), each row's
// column partners and then its row partners; both null where no row is
// packed.
struct WeightedFactors {
    const float *columnWeights, *rowWeights;
    const unsigned char *packedWeights, *packedRows;
};

// The rows of detectors firstRow .. endRow - 1; each row's sums are the
// same whoever sums the others.
void WeightedCrossSumRows(const double *opt, int rows, int cols, const WeightedFactors &factors, double *sums,
                          int firstRow, int endRow);

// Factors in [0.5, 2) keep their float bits in three bytes, read by the
// AVX-512 kernels with byte permutations; this processor has those.
bool PackedFactorsSupported();
bool Packable(const float *factors, std::size_t count);
void PackFactors(const float *factors, std::size_t count, unsigned char *packed);
// A packed vector of 8 factors is read as 32 bytes, 8 beyond its own: the
// packed array ends in this many spare bytes.
inline constexpr std::size_t kPackedPadding = 8;
