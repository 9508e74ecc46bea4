// The sigmoid pass with the exp of every neuron in vectors, compiled once for
// each of Highway's targets (SSE4, AVX2, AVX-512 on x86-64; NEON and SVE on
// arm64; a portable one elsewhere).
//
// The vector exp is CorrectExp's fast path lane by lane: the same reduction,
// polynomial, reconstruction and rounding test, with the same error bound,
// so a lane whose test passes holds the correctly rounded e^x. Targets with a
// fused multiply-add (AVX2, AVX-512, NEON, SVE) take the two exact products
// (rh^2, th * u) from one fused multiply-subtract each instead of 26-bit
// splits: exact too, and the roundings left (th * v below 2^-86) keep the
// bound. Which lanes reach the slow path may differ between targets; the
// results cannot. Lanes the test
// cannot decide, and arguments outside [-708, 709], go to CorrectExp one at a
// time; on random arguments about one in ten million does.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "EngineSigmoid.cpp"
#include <hwy/foreach_target.h>   // IWYU pragma: keep

#include <hwy/highway.h>

#include "CorrectExp.h"
#include "EngineSigmoid.h"

#include <algorithm>
#include <cfenv>
#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace nn_sigmoid {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using namespace exp_detail;

constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);

template <class D, class V = hn::Vec<D>>
HWY_INLINE V Leading26(D d, V x)
{
    const hn::RebindToUnsigned<D> du;
    return hn::BitCast(d, hn::And(hn::BitCast(du, x), hn::Set(du, kHalfMask)));
}

template <class D, class V = hn::Vec<D>>
HWY_INLINE void TwoSum(V a, V b, V &s, V &err)
{
    s = hn::Add(a, b);
    const V bb = hn::Sub(s, a);
    err = hn::Add(hn::Sub(a, hn::Sub(s, bb)), hn::Sub(b, bb));
}

// The index part of the reduction onto a table of 2^(j / 2^bits), j = 0 ..
// 2^bits - 1: kd, the nearest integer k to x * inverseStep (2^bits/ln2), as a
// double; j = k mod 2^bits; scale = 2^m, m = floor(k / 2^bits) >= -1022 for
// x in [-708, 709], so that the biased exponent is positive. (Out parameters:
// scalable vectors cannot be members of a struct.)
template <int kBits, class D, class V = hn::Vec<D>>
HWY_INLINE void IndexOf(D d, V x, double inverseStep, V &kd, V &scale, hn::Vec<hn::RebindToSigned<D>> &j)
{
    const hn::RebindToSigned<D> di;
    const hn::RebindToUnsigned<D> du;
    const V shift = hn::Set(d, kRoundingShift);
    const V shifted = hn::Add(hn::Mul(x, hn::Set(d, inverseStep)), shift);
    kd = hn::Sub(shifted, shift);
    const auto k = hn::Sub(hn::BitCast(di, shifted), hn::BitCast(di, shift));
    j = hn::And(k, hn::Set(di, (std::int64_t(1) << kBits) - 1));
    const auto biased = hn::BitCast(du, hn::Add(k, hn::Set(di, std::int64_t(1023) << kBits)));
    scale = hn::BitCast(d, hn::ShiftLeft<52>(hn::ShiftRight<kBits>(biased)));
}

static_assert(kTableSize == 1 << kTableBits);

// r = x - k ln2/512 as rh + rl, as CorrectExp reduces (the proof is there).
template <class D, class V = hn::Vec<D>>
HWY_INLINE void Remainder(D d, V x, V kd, const Constants &c, V &rh, V &rl)
{
    const V r1 = hn::Sub(x, hn::Mul(kd, hn::Set(d, c.step1)));
    V rlo;
    TwoSum<D>(r1, hn::Neg(hn::Mul(kd, hn::Set(d, c.step2))), rh, rlo);
    rl = hn::Sub(rlo, hn::Mul(kd, hn::Set(d, c.step3)));
}

// The rounding test of every stage: hi + lo within a relative `bound` of
// e^r T is rounded correctly where both ends of the bound round alike
// (decided); the result, times scale, is e^x there.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V Decided(D d, V hi, V lo, double bound, V scale, hn::Mask<D> &decided)
{
    const V e = hn::Mul(hi, hn::Set(d, bound));
    const V down = hn::Add(hi, hn::Sub(lo, e));
    const V up = hn::Add(hi, hn::Add(lo, e));
    decided = hn::Eq(down, up);
    return hn::Mul(down, scale);
}

