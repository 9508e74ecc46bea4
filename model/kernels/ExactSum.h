#pragma once

// Order-free detector sums: each detector's incident power as the correctly
// rounded value (round to nearest, ties to even) of the exact sum of the
// spots its partners deliver. The result depends on no order of additions,
// so it is formed from exact per-column and per-row sums in O(rows * cols).
//
// Special values, as IEEE arithmetic over the extended reals gives them:
// a NaN partner makes the sum NaN; partners of +inf and -inf together make
// it NaN and raise FE_INVALID; otherwise an infinite partner gives that
// infinity. A finite exact sum beyond the largest double rounds to +-inf
// and raises FE_OVERFLOW. An exact sum of zero is +0.0, as an ordered sum
// from +0.0 gives it. The neuron's own spot never reaches its detector, so
// its own value, finite or not, never enters its sum. Every NaN this returns
// is std::numeric_limits<double>::quiet_NaN(), the same bits on every
// machine. No other floating-point flag that the stages watch is raised.

#include "EngineSimd.h"

#include <cstddef>
#include <cstdint>
#include <vector>

enum class ExactSumMethod {
    Expansions,    // two-double row and column sums, one rounding per detector
    Accumulator,   // the long fixed-point accumulator
};

// sums[i * cols + j] for every detector (i, j): the correctly rounded sum of
// spots[k * cols + j] for every row k != i and spots[i * cols + l] for every
// column l != j. spots and sums are rows x cols, row after row, rows and
// cols at least 1, and must not overlap. Returns the method that was used:
// the two-double sums wherever their exactness is proven for this plane (see
// ExactSum.cpp), else the accumulator.
ExactSumMethod ExactCrossSums(const double *spots, int rows, int cols, double *sums);

// The two-double sums run on the active vector path (ActiveSimdPath), or on
// the one given, which this processor must have; every path gives the same
// sums.
ExactSumMethod ExactCrossSums(const double *spots, int rows, int cols, double *sums, SimdPath path);

// ExactCrossSums in two steps, so that threads can share the rows: the
// column sums of the whole plane, then the detectors of any rows, each row
// on its own. Columns returns false, with the floating-point flags as they
// were, where the plane needs the long accumulator; otherwise the rows get
// the sums ExactCrossSums gives them, on the active vector path.
class ExactColumnSums {
public:
    bool Columns(const double *spots, int rows, int cols);
    // Rows firstRow .. endRow - 1 of sums, after Columns said yes.
    void Rows(const double *spots, int cols, double *sums, int firstRow, int endRow) const;

private:
    std::vector<double> hi_, lo_;
    bool zero_ = false;   // every spot +-0.0
};

// The column sums in two pieces of rows, summed apart (by two threads at
// once) and joined where each part's rows need them: Piece(0, ...) and
// Piece(1, ...) over two neighbouring ranges of rows that make up the
// plane, then, after both, Exact and Rows. Exact gives the answer Columns
// gives for the whole plane, and Rows the sums ExactCrossSums gives.
class ExactColumnPieces {
public:
    void Piece(int piece, const double *spots, int firstRow, int endRow, int cols);
    // Whether the two-double sums hold for the rows x cols plane the
    // pieces make up; when not, the pieces' flags belong to no sum.
    bool Exact(int rows, int cols) const;
    // Rows firstRow .. endRow - 1 of sums, after Exact said yes. Each part
    // (0 or 1) joins the pieces into a buffer of its own, so the two parts
    // may run at once.
    void Rows(int part, const double *spots, int cols, double *sums, int firstRow, int endRow);

private:
    struct Sums {
        std::vector<double> hi, lo;
        std::uint64_t largest = 0, smallestNonzero = 0;   // bits of the largest and smallest nonzero |spot|
    };
    Sums pieces_[2], joined_[2];
};

// The same sums, always through the long accumulator: slower, no bound to
// meet. ExactCrossSums falls back to it.
void ExactCrossSumsByAccumulator(const double *spots, int rows, int cols, double *sums);

// With a factor on every spot: sums[i * cols + j] is the correctly rounded
// exact sum over the partners of detector (i, j) of the products
// RN(power * factor), each product rounded as a double, as the ordered sums
// with factors form it. The factors are laid out as the chip's input stage
// keeps them (VariationStage.h): columnWeights rows x rows x cols, the
// factor of spot (k, j) -> (i, j) at (i * rows + k) * cols + j, and
// rowWeights rows x cols x cols, the factor of spot (i, k) -> (i, j) at
// (i * cols + k) * cols + j. weightBounds are the largest and smallest
// nonzero |factor| over both (WeightBoundsOf). Special values and flags as
// above, the products' own flags included. Each detector has its own
// products, so no row or column sum is shared: O(rows * cols * (rows +
// cols)).
struct WeightBounds {
    double largest = 0.0;
    double smallestNonzero = 0.0;
};
WeightBounds WeightBoundsOf(const double *weights, std::size_t count);
ExactSumMethod ExactWeightedCrossSums(const double *opt, int rows, int cols, const double *columnWeights,
                                      const double *rowWeights, WeightBounds weightBounds, double *sums);
ExactSumMethod ExactWeightedCrossSums(const double *opt, int rows, int cols, const double *columnWeights,
                                      const double *rowWeights, WeightBounds weightBounds, double *sums,
                                      SimdPath path);
// The same with the factors held as floats (each converted exactly), as
// the chip's input stage keeps them.
ExactSumMethod ExactWeightedCrossSums(const double *opt, int rows, int cols, const float *columnWeights,
                                      const float *rowWeights, WeightBounds weightBounds, double *sums);
ExactSumMethod ExactWeightedCrossSums(const double *opt, int rows, int cols, const float *columnWeights,
                                      const float *rowWeights, WeightBounds weightBounds, double *sums,
                                      SimdPath path);
// The same through the long accumulator, every detector on its own.
void ExactWeightedCrossSumsByAccumulator(const double *opt, int rows, int cols, const double *columnWeights,
                                         const double *rowWeights, double *sums);
void ExactWeightedCrossSumsByAccumulator(const double *opt, int rows, int cols, const float *columnWeights,
                                         const float *rowWeights, double *sums);
