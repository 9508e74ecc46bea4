#pragma once

// CorrectExp's double-double stage on a GCC vector of N doubles, for the
// SSE2 sigmoid's lanes that the short stage leaves undecided (N = 2 compiles
// to SSE2 on any x86-64). Lane by lane the same operations in the same order
// as the scalar fast path and the Highway kernels, so the same error bound
// holds (proof in CorrectExp.cpp).

#include "CorrectExp.h"

#include <cstdint>

namespace exp_vector {

template <int N>
struct Types {
    typedef double Vector __attribute__((vector_size(N * sizeof(double))));
    typedef std::int64_t Integers __attribute__((vector_size(N * sizeof(double))));
    typedef std::uint64_t Unsigned __attribute__((vector_size(N * sizeof(double))));
};

template <typename V, typename I>
[[gnu::always_inline]] inline V Leading26(V x)
{
    return (V) ((I) x & std::int64_t(exp_detail::kHalfMask));
}

template <typename V>
[[gnu::always_inline]] inline void TwoSum(V a, V b, V &s, V &err)
{
    s = a + b;
    const V bb = s - a;
    err = (a - (s - bb)) + (b - bb);
}

// e^x for every lane of x in [-708, 709]; *decided: all ones in the lanes
// whose rounding test passed.
template <int N>
[[gnu::always_inline]] inline typename Types<N>::Vector AccurateExp(typename Types<N>::Vector x,
                                                                const exp_detail::Constants &c,
                                                                typename Types<N>::Integers *decided)
{
    using namespace exp_detail;
    using V = typename Types<N>::Vector;
    using I = typename Types<N>::Integers;
    const V shifted = x * c.inverseStep + kRoundingShift;
    const V kd = shifted - kRoundingShift;
    const I k = (I) shifted - (I) (V{} + kRoundingShift);
    const I j = k & (kTableSize - 1);
    using U = typename Types<N>::Unsigned;
    const U biased = (U) (k + (std::int64_t(1023) << kTableBits));   // m >= -1022 here: positive
    const V scale = (V) ((biased >> kTableBits) << 52);

    const V r1 = x - kd * c.step1;
    V rh, rlo;
    TwoSum<V>(r1, -(kd * c.step2), rh, rlo);
    const V rl = rlo - kd * c.step3;

    const V a = Leading26<V, I>(rh);
    const V b = rh - a;
    const V square = a * a * 0.5;
    const V squareRest = b * (a + b * 0.5) + rh * rl;
    const V q = rh * rh * rh * (1.0 / 6 + rh * (1.0 / 24 + rh * (1.0 / 120 + rh * (1.0 / 720))));
    V u, ulo;
    TwoSum<V>(rh, square, u, ulo);
    const V v = ulo + (rl + (squareRest + q));

    V th, tl;
    for (int l = 0; l < N; ++l) {
        th[l] = c.high[j[l]];
        tl[l] = c.low[j[l]];
    }
    const V th1 = Leading26<V, I>(th);
    const V th2 = th - th1;
    const V u1 = Leading26<V, I>(u);
    const V rest = (u - u1) + v;
    V s, slo;
    TwoSum<V>(th, th1 * u1, s, slo);
    const V small = tl + (th2 * u1 + (th * rest + tl * u));
    const V lo0 = slo + small;
    const V hi = s + lo0;
    const V lo = lo0 - (hi - s);

    const V e = hi * kRelativeBound;
    const V down = hi + (lo - e);
    const V up = hi + (lo + e);
    *decided = down == up;
    return down * scale;
}

} // namespace exp_vector