// e^x for x in [-708, 709], lane by lane as CorrectExp's fast path does it
// (the proof of its bound is with CorrectExp). decided: the lanes whose
// rounding test passed; the others hold an approximation.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V AccurateExp(D d, V x, const Constants &c, hn::Mask<D> &decided)
{
    V kd, scale;
    hn::Vec<hn::RebindToSigned<D>> j;
    IndexOf<kTableBits>(d, x, c.inverseStep, kd, scale, j);

    V rh, rl;
    Remainder(d, x, kd, c, rh, rl);

    const V half = hn::Set(d, 0.5);
#if HWY_NATIVE_FMA
    // rh^2 exactly as a rounded product and its error, from one fused
    // multiply-subtract (explicit: contraction stays off).
    const V rr = hn::Mul(rh, rh);
    const V square = hn::Mul(rr, half);
    const V squareRest = hn::Add(hn::Mul(hn::MulSub(rh, rh, rr), half), hn::Mul(rh, rl));
#else
    const V a = Leading26(d, rh);
    const V b = hn::Sub(rh, a);
    const V square = hn::Mul(hn::Mul(a, a), half);
    const V squareRest = hn::Add(hn::Mul(b, hn::Add(a, hn::Mul(b, half))), hn::Mul(rh, rl));
#endif
    V q = hn::Add(hn::Set(d, 1.0 / 120), hn::Mul(rh, hn::Set(d, 1.0 / 720)));
    q = hn::Add(hn::Set(d, 1.0 / 24), hn::Mul(rh, q));
    q = hn::Add(hn::Set(d, 1.0 / 6), hn::Mul(rh, q));
    q = hn::Mul(hn::Mul(hn::Mul(rh, rh), rh), q);
    V u, ulo;
    TwoSum<D>(rh, square, u, ulo);
    const V v = hn::Add(ulo, hn::Add(rl, hn::Add(squareRest, q)));

    const V th = hn::GatherIndex(d, c.high, j);
    const V tl = hn::GatherIndex(d, c.low, j);
#if HWY_NATIVE_FMA
    // th * u exactly as a rounded product and its error.
    const V product = hn::Mul(th, u);
    V s, slo;
    TwoSum<D>(th, product, s, slo);
    const V small = hn::Add(tl, hn::Add(hn::MulSub(th, u, product), hn::Add(hn::Mul(th, v), hn::Mul(tl, u))));
#else
    const V th1 = Leading26(d, th);
    const V th2 = hn::Sub(th, th1);
    const V u1 = Leading26(d, u);
    const V rest = hn::Add(hn::Sub(u, u1), v);
    V s, slo;
    TwoSum<D>(th, hn::Mul(th1, u1), s, slo);
    const V small = hn::Add(tl, hn::Add(hn::Mul(th2, u1), hn::Add(hn::Mul(th, rest), hn::Mul(tl, u))));
#endif
    const V lo0 = hn::Add(slo, small);
    const V hi = hn::Add(s, lo0);               // FastTwoSum
    const V lo = hn::Sub(lo0, hn::Sub(hi, s));

    return Decided(d, hi, lo, kRelativeBound, scale, decided);
}

