// The quantiser's vector kernels, compiled once for each of Highway's targets
// (SSSE3, SSE4, AVX2, AVX-512 on x86-64; NEON and SVE on arm64; a portable
// one elsewhere). None branches on a value, so values on both sides of the
// range cost no mispredicted jumps; a vector with a lane the quick test
// cannot settle goes through the lookups of one value, lane by lane.
//
// Indices are truncated to 32 bits: every index is at most the table's last
// entry, an int.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "EngineLevelKernels.cpp"
#include <hwy/foreach_target.h>   // IWYU pragma: keep

#include <hwy/highway.h>

#include "EngineLevelKernels.h"

#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace nn_levels {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// The value clamped to [minimum, maximum], NaN going to the minimum: the
// selections of maxpd and minpd, which give their second operand when the
// first is NaN. Elsewhere the maximum of a NaN is NaN, so the selections
// are written out.
template <class D, class V>
HWY_INLINE V Inside(D, V value, V minimum, V maximum)
{
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
    return hn::Min(hn::Max(value, minimum), maximum);
#else
    const V above = hn::IfThenElse(hn::Gt(value, minimum), value, minimum);
    return hn::IfThenElse(hn::Lt(above, maximum), above, maximum);
#endif
}

// Truncated towards zero, for doubles in [0, 2^31): no clamp is needed.
template <class D, class V>
HWY_INLINE hn::Vec<hn::Rebind<int32_t, D>> Truncate32(D, V x)
{
#if HWY_TARGET == HWY_AVX2
    return hn::Vec<hn::Rebind<int32_t, D>>{_mm256_cvttpd_epi32(x.raw)};
#elif HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    return hn::Vec<hn::Rebind<int32_t, D>>{_mm512_cvttpd_epi32(x.raw)};
#else
    return hn::DemoteTo(hn::Rebind<int32_t, D>(), x);
#endif
}

// base[index] lane by lane. Highway gathers doubles with 64-bit indices
// only; on AVX2 and AVX-512 the gather with the 32-bit indices of the
// truncation saves a clamp and a widening per gather, and those kernels
// measured faster with it.
template <class D>
HWY_INLINE hn::Vec<D> Gather(D d, const double *base, hn::Vec<hn::Rebind<int32_t, D>> index)
{
#if HWY_TARGET == HWY_AVX2
    (void)d;
    return hn::Vec<D>{_mm256_i32gather_pd(base, index.raw, 8)};
#elif HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    (void)d;
    return hn::Vec<D>{_mm512_i32gather_pd(index.raw, base, 8)};
#else
    return hn::GatherIndex(d, base, hn::PromoteTo(hn::RebindToSigned<D>(), index));
#endif
}

// CorrectedOne in vectors. The guess is clamped before it is truncated:
// trunc(min(e, last - 1)) + 1 = min(trunc(e) + 1, last) for the e >= 0 here;
// the truncation is the index of the level below the guess, and the guess's
// own level is read at the same index one entry on.
void Corrected(const LevelView &t, double *values, std::size_t count)
{
    const hn::ScalableTag<double> d;
    using V = hn::Vec<decltype(d)>;
    const std::size_t lanes = hn::Lanes(d);
    const V minimum = hn::Set(d, t.minimum);
    const V maximum = hn::Set(d, t.maximum);
    const V step = hn::Set(d, t.step);
    const V inverseStep = hn::Set(d, t.inverseStep);
    const V highestBelow = hn::Set(d, double(t.last - 1));
    std::size_t n = 0;
    for (; n + lanes <= count; n += lanes) {
        const V value = hn::LoadU(d, values + n);
        const V inside = Inside(d, value, minimum, maximum);
        const V estimate = hn::Min(hn::Mul(hn::Sub(inside, minimum), inverseStep), highestBelow);
        const auto index = Truncate32(d, estimate);
        const V below = Gather(d, t.levels, index);
        const V upper = Gather(d, t.levels + 1, index);
        const auto between = hn::And(hn::Gt(value, minimum), hn::Lt(value, maximum));
        const auto missed = hn::Or(hn::Le(upper, inside), hn::Gt(below, inside));
        if (!hn::AllFalse(d, hn::And(missed, between))) [[unlikely]] {
            for (std::size_t l = 0; l < lanes; ++l)
                values[n + l] = CorrectedOne(t, values[n + l]);
            continue;
        }
        const V lower = hn::Sub(upper, step);
        const V lowerDistance = hn::Abs(hn::Sub(lower, inside));
        const V upperDistance = hn::Abs(hn::Sub(upper, inside));
        const V level = hn::IfThenElse(hn::Le(lowerDistance, upperDistance), lower, upper);
        const V outside = hn::IfThenElse(hn::Eq(value, value), inside, value);
        hn::StoreU(hn::IfThenElse(between, level, outside), d, values + n);
    }
    for (; n < count; ++n)
        values[n] = CorrectedOne(t, values[n]);
}

