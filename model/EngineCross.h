#pragma once

// The cross coupling sums, computed for several neurons of a row side by
// side in vector registers. Each neuron's own additions keep their order
// (column partners top to bottom, then row partners left to right, from
// +0.0), so every sum is the one the plain double loop gives.

enum class SimdPath { Sse2, Avx2, Avx512 };

const char *SimdPathName(SimdPath path);       // "SSE2", "AVX2", "AVX-512"
bool SimdPathSupported(SimdPath path);         // by this processor
SimdPath BestSimdPath();
SimdPath ActiveSimdPath();
// Chooses the path for the following sums; false (and no change) when this
// processor lacks it. The best path is active from the start.
bool SelectSimdPath(SimdPath path);

// sums[j] for every neuron (row, j): the sum of opt over the other neurons
// of column j, then over the other neurons of the row. opt is rows x cols,
// row after row; sums must not overlap it.
void CrossSumsOfRow(const double *opt, int rows, int cols, int row, double *sums);