// The short first stage: the same reduction and table, in plain double
// arithmetic, relative error below kShortBound = 2^-59:
//   r = (x - k c1) - k c2' with c2' = ln2/512 - c1 rounded to 53 bits:
//     x - k c1 is exact (see CorrectExp), k c2' is below 2^-22 and rounded
//     once (2^-75), c2' is off by 2^-95 (times k: 2^-75), and the difference,
//     below 2^-10.5, is rounded once (2^-63): |r - true r| < 2^-62.9, which
//     moves T e^r (below 2) by less than 2^-61.9.
//   Q = r^2 (1/2 + r (1/6 + r (1/24 + r/120))) = e^r - 1 - r within the
//     series' rest (2^-72.7) and its roundings (|Q| < 2^-21.9, relative
//     5 2^-53): 2^-71.6, times th: 2^-70.6.
//   A = th r rounded (|A| < 2^-9.5: 2^-63); B = tl + (th Q + tl r), three
//   roundings of sums below 2^-20.9 (2^-74 each), tl Q dropped (2^-74.9);
//   L = A + B rounded (|L| < 2^-9: 2^-63); th + L by Fast2Sum, exactly.
// In all below 2^-61.9 + 2 2^-63 + 2^-70 < 2^-60.9 absolute, and relative as
// T e^r > 0.999: 3.7 times below 2^-59. About one lane in forty fails its
// rounding test; a vector with such a lane that matters takes the
// double-double stage.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V ShortExp(D d, V x, const Constants &c, hn::Mask<D> &decided)
{
    V kd, scale;
    hn::Vec<hn::RebindToSigned<D>> j;
    IndexOf<kTableBits>(d, x, c.inverseStep, kd, scale, j);

    const V r = hn::Sub(hn::Sub(x, hn::Mul(kd, hn::Set(d, c.step1))), hn::Mul(kd, hn::Set(d, c.step2Rounded)));
    V q = hn::Add(hn::Set(d, 1.0 / 24), hn::Mul(r, hn::Set(d, 1.0 / 120)));
    q = hn::Add(hn::Set(d, 1.0 / 6), hn::Mul(r, q));
    q = hn::Add(hn::Set(d, 0.5), hn::Mul(r, q));
    q = hn::Mul(hn::Mul(r, r), q);

    const V th = hn::GatherIndex(d, c.high, j);
    const V tl = hn::GatherIndex(d, c.low, j);
    const V l = hn::Add(hn::Mul(th, r), hn::Add(tl, hn::Add(hn::Mul(th, q), hn::Mul(tl, r))));
    const V hi = hn::Add(th, l);
    const V lo = hn::Sub(l, hn::Sub(hi, th));

    return Decided(d, hi, lo, kShortBound, scale, decided);
}

#if HWY_NATIVE_FMA
// With a fused multiply-add, a first stage that leaves about one lane in
// 60,000 undecided, so that the double-double stage is almost never taken.
// Relative error below kFusedBound = 2^-70:
//   r = rh + rl within 2^-104, |rh| < 2^-10.52, |rl| < 2^-54.3 (the
//     rounding of rh, 2^-64, and k c3 < 2^19.1 2^-73.5), exactly as
//     AccurateExp reduces (the proof is with CorrectExp).
//   H = 1/2 + rh (1/6 + rh (1/24 + rh (1/120 + rh/720))), fused steps: the
//     last rounding is below 2^-54 (H is within 2^-11.6 of 1/2) and the
//     earlier ones with the coefficients', times rh, below 2^-65: |H - H(rh)|
//     < 2^-53.99.
//   rr + rr' = rh^2 exactly (fused multiply-subtract), |rr| < 2^-21.04.
//   P = rr H rounded: |P| < 2^-22.04, so below 2^-21.04 * 2^-53.99 = 2^-75.03
//     from H and 2^-76 from the rounding.
//   z = P + (rl + ((rh + rr/2) rl + rr'/2)) rounded: 2^-76; the inner
//     terms are below 2^-54.2 and their roundings below 2^-107. z stands for
//     e^r - 1 - rh: what it leaves out is rr' (H - 1/2) (2^-88), the rest of
//     rl's terms (rl rh^3 / 6 and rl^2 / 2: 2^-88), the series beyond r^6
//     (2^-86) and rl's own error (2^-104). |z - (e^r - 1 - rh)| < 1.99 *
//     2^-75 < 2^-74, |z| < 2^-22.
//   T = th + tl within 2^-106; T e^r = th + th rh + th z + tl + tl rh + tl z.
//     th rh = A + A' exactly (fused multiply-subtract); th + A = s + s'
//     exactly by Fast2Sum (th >= 1 > |A|). The rest, s' + (A' + (tl + (th z
//     + tl rh))), in four roundings of sums below 2^-20: 2^-74 each; tl z is
//     dropped (2^-75); th z carries z's error times th < 2: 2^-73.
//     Fast2Sum(s, rest) gives hi + lo exactly.
// In all below 2^-73 + 4 * 2^-74 + 2^-75 < 2^-71.2 absolute, and relative as
// T e^r > 0.999: 2.2 times below 2^-70. The rounding test is the one of
// AccurateExp with 2^-70 in place of 2^-77.
constexpr double kFusedBound = 0x1p-70;

