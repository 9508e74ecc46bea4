#include "ParameterCheck.h"

#include "Parameters.h"
#include "Quantiser.h"

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstddef>

namespace {

// Shortest text that reads back as the same double, locale-free.
std::string NumberText(double value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// bits as a double, so that a value beyond the integers is told the range too.
std::optional<std::string> CheckResolution(const char *name, const char *converter, double bits)
{
    if (bits >= 1 && bits <= kMaxResolution)
        return std::nullopt;
    const std::string text = bits == std::trunc(bits) && std::fabs(bits) < 1e15
                                 ? std::to_string(static_cast<long long>(bits))
                                 : NumberText(bits);
    return "The " + std::string(converter) + " resolution " + name + " is " + text + " bits; it must be from 1 to "
        + std::to_string(kMaxResolution) + " bits.";
}

std::string NotFiniteText(const char *name, double value)
{
    return "The parameter " + std::string(name) + " is " + NumberText(value)
        + ": every parameter must be a finite number.";
}

constexpr const char *kNoSpotsText = "The DOE spot count os_Spots is 0: the power cannot be shared over no spots.";
constexpr const char *kNoFilterText = "The filter constant nn_Tlpf is 0: the memory update would divide by zero.";

// Whether the converter's rounded running sums stop growing before they reach
// the maximum, which makes its levels undefined. The same walk as the level
// table's, without storing the sums: the check leaves the table cache and the
// floating-point flags as they were.
bool LevelSumsStall(double minimum, double maximum, int bits)
{
    if (!(minimum < maximum))   // one level, or a NaN end: nothing is walked
        return false;
    std::fenv_t environment;
    std::feholdexcept(&environment);
    const double steps = std::pow(2.0, double(bits)) - 1.0;
    const double step = (maximum - minimum) / steps;
    const std::size_t bound = LevelWalkBound(steps);
    std::size_t count = 1;
    const LevelWalk walk = WalkLevelSums(minimum, maximum, step, [&](double) { return count++ < bound; });
    std::fesetenv(&environment);
    return walk == LevelWalk::Stalled;
}

std::optional<std::string> CheckLevels(const char *range, const char *minName, const char *maxName,
                                       const char *resName, double minimum, double maximum, int bits)
{
    if (!LevelSumsStall(minimum, maximum, bits))
        return std::nullopt;
    return "The " + std::string(range) + " range from " + minName + " = " + NumberText(minimum) + " to "
        + maxName + " = " + NumberText(maximum) + " is too narrow for " + resName + " = "
        + std::to_string(bits) + " bits: its levels cannot be told apart.";
}

// NaN passes every comparison the checks below make, and an infinity makes
// the stages compute NaN without raising a flag on some paths: neither may
// reach the planes.
std::optional<std::string> CheckFinite(const NetworkRecord &r)
{
    for (const ParameterInfo &info : kParameters) {
        if (info.kind != ParameterKind::Decimal)
            continue;
        const double value = r.*info.real;
        if (!std::isfinite(value))
            return NotFiniteText(info.name, value);
    }
    const Plane &request = r.ReqPlane;
    for (int i = 0; i < request.rows(); ++i) {
        for (int j = 0; j < request.cols(); ++j) {
            if (!std::isfinite(request[i][j]))
                return "The request value of neuron (" + std::to_string(i + 1) + ", " + std::to_string(j + 1)
                    + ") is " + NumberText(request[i][j]) + ": every request value must be a finite number.";
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> CheckParameters(const NetworkRecord &r)
{
    if (auto message = CheckFinite(r))
        return message;
    if (auto message = CheckResolution("op_Res", "DAC", r.op_Res))
        return message;
    if (auto message = CheckResolution("ip_Res", "ADC", r.ip_Res))
        return message;
    if (r.op_MaxV == r.op_MinV)
        return "The output range is empty: op_MinV and op_MaxV are both " + NumberText(r.op_MinV) + " V.";
    if (r.os_Spots == 0.0)
        return std::string(kNoSpotsText);
    if (r.os_MaxDet == r.os_MinDet)
        return "The detector range is empty: os_MinDet and os_MaxDet are both " + NumberText(r.os_MinDet)
            + " W.";
    if (r.nn_Tlpf == 0.0)
        return std::string(kNoFilterText);
    if (auto message = CheckLevels("output", "op_MinV", "op_MaxV", "op_Res", r.op_MinV, r.op_MaxV, r.op_Res))
        return message;
    if (auto message = CheckLevels("input", "ip_MinV", "ip_MaxV", "ip_Res", r.ip_MinV, r.ip_MaxV, r.ip_Res))
        return message;
    return std::nullopt;
}

std::optional<std::string> CheckParameterValue(const ParameterInfo &info, double value)
{
    if (info.kind == ParameterKind::Decimal && !std::isfinite(value))
        return NotFiniteText(info.name, value);
    if (info.whole == &NetworkRecord::op_Res)
        return CheckResolution(info.name, "DAC", value);
    if (info.whole == &NetworkRecord::ip_Res)
        return CheckResolution(info.name, "ADC", value);
    if (info.real == &NetworkRecord::os_Spots && value == 0.0)
        return std::string(kNoSpotsText);
    if (info.real == &NetworkRecord::nn_Tlpf && value == 0.0)
        return std::string(kNoFilterText);
    return std::nullopt;
}
