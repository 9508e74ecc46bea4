#include "WeightedSums.h"

#include "EngineLanes.h"
#include "EngineSimd.h"

// The vector helpers below are always inlined into a function compiled for
// one instruction set, so the ABI of vector arguments never comes into play.
#pragma GCC diagnostic ignored "-Wpsabi"

#if defined(__x86_64__) && !defined(__clang__)
#include <immintrin.h>   // declares the builtin of LoadFactors
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace {

constexpr std::uint32_t kPackedBase = 0x3F000000u;   // the bits of 0.5f

} // namespace

bool Packable(const float *factors, std::size_t count)
{
    for (std::size_t n = 0; n < count; ++n)
        if (!(factors[n] >= 0.5f && factors[n] < 2.0f))
            return false;
    return true;
}

void PackFactors(const float *factors, std::size_t count, unsigned char *packed)
{
    for (std::size_t n = 0; n < count; ++n) {
        std::uint32_t bits;
        std::memcpy(&bits, &factors[n], sizeof bits);
        bits -= kPackedBase;
        packed[3 * n] = static_cast<unsigned char>(bits);
        packed[3 * n + 1] = static_cast<unsigned char>(bits >> 8);
        packed[3 * n + 2] = static_cast<unsigned char>(bits >> 16);
    }
}

// The kernels that read packed factors are the AVX-512 path's, with its
// byte permutations.
bool PackedFactorsSupported()
{
    return SimdExtensionSupported(SimdPath::Avx512, SimdExtension::Avx512Bytes);
}