template <class D, class V = hn::Vec<D>>
HWY_INLINE V FusedExp(D d, V x, const Constants &c, hn::Mask<D> &decided)
{
    V kd, scale;
    hn::Vec<hn::RebindToSigned<D>> j;
    IndexOf<kTableBits>(d, x, c.inverseStep, kd, scale, j);

    V rh, rl;
    Remainder(d, x, kd, c, rh, rl);

    V h = hn::MulAdd(rh, hn::Set(d, 1.0 / 720), hn::Set(d, 1.0 / 120));
    h = hn::MulAdd(rh, h, hn::Set(d, 1.0 / 24));
    h = hn::MulAdd(rh, h, hn::Set(d, 1.0 / 6));
    h = hn::MulAdd(rh, h, hn::Set(d, 0.5));
    const V rr = hn::Mul(rh, rh);
    const V rrRest = hn::MulSub(rh, rh, rr);
    const V p = hn::Mul(rr, h);
    const V linear = hn::MulAdd(rr, hn::Set(d, 0.5), rh);
    const V z = hn::Add(p, hn::Add(rl, hn::MulAdd(linear, rl, hn::Mul(rrRest, hn::Set(d, 0.5)))));

    const V th = hn::GatherIndex(d, c.high, j);
    const V tl = hn::GatherIndex(d, c.low, j);
    const V a = hn::Mul(th, rh);
    const V aRest = hn::MulSub(th, rh, a);
    const V s = hn::Add(th, a);   // Fast2Sum
    const V sRest = hn::Sub(a, hn::Sub(s, th));
    const V rest = hn::Add(sRest, hn::Add(aRest, hn::Add(tl, hn::MulAdd(th, z, hn::Mul(tl, rh)))));
    const V hi = hn::Add(s, rest);   // Fast2Sum
    const V lo = hn::Sub(rest, hn::Sub(hi, s));

    return Decided(d, hi, lo, kFusedBound, scale, decided);
}
#endif

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
// On AVX-512 a first stage without gathers: a table of 2^(j/16), j = 0 ..
// 15, high and low parts, held in four registers and read with two-source
// permutes, and a longer polynomial. Relative error below kRegisterBound =
// 2^-67:
//   k = nearest integer to x * 16/ln2 (|k| < 2^14), j = k mod 16,
//     m = floor(k / 16), r = x - k ln2/16, |r| <= ln2/32 (1 + 2^-37) < 2^-5.52.
//     ln2/16 = C1 + C2 + (below 2^-111), C1 rounded to 53 bits, |C2| < 2^-58.
//     rh = x - k C1 in one fused multiply-add is exact: k = 0 gives x;
//     otherwise |x| > 2^-6, so x and k C1 (C1 in [2^-5, 2^-4)) are
//     multiples of 2^-58, and |x - k C1| <= |r| + 2^14 2^-58 < 2^-5.5.
//     rl = -k C2 rounded, within 2^-96 of -k (ln2/16 - C1): r = rh + rl
//     within 2^-96, |rh| < 2^-5.51, |rl| < 2^-44.
//   e^r - 1 - rh = rl + rh^2/2 + rl (rh + rh^2/2 + rh^3/6 + rh^4/24)
//     + rh^3 G(rh) + the rest: G(r) = 1/6 + r/24 + ... + r^6/9!; the series
//     beyond r^9 is below 2^-77, rl r^5/120 below 2^-78, rl^2 below 2^-88,
//     rl's own error 2^-96.
//   rr + rr' = rh^2 exactly (fused multiply-subtract); (u, u') =
//     Fast2Sum(rh, rr/2) exactly (|rr/2| < |rh| 2^-6.5).
//   G by fused Horner steps: the last rounding and that of 1/6 below 2^-56
//     each, the earlier ones times rh below 2^-62: |G - G(rh)| < 2^-54.9.
//   Q = (rh rr) G, rounded twice: rh rr is rh^3 within a relative 2^-52
//     (2^-71.08 of Q, |rh^3 G| < 2^-19.08), G's error times |rh^3| < 2^-16.53
//     is 2^-71.43, Q's rounding 2^-72: 1.1 2^-70 in all.
//   z = u' + (Q + (rl + (L rl + rr'/2))), L = rh + rr (1/2 + rh (1/6 +
//     rh/24)) in fused steps (its relative error, times rl, below 2^-95):
//     the inner terms are below 2^-43.9 and round below 2^-96; the last two
//     sums, below 2^-19, round below 2^-72 each. So |z - (e^r - 1 - u)| <
//     (1.1 + 0.5 + 0.02) 2^-70 < 2^-69.3 and |z| < 2^-19.
//   T = th + tl within 2^-106; T e^r = th + th u + th z + tl + tl u + tl z.
//     th u = A + A' exactly (fused multiply-subtract); th + A = s + s'
//     exactly by Fast2Sum (th >= 1 > |A|, |u| < 2^-5.45). The rest,
//     th z + (s' + (A' + (tl + tl u))), rounds below 2^-105 in the inner sums
//     and below 2^-71 in the last (a fused multiply-add below 2^-18); tl z is
//     dropped (2^-72); th z carries z's error times th < 2: 2^-68.3.
//     Fast2Sum(s, rest) gives hi + lo exactly.
// In all below 2^-68.3 + 2^-71 + 2^-72 < 2^-68 absolute, and relative as
// T e^r >= 2^(-1/32): 1.9 times below 2^-67. The rounding test is the one of
// AccurateExp with 2^-67 in place of 2^-77; the result, e^x for x in [-708,
// 709], is a normal double, so scaling by 2^m (m >= -1022) keeps it exact.
constexpr double kRegisterBound = 0x1p-67;

