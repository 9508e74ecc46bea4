// Random parameter records through the parameter check and a few iterations
// on every vector path of this processor: a record the check accepts runs
// without a crash, and no plane holds a NaN unless the iteration reported an
// arithmetic error. (libFuzzer's -timeout bounds the time of each input.)

#include "Check.h"
#include "EngineSimd.h"
#include "Iteration.h"
#include "NetworkRecord.h"
#include "ParameterCheck.h"
#include "Parameters.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Values that sit on the edges of the arithmetic.
constexpr double kEdges[] = {0.0, -0.0, 1.0, -1.0, 1e-300, -1e-300, 4.9e-324, 1e300, -1e300,
                             1.7976931348623157e308, -1.7976931348623157e308, 2.2250738585072014e-308,
                             std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 0.5, 65535.0, 1e-17};

double Decimal(FuzzedDataProvider &in, double current)
{
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
        return current;   // the default
    case 1:
        return current * in.ConsumeFloatingPointInRange<double>(-4.0, 4.0);
    case 2:
        return in.PickValueInArray(kEdges);
    case 3:
        return in.ConsumeFloatingPointInRange<double>(-1e6, 1e6);
    default:
        return in.ConsumeFloatingPoint<double>();
    }
}

int Whole(FuzzedDataProvider &in, int current)
{
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        return current;
    case 1:
        return in.ConsumeIntegralInRange<int>(-2, 20);
    default:
        return in.ConsumeIntegral<int>();
    }
}

bool HasNaN(const Plane &plane)
{
    for (std::size_t k = 0; k < plane.size(); ++k) {
        if (std::isnan(plane.data()[k]))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    NetworkRecord record;
    record.Rows = in.ConsumeIntegralInRange<int>(kMinNetworkSize, 9);
    record.Cols = in.ConsumeIntegralInRange<int>(kMinNetworkSize, 9);
    if (!AllocatePlanes(record))
        return 0;
    const SimdPath path = in.PickValueInArray({SimdPath::Sse2, SimdPath::Avx2, SimdPath::Avx512});
    if (!SelectSimdPath(path))
        SelectSimdPath(SimdPath::Sse2);

    for (const ParameterInfo &info : kParameters) {
        if (info.kind == ParameterKind::Decimal)
            record.*info.real = Decimal(in, record.*info.real);
        else
            record.*info.whole = Whole(in, record.*info.whole);
    }
    ResetNeuronStates(record);
    ResetRequestPlane(record);
    for (std::size_t k = 0; k < record.ReqPlane.size() && in.remaining_bytes() > 0; ++k)
        record.ReqPlane.data()[k] = Decimal(in, record.rq_Max);
    const int iterations = in.ConsumeIntegralInRange<int>(1, 40);
    const std::uint32_t seed = in.ConsumeIntegral<std::uint32_t>();

    if (const auto refusal = CheckParameters(record)) {
        FUZZ_CHECK(!refusal->empty());
        return 0;
    }
    // An accepted record starts from finite planes: the states come from
    // its (finite) parameters.
    FUZZ_CHECK(!HasNaN(record.OutPlane) && !HasNaN(record.InPlane) && !HasNaN(record.MemPlane));

    RunState state;
    NoiseGenerator noise(seed);
    for (int n = 0; n < iterations; ++n) {
        const StageResult result = Iterate(record, state, noise);
        if (result.error != FpError::None)
            break;
        FUZZ_CHECK(!HasNaN(record.OutPlane), "output NaN without an error, iteration %d on %s", state.Iteration,
                   SimdPathName(ActiveSimdPath()));
        FUZZ_CHECK(!HasNaN(record.InPlane), "input NaN without an error, iteration %d on %s", state.Iteration,
                   SimdPathName(ActiveSimdPath()));
        FUZZ_CHECK(!HasNaN(record.MemPlane), "memory NaN without an error, iteration %d on %s", state.Iteration,
                   SimdPathName(ActiveSimdPath()));
    }
    return 0;
}