// QuantiseOne in vectors: the decision is the truncated estimate where its
// fraction is within [margin, 1 - margin]; otherwise, for a value inside the
// range, the nearest integer less one below its threshold.
void Direct(const LevelView &t, double *values, std::size_t count)
{
    const hn::ScalableTag<double> d;
    using V = hn::Vec<decltype(d)>;
    const std::size_t lanes = hn::Lanes(d);
    const V minimum = hn::Set(d, t.minimum);
    const V maximum = hn::Set(d, t.maximum);
    const V scale = hn::Set(d, t.scale);
    const V lastDecision = hn::Set(d, t.lastDecision);
    const V margin = hn::Set(d, t.margin);
    const V upperFraction = hn::Set(d, t.upperFraction);
    const V half = hn::Set(d, 0.5);
    const V one = hn::Set(d, 1.0);
    const V lastPlusOne = hn::Set(d, t.lastDecision + 1.0);
    std::size_t n = 0;
    for (; n + lanes <= count; n += lanes) {
        const V value = hn::LoadU(d, values + n);
        const V inside = Inside(d, value, minimum, maximum);
        const V estimate = hn::Mul(hn::Sub(inside, minimum), scale);
        const auto r = Truncate32(d, hn::Min(estimate, lastDecision));
        const V truncated = hn::PromoteTo(d, r);
        const V fraction = hn::Sub(estimate, truncated);
        const auto between = hn::And(hn::Gt(value, minimum), hn::Lt(value, maximum));
        // An estimate below the margin is sure too: its nearest integer is
        // 0, whose threshold is -inf, so its decision is 0, the truncation.
        const auto sure = hn::Or(hn::And(hn::Ge(fraction, margin), hn::Le(fraction, upperFraction)),
                                 hn::Lt(estimate, margin));
        const auto unsure = hn::AndNot(sure, between);
        auto decision = r;
        if (!hn::AllFalse(d, unsure)) [[unlikely]] {
            const auto nearest32 = Truncate32(d, hn::Min(hn::Add(estimate, half), lastPlusOne));
            const V nearest = hn::PromoteTo(d, nearest32);
            const V threshold = Gather(d, t.thresholds, nearest32);
            const V fixed = hn::Sub(nearest, hn::IfThenElseZero(hn::Lt(inside, threshold), one));
            decision = Truncate32(d, hn::IfThenElse(unsure, fixed, truncated));
        }
        const V level = Gather(d, t.decisions, decision);
        const V outside = hn::IfThenElse(hn::Eq(value, value), inside, value);
        hn::StoreU(hn::IfThenElse(between, level, outside), d, values + n);
    }
    for (; n < count; ++n)
        values[n] = QuantiseOne(t, values[n]);
}

void QuantiseAll(const LevelView &t, double *values, std::size_t count)
{
    if (t.margin > 0.0)
        return Direct(t, values, count);
    Corrected(t, values, count);
}

} // namespace HWY_NAMESPACE
} // namespace nn_levels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace nn_levels {

HWY_EXPORT(QuantiseAll);

void HighwayQuantiseAll(HighwayTarget target, const LevelView &t, double *values, std::size_t count)
{
    switch (target) {
#if HWY_ARCH_X86
    case HighwayTarget::Avx512:
        return N_AVX3::QuantiseAll(t, values, count);
    case HighwayTarget::Avx2:
        return N_AVX2::QuantiseAll(t, values, count);
#else
    case HighwayTarget::Avx512:
    case HighwayTarget::Avx2:
        break;
#endif
    case HighwayTarget::Best:
        break;
    }
    HWY_DYNAMIC_DISPATCH(QuantiseAll)(t, values, count);
}

} // namespace nn_levels

#endif