struct RegisterTable {
    __m512d high0, high1, low0, low1;   // 2^(j/16) for j = 0 .. 7 and 8 .. 15
    // The reduction's constants, copied here: read from the table, which
    // the output stores could alias, they would be loaded again for every
    // vector.
    double inverseStep, sixteenth1, minusSixteenth2;   // 16 / ln 2; ln 2 / 16 = C1 + C2 and -C2
};

HWY_INLINE RegisterTable RegisterTableOf(const Constants &c)
{
    HWY_ALIGN double high[16];
    HWY_ALIGN double low[16];
    for (int j = 0; j < 16; ++j) {
        high[j] = c.high[32 * j];
        low[j] = c.low[32 * j];
    }
    return {_mm512_load_pd(high), _mm512_load_pd(high + 8), _mm512_load_pd(low), _mm512_load_pd(low + 8),
            c.inverseStep * (1.0 / 32), c.sixteenth1, -c.sixteenth2};
}

template <class D, class V = hn::Vec<D>>
HWY_INLINE V RegisterExp(D d, V x, const RegisterTable &t, hn::Mask<D> &decided)
{
    V kd, scale;
    hn::Vec<hn::RebindToSigned<D>> j;
    IndexOf<4>(d, x, t.inverseStep, kd, scale, j);

    const V rh = hn::NegMulAdd(kd, hn::Set(d, t.sixteenth1), x);
    const V rl = hn::Mul(kd, hn::Set(d, t.minusSixteenth2));

    const V half = hn::Set(d, 0.5);
    const V rr = hn::Mul(rh, rh);
    const V rrRest = hn::MulSub(rh, rh, rr);
    const V halfSquare = hn::Mul(rr, half);
    const V u = hn::Add(rh, halfSquare);   // Fast2Sum
    const V uRest = hn::Sub(halfSquare, hn::Sub(u, rh));
    V g = hn::MulAdd(rh, hn::Set(d, 1.0 / 362880), hn::Set(d, 1.0 / 40320));
    g = hn::MulAdd(rh, g, hn::Set(d, 1.0 / 5040));
    g = hn::MulAdd(rh, g, hn::Set(d, 1.0 / 720));
    g = hn::MulAdd(rh, g, hn::Set(d, 1.0 / 120));
    g = hn::MulAdd(rh, g, hn::Set(d, 1.0 / 24));
    g = hn::MulAdd(rh, g, hn::Set(d, 1.0 / 6));
    const V q = hn::Mul(hn::Mul(rh, rr), g);
    const V linear =
        hn::MulAdd(rr, hn::MulAdd(rh, hn::MulAdd(rh, hn::Set(d, 1.0 / 24), hn::Set(d, 1.0 / 6)), half), rh);
    const V z = hn::Add(uRest, hn::Add(q, hn::Add(rl, hn::MulAdd(linear, rl, hn::Mul(rrRest, half)))));

    const V th{_mm512_permutex2var_pd(t.high0, j.raw, t.high1)};
    const V tl{_mm512_permutex2var_pd(t.low0, j.raw, t.low1)};
    const V a = hn::Mul(th, u);
    const V aRest = hn::MulSub(th, u, a);
    const V s = hn::Add(th, a);   // Fast2Sum
    const V sRest = hn::Sub(a, hn::Sub(s, th));
    const V rest = hn::MulAdd(th, z, hn::Add(sRest, hn::Add(aRest, hn::Add(tl, hn::Mul(tl, u)))));
    const V hi = hn::Add(s, rest);   // Fast2Sum
    const V lo = hn::Sub(rest, hn::Sub(hi, s));

    return Decided(d, hi, lo, kRegisterBound, scale, decided);
}
#else
struct RegisterTable {};   // only the AVX-512 stage has one

