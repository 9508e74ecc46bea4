#include "EngineCross.h"

#include "EngineLanes.h"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

// The vector helpers (EngineLanes.h) are always inlined into a function
// compiled for one instruction set, so the ABI of vector arguments never
// comes into play.
#pragma GCC diagnostic ignored "-Wpsabi"

// How the sums are laid out. A row is cut into blocks of a dozen or so
// vectors, each vector N neighbouring neurons; a block keeps one register
// per vector and walks the column below the row and then the row, so every
// lane runs its own chain of additions in the order of the plain loop, and
// the chains side by side keep the adders busy. When the columns are
// not a multiple of N the last vector of the last block ends at the last
// column and overlaps the one before it: the neurons it shares are summed
// twice, from the same start, to the same doubles.
//
// The column above the row is the same running sum for every row below it:
// sums[row] holds it when the row begins (sums[row + 1] is formed from it
// first), and the block starts its chains from there.

namespace {

using lanes::Lanes;
using lanes::Load;
using lanes::Splat;
using lanes::Store;

// Adding -0.0 leaves every double as it is, +0.0 and -0.0 included; a lane
// that must skip a term adds -0.0 in its place.
constexpr double kNeutral = -0.0;

struct Block {
    const double *opt;
    double *sums;
    int rows, cols, row;
    int first;   // column of the first vector's first lane
    int last;    // column of the last vector's first lane
};

// Adds row partner k to the last vector, whose first lane is column
// b.last, known only at run time: lane k - b.last, when it is one of the
// vector's, adds -0.0. The test is the same in every row, so it is well
// predicted.
template <int N, typename V>
[[gnu::always_inline]] inline void AddToLast(V &acc, V s, const Block &b, int k)
{
    const int lane = k - b.last;
    if (unsigned(lane) < unsigned(N)) {
        V masked = s;
        masked[lane] = kNeutral;
        acc += masked;
    } else {
        acc += s;
    }
}

// Row partner first + K, for a constant K inside the first B - 1 vectors:
// its own lane there is picked at compile time.
template <int N, int B, int K, typename V>
[[gnu::always_inline]] inline void MaskedStep(V *acc, const double *own, const Block &b)
{
    const V s = Splat<V>(own[b.first + K]);
    V masked = s;
    masked[K % N] = kNeutral;
#pragma GCC unroll 16
    for (int v = 0; v < B - 1; ++v)
        acc[v] += v == K / N ? masked : s;
    AddToLast<N>(acc[B - 1], s, b, b.first + K);
}

template <int N, int B, typename V, int... K>
[[gnu::always_inline]] inline void MaskedSteps([[maybe_unused]] V *acc, [[maybe_unused]] const double *own,
                                               [[maybe_unused]] const Block &b, std::integer_sequence<int, K...>)
{
    (MaskedStep<N, B, K>(acc, own, b), ...);
}

template <int N, int B>
[[gnu::always_inline]] inline void SumBlock(const Block &b)
{
    using V = typename Lanes<N>::Vector;
    const std::size_t stride = std::size_t(b.cols);
    double *out = b.sums + std::size_t(b.row) * stride;
    auto offset = [&](int v) { return v == B - 1 ? b.last : b.first + v * N; };

    V acc[B];
#pragma GCC unroll 16
    for (int v = 0; v < B; ++v)
        acc[v] = Load<V>(out + offset(v));

    // The column below the row, top to bottom.
    for (int k = b.row + 1; k < b.rows; ++k) {
        const double *p = b.opt + std::size_t(k) * stride;
#pragma GCC unroll 16
        for (int v = 0; v < B; ++v)
            acc[v] += Load<V>(p + offset(v));
    }

    // The row, left to right.
    const double *own = b.opt + std::size_t(b.row) * stride;
    for (int k = 0; k < b.first; ++k) {
        const V s = Splat<V>(own[k]);
#pragma GCC unroll 16
        for (int v = 0; v < B; ++v)
            acc[v] += s;
    }
    MaskedSteps<N, B>(acc, own, b, std::make_integer_sequence<int, (B - 1) * N>());
    for (int k = b.first + (B - 1) * N; k < b.cols; ++k) {
        const V s = Splat<V>(own[k]);
#pragma GCC unroll 16
        for (int v = 0; v < B - 1; ++v)
            acc[v] += s;
        AddToLast<N>(acc[B - 1], s, b, k);
    }

#pragma GCC unroll 16
    for (int v = 0; v < B; ++v)
        Store(out + offset(v), acc[v]);
}

using BlockFunction = void (*)(const Block &);

// Instantiates SumBlock<N, B> for B = 1 .. Most inside a function compiled
// for the path's instruction set.
#define NN_BLOCK_TABLE(Name, N, Most, Target)                                                       \
    template <int B>                                                                                \
    Target void Name##Block(const Block &b)                                                         \
    {                                                                                               \
        SumBlock<N, B>(b);                                                                          \
    }                                                                                               \
    template <int... B>                                                                             \
    constexpr std::array<BlockFunction, sizeof...(B) + 1> Name##Table(std::integer_sequence<int, B...>) \
    {                                                                                               \
        return {nullptr, &Name##Block<B + 1>...};                                                   \
    }                                                                                               \
    constexpr auto k##Name##Blocks = Name##Table(std::make_integer_sequence<int, Most>());

// Two lanes with no target: SSE2 on x86-64, NEON on arm64, plain code
// elsewhere.
NN_BLOCK_TABLE(Sse2, 2, 13, )
#if defined(__x86_64__)
NN_BLOCK_TABLE(Avx2, 4, 11, __attribute__((target("avx2"))))
NN_BLOCK_TABLE(Avx512, 8, 13, __attribute__((target("avx512f"))))
#endif

#undef NN_BLOCK_TABLE

struct Width {
    int lanes;
    const BlockFunction *blocks;   // blocks[B] sums a block of B vectors
    int most;                      // the largest B
};

// Rows firstRow .. endRow - 1 only; sums outside them are not touched. A
// range that starts lower down first forms the column's running sum above
// it, top to bottom from +0.0: the same chain the rows above would form.
void SumPlane(const double *opt, int rows, int cols, double *sums, Width width, int firstRow, int endRow)
{
    const int n = width.lanes;
    const int full = cols / n;
    const int vectors = full + (cols % n != 0);
    const int blocks = (vectors + width.most - 1) / width.most;

    if (firstRow >= endRow)
        return;
    double *start = sums + std::size_t(firstRow) * cols;
    for (int j = 0; j < cols; ++j)
        start[j] = 0.0;
    for (int k = 0; k < firstRow; ++k) {
        const double *own = opt + std::size_t(k) * cols;
        for (int j = 0; j < cols; ++j)
            start[j] = start[j] + own[j];
    }
    for (int row = firstRow; row < endRow; ++row) {
        if (row + 1 < endRow) {
            const double *above = sums + std::size_t(row) * cols;
            const double *own = opt + std::size_t(row) * cols;
            double *below = sums + std::size_t(row + 1) * cols;
            for (int j = 0; j < cols; ++j)
                below[j] = above[j] + own[j];
        }
        // Vectors spread evenly over the blocks; the last vector of the last
        // block is the one that may overlap.
        int vector = 0;
        for (int block = 0; block < blocks; ++block) {
            const int count = (vectors - vector) / (blocks - block);
            Block b{opt, sums, rows, cols, row, vector * n, 0};
            const int lastVector = vector + count - 1;
            b.last = lastVector < full ? lastVector * n : cols - n;
            width.blocks[count](b);
            vector += count;
        }
    }
}

Width WidthFor([[maybe_unused]] SimdPath path, [[maybe_unused]] int cols)
{
#if defined(__x86_64__)
    if (path == SimdPath::Avx512 && cols >= 8)
        return {8, kAvx512Blocks.data(), 13};
    if ((path == SimdPath::Avx2 || path == SimdPath::Avx512) && cols >= 4)
        return {4, kAvx2Blocks.data(), 11};
#endif
    return {2, kSse2Blocks.data(), 13};   // two columns at least, so two lanes always fit
}

} // namespace

void CrossSums(const double *opt, int rows, int cols, double *sums)
{
    SumPlane(opt, rows, cols, sums, WidthFor(ActiveSimdPath(), cols), 0, rows);
}

void CrossSumRows(const double *opt, int rows, int cols, double *sums, int firstRow, int endRow)
{
    SumPlane(opt, rows, cols, sums, WidthFor(ActiveSimdPath(), cols), firstRow, endRow);
}

// ------------------------------------------------------ networks side by side

namespace {

// One vector of N networks per neuron: the planes of N networks turned so
// that neuron n of every one lies in vector n, their sums formed there in
// the plain loop's order (the column above the row as a running sum kept
// from row to row, as above), and turned back. Lanes past the last network
// hold +0.0, which raises no flag. A row's sums go in blocks of up to
// kColumnBlock neighbouring neurons, each a chain of its own in a register:
// the column below, then the row's partners left to right, the neuron's
// own spot skipped.
constexpr int kColumnBlock = 8;

template <int N, int B>
[[gnu::always_inline]] inline void SumRowBlock(const double *turned, double *out, const double *above, int rows,
                                               int cols, int i, int j0)
{
    using V = typename Lanes<N>::Vector;
    const std::size_t width = std::size_t(cols);
    V acc[B];
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b)
        acc[b] = Load<V>(above + std::size_t(j0 + b) * N);
    for (int k = i + 1; k < rows; ++k) {
        const double *partner = turned + (std::size_t(k) * width + std::size_t(j0)) * N;
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b)
            acc[b] += Load<V>(partner + std::size_t(b) * N);
    }
    const double *own = turned + std::size_t(i) * width * N;
    for (int l = 0; l < j0; ++l) {
        const V s = Load<V>(own + std::size_t(l) * N);
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b)
            acc[b] += s;
    }
