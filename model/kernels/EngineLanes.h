#pragma once

// The vectors of the cross sums' kernels (EngineCross.cpp and the chip's
// weighted sums, VariationStage.cpp): N doubles side by side, loaded,
// stored and set to one value. They are always inlined into a function
// compiled for one instruction set, so the ABI of vector arguments and
// results never comes into play.

#include <cstdint>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lanes {

template <int N>
struct Lanes {
    typedef double Vector __attribute__((vector_size(N * sizeof(double))));
    typedef float Factors __attribute__((vector_size(N * sizeof(float))));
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
    // Through the integer lanes: a scalar added to a vector is broadcast,
    // and x's bits pass unchanged (GCC 12 builds a lane-by-lane fill as one
    // masked broadcast per lane, a chain in every partner's step).
    typedef std::int64_t Bits __attribute__((vector_size(sizeof(V))));
    std::int64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const Bits lanes = Bits{} + bits;
    V v;
    std::memcpy(&v, &lanes, sizeof v);
    return v;
}

} // namespace lanes

#pragma GCC diagnostic pop