HWY_INLINE RegisterTable RegisterTableOf(const Constants &) { return {}; }
#endif

// The first stage: the register one on AVX-512, the fused one where there
// is a fused multiply-add, the short one elsewhere.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V FirstExp(D d, V x, const Constants &c, const RegisterTable &registers, hn::Mask<D> &decided)
{
    (void)c;
    (void)registers;
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
    return RegisterExp(d, x, registers, decided);
#elif HWY_NATIVE_FMA
    return FusedExp(d, x, c, decided);
#else
    return ShortExp(d, x, c, decided);
#endif
}

// The double-double stage for a vector whose lanes the first stage (e,
// decided) left undecided, ignoring the lanes of `ignore`.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V SecondExp(D d, V x, const Constants &c, hn::Mask<D> ignore, V e, hn::Mask<D> &decided)
{
    if (!hn::AllTrue(d, hn::Or(decided, ignore))) [[unlikely]] {
        hn::Mask<D> second;
        const V accurate = AccurateExp(d, x, c, second);
        e = hn::IfThenElse(decided, e, accurate);
        decided = hn::Or(decided, second);
    }
    return e;
}

std::size_t Sigmoid(const double *request, const double *memory, double *output, std::size_t count,
                    double span, double minusBeta, double below, double above)
{
    const hn::ScalableTag<double> d;
    using V = hn::Vec<decltype(d)>;
    const std::size_t lanes = hn::Lanes(d);
    const Constants &c = Table();
    const RegisterTable registers = RegisterTableOf(c);

    const V spans = hn::Set(d, span);
    const V betas = hn::Set(d, minusBeta);
    const V belows = hn::Set(d, below);
    const V aboves = hn::Set(d, above);
    const V one = hn::Set(d, 1.0);
    const V zero = hn::Zero(d);
    const V low = hn::Set(d, kFastLow);
    const V high = hn::Set(d, kFastHigh);
    const V irrelevantBelow = hn::Set(d, -38.0);

    std::size_t settled = 0;
    auto nan = hn::Eq(zero, one);   // all false: a NaN output seen
    HWY_ALIGN double exponents[kMaxLanes];
    HWY_ALIGN double values[kMaxLanes];
    // In blocks of neurons: first the exp of each, kept in the output, then
    // the quotients. Two short chains of operations a vector rather than one
    // long one, so that the processor keeps more vectors in flight.
    constexpr std::size_t kBlock = 512;
    std::size_t n = 0;
    while (n + lanes <= count) {
        const std::size_t end = n + std::min(kBlock, (count - n) / lanes * lanes);
        for (std::size_t m = n; m < end; m += lanes) {
            const V x = hn::Mul(betas, hn::LoadU(d, memory + m));
            // A NaN lane fails both comparisons; every lane outside the range
            // computes e^0 in place of its own.
            const auto inRange = hn::And(hn::Ge(x, low), hn::Le(x, high));
            const V inside = hn::IfThenElseZero(inRange, x);
            hn::Mask<decltype(d)> decided;
            V e = FirstExp(d, inside, c, registers, decided);
            // Almost every vector ends here: each lane in the range and
            // correctly rounded by the first stage.
            if (!hn::AllTrue(d, hn::And(decided, inRange))) [[unlikely]] {
                // Below -38, 1 + e^x is 1 whatever e^x is; with a request of
                // 0 the quotient is the same for every e^x that is not NaN.
                const V requests = hn::LoadU(d, request + m);
                const auto small = hn::Lt(x, irrelevantBelow);
                const auto irrelevant = hn::Or(small, hn::And(hn::Eq(requests, zero), hn::Eq(x, x)));
                e = SecondExp(d, inside, c, hn::Or(irrelevant, hn::Not(inRange)), e, decided);
                e = hn::IfThenZeroElse(small, e);
                const auto alone = hn::AndNot(irrelevant, hn::Not(hn::And(decided, inRange)));
                if (!hn::AllFalse(d, alone)) {
                    hn::Store(x, d, exponents);
                    hn::Store(e, d, values);
                    uint8_t bits[(kMaxLanes + 7) / 8] = {};
                    hn::StoreMaskBits(d, alone, bits);
                    for (std::size_t l = 0; l < lanes; ++l)
                        if (bits[l / 8] >> (l % 8) & 1)
                            values[l] = QuietExp(exponents[l]);
                    e = hn::Load(d, values);
                }
            }
            hn::StoreU(e, d, output + m);
        }
        for (std::size_t m = n; m < end; m += lanes) {
            const V v = hn::Div(hn::Mul(spans, hn::LoadU(d, request + m)), hn::Add(one, hn::LoadU(d, output + m)));
            // Strict comparisons, on the value before the DAC.
            settled += hn::CountTrue(d, hn::Or(hn::Gt(belows, v), hn::Lt(aboves, v)));
            nan = hn::Or(nan, hn::Ne(v, v));
            hn::StoreU(v, d, output + m);
        }
        n = end;
    }
    bool unordered = !hn::AllFalse(d, nan);
    for (; n < count; ++n) {
        const double v = OneOutput(request[n], minusBeta * memory[n], span);
        settled += (below > v) | (above < v);
        unordered |= v != v;
        output[n] = v;
    }
    // The comparisons of a NaN output are invalid operations; the vector
    // comparisons above may be the quiet kind.
    if (unordered || below != below || above != above)
        std::feraiseexcept(FE_INVALID);
    return settled;
}