namespace {

// The cross sums with a factor on every spot, one row of detectors at a
// time: each detector's sum starts at +0.0, takes its column partners top
// to bottom, then its row partners left to right, each spot's power rounded
// as a product before it is added. Across the row the detectors are
// independent, so the inner loops run in vectors.
void WeightedSums(const double *opt, int rows, int cols, const float *columnWeights, const float *rowWeights,
                  double *sums, int firstRow, int endRow)
{
    for (int i = firstRow; i < endRow; ++i) {
        double *sum = sums + std::size_t(i) * cols;
        for (int j = 0; j < cols; ++j)
            sum[j] = 0.0;
        for (int k = 0; k < rows; ++k) {
            if (k == i)
                continue;
            const double *power = opt + std::size_t(k) * cols;
            const float *weight = columnWeights + (std::size_t(i) * rows + k) * cols;
            for (int j = 0; j < cols; ++j)
                sum[j] = sum[j] + power[j] * double(weight[j]);
        }
        const double *power = opt + std::size_t(i) * cols;
        for (int k = 0; k < cols; ++k) {
            const double spot = power[k];
            const float *weight = rowWeights + (std::size_t(i) * cols + k) * cols;
            for (int j = 0; j < k; ++j)
                sum[j] = sum[j] + spot * double(weight[j]);
            for (int j = k + 1; j < cols; ++j)
                sum[j] = sum[j] + spot * double(weight[j]);
        }
    }
}

using lanes::Lanes;
using lanes::Load;
using lanes::Splat;
using lanes::Store;

// The same sums with the row cut into blocks of up to a dozen or so vectors
// of N neighbouring detectors, each vector's sums kept in a register while
// the block walks all its partners; at 100 columns on AVX-512 a block is
// the whole row, so the factors are read in the order they are stored.
// Each factor is a float, converted exactly to a double in its register.
// When the columns are not a multiple of N the last vector ends at the
// last column and overlaps the one before it: the detectors they share get
// the same additions from the same start, so the same doubles. A detector's
// own spot is no term of its sum: in its lane the product (of a power and
// the unused factor 1.0, exact and flagless) is replaced by -0.0, which
// leaves the sum as it is; the lane is picked by a mask in a register, as a
// lane written through memory would stall the loads that follow.

// N floats as N doubles, each exactly.
template <int N>
[[gnu::always_inline]] inline typename Lanes<N>::Vector LoadFactors(const float *p)
{
    typename Lanes<N>::Factors f;
    std::memcpy(&f, p, sizeof f);
#if defined(__x86_64__) && !defined(__clang__)
    // GCC converts a whole vector of 8 in halves; this is one instruction.
    if constexpr (N == 8)
        return __builtin_ia32_cvtps2pd512_mask(f, typename Lanes<N>::Vector{}, 0xff, 4);
#endif
    return __builtin_convertvector(f, typename Lanes<N>::Vector);
}

#if defined(__x86_64__)
typedef unsigned char PackedBytes32 __attribute__((vector_size(32)));
typedef unsigned char PackedBytes64 __attribute__((vector_size(64)));
typedef std::uint64_t PackedWords8 __attribute__((vector_size(64)));

// 8 packed factors (three bytes each, ChipModel) as 8 doubles, each
// exactly, in two instructions that cost here about what the conversion of
// 8 floats does, from a quarter fewer bytes. A factor's packed u
// (below 2^24) stands for the float of bits 0x3F000000 + u, whose double
// has the bits 0x3FE0000000000000 + (u << 29); u and the exponent's bits do
// not overlap, so these are the bits of u | 0x1FF000000 rotated left by 29.
// One byte permutation puts the three bytes of u and the two constant bytes
// into each word.
[[gnu::always_inline]] inline Lanes<8>::Vector LoadPackedFactors(const unsigned char *p)
{
    PackedBytes32 packed;
    std::memcpy(&packed, p, sizeof packed);   // 24 bytes used
    const PackedBytes32 constants = {0xFF, 0x01, 0x00};
    const PackedBytes64 bytes = __builtin_shufflevector(
        packed, constants, 0, 1, 2, 32, 33, 34, 34, 34, 3, 4, 5, 32, 33, 34, 34, 34, 6, 7, 8, 32, 33, 34, 34, 34, 9, 10,
        11, 32, 33, 34, 34, 34, 12, 13, 14, 32, 33, 34, 34, 34, 15, 16, 17, 32, 33, 34, 34, 34, 18, 19, 20, 32, 33, 34,
        34, 34, 21, 22, 23, 32, 33, 34, 34, 34);
    PackedWords8 words;
    std::memcpy(&words, &bytes, sizeof words);
    words = (words << 29) | (words >> 35);
    Lanes<8>::Vector doubles;
    std::memcpy(&doubles, &words, sizeof doubles);
    return doubles;
}
#endif

// One row of detectors: its factors for its column partners (rows x cols)
// and for its row partners (cols x cols), as floats or packed.
struct WeightedRow {
    const double *opt;
    const float *columnWeights, *rowWeights;
    const unsigned char *packedColumnWeights, *packedRowWeights;
    double *sums;
    int rows, cols, row;
};

// The factor vector at index, from the floats or the packed bytes.
template <int N, bool Packed>
[[gnu::always_inline]] inline typename Lanes<N>::Vector RowFactors(const float *weights,
                                                                           const unsigned char *packed,
                                                                           std::size_t index)
{
#if defined(__x86_64__)
    if constexpr (Packed) {
        static_assert(N == 8);
        return LoadPackedFactors(packed + 3 * index);
    }
#endif
    (void)packed;
    return LoadFactors<N>(weights + index);
}

// Where vector v of a block of B vectors starts: side by side from first,
// the last at last.
template <int N, int B>
[[gnu::always_inline]] inline int VectorOffset(int first, int last, int v)
{
    return v == B - 1 ? last : first + v * N;
}

// The column partners kBegin .. kEnd - 1 of one row's block, or of two rows'
// blocks at once, which then share each load of a partner row's powers; the
// rows n with bit n of Use set take them.
template <int N, int B, bool Packed, int R, unsigned Use = (1u << R) - 1>
[[gnu::always_inline]] inline void ColumnPartners(const WeightedRow *const (&r)[R], int first, int last,
                                                  typename Lanes<N>::Vector (&acc)[R][B], int kBegin, int kEnd)
{
    using V = typename Lanes<N>::Vector;
    const std::size_t stride = std::size_t(r[0]->cols);
    auto offset = [&](int v) { return VectorOffset<N, B>(first, last, v); };
    for (int k = kBegin; k < kEnd; ++k) {
        const double *power = r[0]->opt + std::size_t(k) * stride;
        const std::size_t weight = std::size_t(k) * stride;
#pragma GCC unroll 16
        for (int v = 0; v < B; ++v) {
            const V powers = Load<V>(power + offset(v));
#pragma GCC unroll 2
            for (int n = 0; n < R; ++n)
                if (Use >> n & 1u)
                    acc[n][v] += powers
                             * RowFactors<N, Packed>(r[n]->columnWeights, r[n]->packedColumnWeights,
                                                     weight + offset(v));
        }
    }
}

// The row partners of one row's block, then its sums stored.
template <int N, int B, bool Packed>
[[gnu::always_inline]] inline void RowPartnersAndStore(const WeightedRow &r, int first, int last,
                                                       typename Lanes<N>::Vector (&acc)[B])
{
    using V = typename Lanes<N>::Vector;
    using M = typename Lanes<N>::Mask;
    const std::size_t stride = std::size_t(r.cols);
    auto offset = [&](int v) { return VectorOffset<N, B>(first, last, v); };
    M lanes;
    for (int l = 0; l < N; ++l)
        lanes[l] = l;
    const M minusZero = M{} + std::numeric_limits<std::int64_t>::min();   // the bits of -0.0
    const double *own = r.opt + std::size_t(r.row) * stride;
    for (int k = 0; k < r.cols; ++k) {
        const V spot = Splat<V>(own[k]);
        const std::size_t weight = std::size_t(k) * stride;
#pragma GCC unroll 16
        for (int v = 0; v < B; ++v) {
            V product = spot * RowFactors<N, Packed>(r.rowWeights, r.packedRowWeights, weight + offset(v));
            const int lane = k - offset(v);
            if (unsigned(lane) < unsigned(N)) {
                const M mine = lanes == lane;
                M bits;
                std::memcpy(&bits, &product, sizeof bits);
                bits = (bits & ~mine) | (minusZero & mine);
                std::memcpy(&product, &bits, sizeof bits);
            }
            acc[v] += product;
        }
    }

    double *out = r.sums + std::size_t(r.row) * stride;
#pragma GCC unroll 16
    for (int v = 0; v < B; ++v)
        Store(out + offset(v), acc[v]);
}

template <int N, int B, bool Packed>
[[gnu::always_inline]] inline void WeightedBlock(const WeightedRow &r, int first, int last)
{
    using V = typename Lanes<N>::Vector;
    V acc[1][B];
#pragma GCC unroll 16
    for (int v = 0; v < B; ++v)
        acc[0][v] = V{};   // +0.0
    const WeightedRow *const rows[1] = {&r};
    ColumnPartners<N, B, Packed, 1>(rows, first, last, acc, 0, r.row);
    ColumnPartners<N, B, Packed, 1>(rows, first, last, acc, r.row + 1, r.rows);
    RowPartnersAndStore<N, B, Packed>(r, first, last, acc[0]);
}

// Rows a.row and a.row + 1 (b): the partner rows other than these two add to
// both rows' sums at once, each row's partners still in their order. The
// second row's sums wait in its output while the first row takes its row
// partners.
template <int N, int B, bool Packed>
[[gnu::always_inline]] inline void WeightedPairBlock(const WeightedRow &a, const WeightedRow &b, int first, int last)
{
    using V = typename Lanes<N>::Vector;
    V acc[2][B];
#pragma GCC unroll 16
    for (int v = 0; v < B; ++v)
        acc[0][v] = acc[1][v] = V{};   // +0.0
    const WeightedRow *const both[2] = {&a, &b};
    ColumnPartners<N, B, Packed, 2>(both, first, last, acc, 0, a.row);
    ColumnPartners<N, B, Packed, 2, 2u>(both, first, last, acc, a.row, a.row + 1);   // b's alone
    ColumnPartners<N, B, Packed, 2, 1u>(both, first, last, acc, b.row, b.row + 1);   // a's alone
    ColumnPartners<N, B, Packed, 2>(both, first, last, acc, b.row + 1, a.rows);
    auto offset = [&](int v) { return VectorOffset<N, B>(first, last, v); };
    double *waiting = b.sums + std::size_t(b.row) * std::size_t(b.cols);
#pragma GCC unroll 16
    for (int v = 0; v < B; ++v)
        Store(waiting + offset(v), acc[1][v]);
    RowPartnersAndStore<N, B, Packed>(a, first, last, acc[0]);
#pragma GCC unroll 16
    for (int v = 0; v < B; ++v)
        acc[1][v] = Load<V>(waiting + offset(v));
    RowPartnersAndStore<N, B, Packed>(b, first, last, acc[1]);
}

using WeightedBlockFunction = void (*)(const WeightedRow &, int, int);
using WeightedPairFunction = void (*)(const WeightedRow &, const WeightedRow &, int, int);

#define NN_WEIGHTED_TABLE(Name, N, Most, Packed, Target)                                                    \
    template <int B>                                                                                        \
    Target void Name##WeightedBlock(const WeightedRow &r, int first, int last)                               \
    {                                                                                                       \
        WeightedBlock<N, B, Packed>(r, first, last);                                                        \
    }                                                                                                       \
    template <int... B>                                                                                     \
    constexpr std::array<WeightedBlockFunction, sizeof...(B) + 1> Name##WeightedTable(std::integer_sequence<int, B...>) \
    {                                                                                                       \
        return {nullptr, &Name##WeightedBlock<B + 1>...};                                                   \
    }                                                                                                       \
    constexpr auto k##Name##WeightedBlocks = Name##WeightedTable(std::make_integer_sequence<int, Most>());

// The same for two rows at once, where the registers hold both rows' sums
// (AVX-512's 32).
#define NN_WEIGHTED_PAIR_TABLE(Name, N, Most, Packed, Target)                                               \
    template <int B>                                                                                        \
    Target void Name##WeightedPairBlock(const WeightedRow &a, const WeightedRow &b, int first, int last)     \
    {                                                                                                       \
        WeightedPairBlock<N, B, Packed>(a, b, first, last);                                                 \
    }                                                                                                       \
    template <int... B>                                                                                     \
    constexpr std::array<WeightedPairFunction, sizeof...(B) + 1> Name##WeightedPairTable(                   \
        std::integer_sequence<int, B...>)                                                                   \
    {                                                                                                       \
        return {nullptr, &Name##WeightedPairBlock<B + 1>...};                                               \
    }                                                                                                       \
    constexpr auto k##Name##WeightedPairs = Name##WeightedPairTable(std::make_integer_sequence<int, Most>());

// Two lanes with no target: SSE2 on x86-64, NEON on arm64, plain code
// elsewhere.
NN_WEIGHTED_TABLE(Sse2, 2, 13, false, )
#if defined(__x86_64__)
NN_WEIGHTED_TABLE(Avx2, 4, 11, false, __attribute__((target("avx2"))))
NN_WEIGHTED_TABLE(Avx512, 8, 13, false, __attribute__((target("avx512f"))))
NN_WEIGHTED_TABLE(Avx512Packed, 8, 13, true, __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))))
NN_WEIGHTED_PAIR_TABLE(Avx512, 8, 13, false, __attribute__((target("avx512f"))))
NN_WEIGHTED_PAIR_TABLE(Avx512Packed, 8, 13, true, __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))))
#endif

