#include "EngineCross.h"

#include <cstdint>
#include <cstring>
#include <utility>

// The vector helpers below are always inlined into a function compiled for
// one instruction set, so the ABI of vector arguments never comes into play.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Adding -0.0 leaves every double as it is, +0.0 and -0.0 included; a lane
// that must skip a term adds -0.0 in its place.
constexpr double kNeutral = -0.0;

template <int N>
struct Lanes {
    typedef double Vector __attribute__((vector_size(N * sizeof(double))));
    typedef std::int64_t Mask __attribute__((vector_size(N * sizeof(double))));
};

template <typename V>
[[gnu::always_inline]] inline V Load(const double *p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
[[gnu::always_inline]] inline void Store(double *p, V v)
{
    std::memcpy(p, &v, sizeof v);
}

template <typename V>
[[gnu::always_inline]] inline V Splat(double x)
{
    V v;
    for (unsigned l = 0; l < sizeof(V) / sizeof(double); ++l)
        v[l] = x;
    return v;
}

// Row partner K of a block of B vectors: the lane that is neuron K itself
// adds -0.0. K is a constant, so the lane is picked at compile time.
template <int N, int B, int K, typename V>
[[gnu::always_inline]] inline void MaskedStep(V *acc, const double *block)
{
    const V s = Splat<V>(block[K]);
    V masked = s;
    masked[K % N] = kNeutral;
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b)
        acc[b] += b == K / N ? masked : s;
}

template <int N, int B, typename V, int... K>
[[gnu::always_inline]] inline void MaskedRow(V *acc, const double *block, std::integer_sequence<int, K...>)
{
    (MaskedStep<N, B, K>(acc, block), ...);
}

// B vectors of N lanes, neurons j0 .. j0 + B * N - 1 of the row, summed in
// registers: one chain of additions per lane, in the order of the plain loop.
// sums[row] holds, on entry, the running sum of the column above the row.
template <int N, int B>
[[gnu::always_inline]] inline void SumBlock(const double *opt, int rows, int cols, int row, int j0,
                                            double *sums)
{
    using V = typename Lanes<N>::Vector;
    const std::size_t stride = std::size_t(cols);
    double *out = sums + std::size_t(row) * stride + j0;
    V acc[B];
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b)
        acc[b] = Load<V>(out + b * N);

    // The column below the row, top to bottom.
    for (int k = row + 1; k < rows; ++k) {
        const double *p = opt + std::size_t(k) * stride + j0;
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b)
            acc[b] += Load<V>(p + b * N);
    }

    // The row, left to right; lane j adds -0.0 for k == j.
    const double *own = opt + std::size_t(row) * stride;
    for (int k = 0; k < j0; ++k) {
        const V s = Splat<V>(own[k]);
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b)
            acc[b] += s;
    }
    MaskedRow<N, B>(acc, own + j0, std::make_integer_sequence<int, B * N>());
    for (int k = j0 + B * N; k < cols; ++k) {
        const V s = Splat<V>(own[k]);
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b)
            acc[b] += s;
    }

#pragma GCC unroll 16
    for (int b = 0; b < B; ++b)
        Store(out + b * N, acc[b]);
}

// The column's running sum above the next row: sums[row + 1] = sums[row] +
// opt[row], before sums[row] becomes the row's result.
template <int N>
[[gnu::always_inline]] inline void CarryColumn(const double *opt, int cols, int row, double *sums)
{
    using V = typename Lanes<N>::Vector;
    const std::size_t stride = std::size_t(cols);
    const double *above = sums + std::size_t(row) * stride;
    const double *own = opt + std::size_t(row) * stride;
    double *below = sums + std::size_t(row + 1) * stride;
    int j = 0;
    for (; j + N <= cols; j += N)
        Store(below + j, Load<V>(above + j) + Load<V>(own + j));
    for (; j < cols; ++j)
        below[j] = above[j] + own[j];
}

// Every row in blocks of B vectors, then smaller blocks, then one vector
// that ends at the last column and overlaps the one before: a neuron summed
// twice gets the same sum twice, from the same running sum above it.
template <int N, int B>
[[gnu::always_inline]] inline void SumPlane(const double *opt, int rows, int cols, double *sums)
{
    for (int j = 0; j < cols; ++j)
        sums[j] = 0.0;
    for (int row = 0; row < rows; ++row) {
        if (row + 1 < rows)
            CarryColumn<N>(opt, cols, row, sums);
        // The overlapping vector reads the running sum of its first lanes
        // again: keep it until the row is done.
        int j = 0;
        const int overlapStart = cols % N ? cols - N : cols;
        double overlap[N] = {};
        if (overlapStart < cols)
            for (int l = 0; l < N; ++l)
                overlap[l] = sums[std::size_t(row) * cols + overlapStart + l];
        for (; j + B * N <= cols; j += B * N)
            SumBlock<N, B>(opt, rows, cols, row, j, sums);
        if constexpr (B >= 4) {
            if (j + (B / 2) * N <= cols) {
                SumBlock<N, B / 2>(opt, rows, cols, row, j, sums);
                j += (B / 2) * N;
            }
        }
        if constexpr (B >= 2) {
            for (; j + 2 * N <= cols; j += 2 * N)
                SumBlock<N, 2>(opt, rows, cols, row, j, sums);
        }
        for (; j + N <= cols; j += N)
            SumBlock<N, 1>(opt, rows, cols, row, j, sums);
        if (j < cols) {
            for (int l = 0; l < N; ++l)
                sums[std::size_t(row) * cols + overlapStart + l] = overlap[l];
            SumBlock<N, 1>(opt, rows, cols, row, overlapStart, sums);
        }
    }
}

// Two columns at least, so two lanes always fit.
void SumPlaneSse2(const double *opt, int rows, int cols, double *sums)
{
    SumPlane<2, 8>(opt, rows, cols, sums);
}

__attribute__((target("avx2"))) void SumPlaneAvx2(const double *opt, int rows, int cols, double *sums)
{
    if (cols < 4)
        return SumPlane<2, 8>(opt, rows, cols, sums);
    SumPlane<4, 8>(opt, rows, cols, sums);
}

__attribute__((target("avx512f"))) void SumPlaneAvx512(const double *opt, int rows, int cols, double *sums)
{
    if (cols < 8)
        return SumPlane<2, 8>(opt, rows, cols, sums);
    SumPlane<8, 8>(opt, rows, cols, sums);
}

} // namespace

void CrossSums(const double *opt, int rows, int cols, double *sums)
{
    switch (ActiveSimdPath()) {
    case SimdPath::Avx512:
        return SumPlaneAvx512(opt, rows, cols, sums);
    case SimdPath::Avx2:
        return SumPlaneAvx2(opt, rows, cols, sums);
    case SimdPath::Sse2:
        break;
    }
    SumPlaneSse2(opt, rows, cols, sums);
}
