#pragma once

// The cross coupling sums, computed for several neurons of a row side by
// side in vector registers. Each neuron's own additions keep their order
// (column partners top to bottom, then row partners left to right, from
// +0.0), so every sum is the one the plain double loop gives.

#include "EngineSimd.h"

#include <cstddef>

// sums[i * cols + j] for every neuron (i, j): from +0.0, opt of the other
// neurons of column j, top to bottom, then of the other neurons of row i,
// left to right. opt and sums are rows x cols, row after row, and must not
// overlap. The column's running sum down to row i - 1 is the same for every
// row below: it is formed once.
void CrossSums(const double *opt, int rows, int cols, double *sums);

// The same sums for rows firstRow .. endRow - 1 only (0 <= firstRow <=
// endRow <= rows); the rest of sums is not touched, so ranges that do not
// overlap may be summed at the same time on different threads.
void CrossSumRows(const double *opt, int rows, int cols, double *sums, int firstRow, int endRow);

// CrossSums of `networks` planes lying back to back (network after
// network, each rows x cols, row after row), into sums laid out alike.
// The networks run side by side, one per vector lane: each neuron's sum is
// a chain of its own, in the plain loop's order, so every plane gets the
// sums CrossSums gives it.
void CrossSumsOfNetworks(const double *opt, int rows, int cols, std::size_t networks, double *sums);