#undef NN_WEIGHTED_TABLE
#undef NN_WEIGHTED_PAIR_TABLE

// The rows of detectors firstRow .. endRow - 1; each row's sums are the
// same whoever sums the others.
} // namespace

void WeightedCrossSumRows(const double *opt, int rows, int cols, const WeightedFactors &factors, double *sums,
                          int firstRow, int endRow)
{
    const float *columnWeights = factors.columnWeights, *rowWeights = factors.rowWeights;
    int lanes = 2, most = 13;
    const WeightedBlockFunction *blocks = kSse2WeightedBlocks.data(), *packedBlocks = nullptr;
    const WeightedPairFunction *pairs = nullptr, *packedPairs = nullptr;
#if defined(__x86_64__)
    const SimdPath path = ActiveSimdPath();
    if (path == SimdPath::Avx512 && cols >= 8) {
        lanes = 8;
        blocks = kAvx512WeightedBlocks.data();
        pairs = kAvx512WeightedPairs.data();
        if (SimdExtensionSupported(path, SimdExtension::Avx512Bytes)) {
            packedBlocks = kAvx512PackedWeightedBlocks.data();
            packedPairs = kAvx512PackedWeightedPairs.data();
        }
    } else if ((path == SimdPath::Avx2 || path == SimdPath::Avx512) && cols >= 4) {
        lanes = 4;
        most = 11;
        blocks = kAvx2WeightedBlocks.data();
    }
#endif
    if (cols < lanes) {   // a single column: no vector fits
        WeightedSums(opt, rows, cols, columnWeights, rowWeights, sums, firstRow, endRow);
        return;
    }
    const int full = cols / lanes;
    const int vectors = full + (cols % lanes != 0);
    const int blockCount = (vectors + most - 1) / most;
    const std::size_t columnFactors = std::size_t(rows) * cols, rowFactors = std::size_t(cols) * cols;
    auto packedRow = [&](int row) { return factors.packedRows && packedBlocks && factors.packedRows[row]; };
    auto rowOf = [&](int row, bool packed) {
        const unsigned char *bytes
            = packed ? factors.packedWeights + 3 * std::size_t(row) * (columnFactors + rowFactors) : nullptr;
        return WeightedRow{opt,
                           columnWeights + std::size_t(row) * columnFactors,
                           rowWeights + std::size_t(row) * rowFactors,
                           bytes,
                           packed ? bytes + 3 * columnFactors : nullptr,
                           sums,
                           rows,
                           cols,
                           row};
    };
    // Vectors spread evenly over the blocks; the last vector of the last
    // block is the one that may overlap.
    auto eachBlock = [&](auto &&run) {
        int vector = 0;
        for (int block = 0; block < blockCount; ++block) {
            const int count = (vectors - vector) / (blockCount - block);
            const int lastVector = vector + count - 1;
            run(count, vector * lanes, lastVector < full ? lastVector * lanes : cols - lanes);
            vector += count;
        }
    };
    int row = firstRow;
    // Two rows at a time where the path has the registers: packed where
    // both are, floats otherwise.
    for (; pairs && row + 1 < endRow; row += 2) {
        const bool packed = packedRow(row) && packedRow(row + 1);
        const WeightedRow a = rowOf(row, packed), b = rowOf(row + 1, packed);
        const WeightedPairFunction *rowPairs = packed ? packedPairs : pairs;
        eachBlock([&](int count, int first, int last) { rowPairs[count](a, b, first, last); });
    }
    for (; row < endRow; ++row) {
        const bool packed = packedRow(row);
        const WeightedRow r = rowOf(row, packed);
        const WeightedBlockFunction *rowBlocks = packed ? packedBlocks : blocks;
        eachBlock([&](int count, int first, int last) { rowBlocks[count](r, first, last); });
    }
}