#pragma GCC unroll 8
    for (int t = 0; t < B; ++t) {
        const V s = Load<V>(own + std::size_t(j0 + t) * N);
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b)
            if (b != t)
                acc[b] += s;
    }
    for (int l = j0 + B; l < cols; ++l) {
        const V s = Load<V>(own + std::size_t(l) * N);
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b)
            acc[b] += s;
    }
    double *row = out + (std::size_t(i) * width + std::size_t(j0)) * N;
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b)
        Store(row + std::size_t(b) * N, acc[b]);
}

template <int N, int... B>
[[gnu::always_inline]] inline void SumRowBlocks(const double *turned, double *out, const double *above, int rows,
                                                int cols, int i, std::integer_sequence<int, B...>)
{
    int j0 = 0;
    for (; j0 + kColumnBlock <= cols; j0 += kColumnBlock)
        SumRowBlock<N, kColumnBlock>(turned, out, above, rows, cols, i, j0);
    const int rest = cols - j0;
    // The last columns, fewer than a block.
    ((rest == B + 1 ? SumRowBlock<N, B + 1>(turned, out, above, rows, cols, i, j0) : void()), ...);
}

// An N x N block turned over: v[r][g] becomes v[g][r]. Each stage swaps one
// bit of the row with the same bit of the lane, two vectors at a time; it
// only moves doubles.
constexpr int TurnedLow(int g, int d, int n) { return (g & d) == 0 ? g : n + g - d; }
constexpr int TurnedHigh(int g, int d, int n) { return (g & d) == 0 ? g + d : n + g; }