// e^x for every x: the sigmoid's vector stages where they apply, CorrectExp
// for the other lanes. The sigmoid's exp on its own, for checking it.
void Exp(const double *x, double *e, std::size_t count)
{
    const hn::ScalableTag<double> d;
    using V = hn::Vec<decltype(d)>;
    const std::size_t lanes = hn::Lanes(d);
    const Constants &c = Table();
    const RegisterTable registers = RegisterTableOf(c);
    const V low = hn::Set(d, kFastLow);
    const V high = hn::Set(d, kFastHigh);
    std::size_t n = 0;
    for (; n + lanes <= count; n += lanes) {
        const V xs = hn::LoadU(d, x + n);
        const auto inRange = hn::And(hn::Ge(xs, low), hn::Le(xs, high));
        const V inside = hn::IfThenElseZero(inRange, xs);
        hn::Mask<decltype(d)> decided;
        V values = FirstExp(d, inside, c, registers, decided);
        values = SecondExp(d, inside, c, hn::Not(inRange), values, decided);
        hn::StoreU(values, d, e + n);
        uint8_t bits[(kMaxLanes + 7) / 8] = {};
        hn::StoreMaskBits(d, hn::And(decided, inRange), bits);
        for (std::size_t l = 0; l < lanes; ++l)
            if (!(bits[l / 8] >> (l % 8) & 1))
                e[n + l] = CorrectExp(x[n + l]);
    }
    for (; n < count; ++n)
        e[n] = CorrectExp(x[n]);
}

} // namespace HWY_NAMESPACE
} // namespace nn_sigmoid
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace nn_sigmoid {
HWY_EXPORT(Sigmoid);
HWY_EXPORT(Exp);
} // namespace nn_sigmoid

std::size_t HighwaySigmoid(HighwayTarget target, const double *request, const double *memory, double *output,
                           std::size_t count, double span, double minusBeta, double below, double above)
{
    using namespace nn_sigmoid;
    switch (target) {
#if HWY_ARCH_X86
    case HighwayTarget::Avx512:
        return N_AVX3::Sigmoid(request, memory, output, count, span, minusBeta, below, above);
    case HighwayTarget::Avx2:
        return N_AVX2::Sigmoid(request, memory, output, count, span, minusBeta, below, above);
#else
    case HighwayTarget::Avx512:
    case HighwayTarget::Avx2:
        break;
#endif
    case HighwayTarget::Best:
        break;
    }
    return HWY_DYNAMIC_DISPATCH(Sigmoid)(request, memory, output, count, span, minusBeta, below, above);
}

void HighwayExp(const double *x, double *e, std::size_t count)
{
    HWY_DYNAMIC_DISPATCH(nn_sigmoid::Exp)(x, e, count);
}

const char *HighwayBestTargetName()
{
    return hwy::TargetName(hwy::SupportedAndGeneratedTargets()[0]);
}

#endif
