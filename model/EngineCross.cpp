#include "EngineCross.h"

#include <cstdint>
#include <cstring>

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

// B vectors of N lanes, neurons j0 .. j0 + B * N - 1 of the row, summed in
// registers: one chain of additions per lane, in the order of the plain loop.
template <int N, int B>
[[gnu::always_inline]] inline void SumBlock(const double *opt, int rows, int cols, int row, int j0,
                                            double *sums)
{
    using V = typename Lanes<N>::Vector;
    V acc[B];
    for (int b = 0; b < B; ++b)
        acc[b] = Splat<V>(0.0);

    // Column partners, top to bottom, all lanes share the row to skip.
    for (int k = 0; k < rows; ++k) {
        if (k == row)
            continue;
        const double *p = opt + std::size_t(k) * std::size_t(cols) + j0;
        for (int b = 0; b < B; ++b)
            acc[b] += Load<V>(p + b * N);
    }

    // Row partners, left to right; lane j skips k == j.
    const double *own = opt + std::size_t(row) * std::size_t(cols);
    for (int k = 0; k < j0; ++k) {
        const V s = Splat<V>(own[k]);
        for (int b = 0; b < B; ++b)
            acc[b] += s;
    }
    for (int b = 0; b < B; ++b) {
        for (int l = 0; l < N; ++l) {
            const V s = Splat<V>(own[j0 + b * N + l]);
            for (int c = 0; c < B; ++c) {
                if (c == b) {
                    V masked = s;
                    masked[l] = kNeutral;
                    acc[c] += masked;
                } else {
                    acc[c] += s;
                }
            }
        }
    }
    for (int k = j0 + B * N; k < cols; ++k) {
        const V s = Splat<V>(own[k]);
        for (int b = 0; b < B; ++b)
            acc[b] += s;
    }

    for (int b = 0; b < B; ++b)
        Store(sums + j0 + b * N, acc[b]);
}

// The row in blocks of B vectors, then single vectors, then one vector that
// ends at the last column and overlaps the one before: neurons summed twice
// get the same sum twice.
template <int N, int B>
[[gnu::always_inline]] inline void SumRow(const double *opt, int rows, int cols, int row, double *sums)
{
    int j = 0;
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
    if (j < cols)
        SumBlock<N, 1>(opt, rows, cols, row, cols - N, sums);
}

// Two columns at least, so two lanes always fit.
void SumRowSse2(const double *opt, int rows, int cols, int row, double *sums)
{
    SumRow<2, 8>(opt, rows, cols, row, sums);
}

__attribute__((target("avx2"))) void SumRowAvx2(const double *opt, int rows, int cols, int row, double *sums)
{
    if (cols < 4)
        return SumRow<2, 8>(opt, rows, cols, row, sums);
    SumRow<4, 8>(opt, rows, cols, row, sums);
}

__attribute__((target("avx512f"))) void SumRowAvx512(const double *opt, int rows, int cols, int row,
                                                     double *sums)
{
    if (cols < 8)
        return SumRow<2, 8>(opt, rows, cols, row, sums);
    SumRow<8, 8>(opt, rows, cols, row, sums);
}

using SumRowFunction = void (*)(const double *, int, int, int, double *);

SumRowFunction FunctionOf(SimdPath path)
{
    switch (path) {
    case SimdPath::Avx512:
        return SumRowAvx512;
    case SimdPath::Avx2:
        return SumRowAvx2;
    case SimdPath::Sse2:
        break;
    }
    return SumRowSse2;
}

SimdPath activePath = BestSimdPath();
SumRowFunction activeFunction = FunctionOf(activePath);

} // namespace

const char *SimdPathName(SimdPath path)
{
    switch (path) {
    case SimdPath::Avx512:
        return "AVX-512";
    case SimdPath::Avx2:
        return "AVX2";
    case SimdPath::Sse2:
        break;
    }
    return "SSE2";
}

bool SimdPathSupported(SimdPath path)
{
    // Also asked while static objects are built, perhaps before the run
    // time has read the processor's features.
    __builtin_cpu_init();
    switch (path) {
    case SimdPath::Avx512:
        return __builtin_cpu_supports("avx512f");
    case SimdPath::Avx2:
        return __builtin_cpu_supports("avx2");
    case SimdPath::Sse2:
        break;
    }
    return true;
}

SimdPath BestSimdPath()
{
    if (SimdPathSupported(SimdPath::Avx512))
        return SimdPath::Avx512;
    if (SimdPathSupported(SimdPath::Avx2))
        return SimdPath::Avx2;
    return SimdPath::Sse2;
}

SimdPath ActiveSimdPath()
{
    return activePath;
}

bool SelectSimdPath(SimdPath path)
{
    if (!SimdPathSupported(path))
        return false;
    activePath = path;
    activeFunction = FunctionOf(path);
    return true;
}

void CrossSumsOfRow(const double *opt, int rows, int cols, int row, double *sums)
{
    activeFunction(opt, rows, cols, row, sums);
}