template <int N, int D, int... G>
[[gnu::always_inline]] inline void TurnStage(typename Lanes<N>::Vector *v, std::integer_sequence<int, G...>)
{
    for (int r = 0; r < N; ++r) {
        if (r & D)
            continue;
        const auto x = v[r], y = v[r + D];
        v[r] = __builtin_shufflevector(x, y, TurnedLow(G, D, N)...);
        v[r + D] = __builtin_shufflevector(x, y, TurnedHigh(G, D, N)...);
    }
}

template <int N>
[[gnu::always_inline]] inline void TurnBlock(typename Lanes<N>::Vector *v)
{
    TurnStage<N, 1>(v, std::make_integer_sequence<int, N>());
    if constexpr (N >= 4)
        TurnStage<N, 2>(v, std::make_integer_sequence<int, N>());
    if constexpr (N >= 8)
        TurnStage<N, 4>(v, std::make_integer_sequence<int, N>());
    static_assert(N == 2 || N == 4 || N == 8);
}

template <int N>
[[gnu::always_inline]] inline void SumNetworks(const double *opt, int rows, int cols, std::size_t networks,
                                               double *sums)
{
    using V = typename Lanes<N>::Vector;
    const std::size_t neurons = std::size_t(rows) * std::size_t(cols);
    const std::size_t width = std::size_t(cols);
    thread_local std::vector<double> scratch;
    scratch.resize((2 * neurons + width) * N);
    double *turned = scratch.data();
    double *out = turned + neurons * N;
    double *above = out + neurons * N;
    for (std::size_t base = 0; base < networks; base += N) {
        const std::size_t count = networks - base < std::size_t(N) ? networks - base : std::size_t(N);
        // N neurons of the N networks at a time, one block turned over; the
        // lanes of a last group without a network hold +0.0.
        const double *planes = opt + base * neurons;
        std::size_t n = 0;
        for (; n + N <= neurons; n += N) {
            V block[N];
#pragma GCC unroll 8
            for (int g = 0; g < N; ++g)
                block[g] = std::size_t(g) < count ? Load<V>(planes + std::size_t(g) * neurons + n) : V{};
            TurnBlock<N>(block);
#pragma GCC unroll 8
            for (int r = 0; r < N; ++r)
                Store(turned + (n + std::size_t(r)) * N, block[r]);
        }
        for (; n < neurons; ++n)
#pragma GCC unroll 8
            for (std::size_t g = 0; g < std::size_t(N); ++g)
                turned[n * N + g] = g < count ? planes[g * neurons + n] : 0.0;
        for (std::size_t j = 0; j < width; ++j)
            Store(above + j * N, V{});
        for (int i = 0; i < rows; ++i) {
            SumRowBlocks<N>(turned, out, above, rows, cols, i, std::make_integer_sequence<int, kColumnBlock - 1>());
            const double *own = turned + std::size_t(i) * width * N;
            for (std::size_t j = 0; j < width; ++j)
                Store(above + j * N, Load<V>(above + j * N) + Load<V>(own + j * N));
        }
        double *results = sums + base * neurons;
        for (n = 0; n + N <= neurons; n += N) {
            V block[N];
#pragma GCC unroll 8
            for (int r = 0; r < N; ++r)
                block[r] = Load<V>(out + (n + std::size_t(r)) * N);
            TurnBlock<N>(block);
#pragma GCC unroll 8
            for (int g = 0; g < N; ++g)
                if (std::size_t(g) < count)
                    Store(results + std::size_t(g) * neurons + n, block[g]);
        }
        for (std::size_t g = 0; g < count; ++g) {
            double *plane = sums + (base + g) * neurons;
            for (std::size_t m = n; m < neurons; ++m)
                plane[m] = out[m * N + g];
        }
    }
}

void SumNetworksSse2(const double *opt, int rows, int cols, std::size_t networks, double *sums)
{
    SumNetworks<2>(opt, rows, cols, networks, sums);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void SumNetworksAvx2(const double *opt, int rows, int cols, std::size_t networks,
                                                     double *sums)
{
    SumNetworks<4>(opt, rows, cols, networks, sums);
}

__attribute__((target("avx512f"))) void SumNetworksAvx512(const double *opt, int rows, int cols,
                                                          std::size_t networks, double *sums)
{
    SumNetworks<8>(opt, rows, cols, networks, sums);
}
#endif

} // namespace

void CrossSumsOfNetworks(const double *opt, int rows, int cols, std::size_t networks, double *sums)
{
#if defined(__x86_64__)
    const SimdPath path = ActiveSimdPath();
    if (path == SimdPath::Avx512)
        return SumNetworksAvx512(opt, rows, cols, networks, sums);
    if (path == SimdPath::Avx2)
        return SumNetworksAvx2(opt, rows, cols, networks, sums);
#endif
    SumNetworksSse2(opt, rows, cols, networks, sums);
}
