/*
 * Runs a network one iteration at a time on the planes of a NetworkRecord. Iterate calls three
 * stages in a fixed order: memory and requests give the outputs, the outputs give the inputs, and
 * the inputs update the memory that the next iteration starts from. Each stage clears the
 * floating-point error flags at its start and turns whatever was raised into a StageResult at its
 * end. CheckParameters looks for settings that would make a stage divide by zero or leave the
 * quantiser's levels indistinguishable, and returns a message for the first one found.
 */
#include "Iteration.h"

#include "LogText.h"
#include "Quantiser.h"

#include <cfenv>
#include <charconv>
#include <cmath>
#include <ctime>

// The clock counts whole seconds, so two calls within one second give the same seed.
std::uint32_t ClockSeed()
{
    return static_cast<std::uint32_t>(std::time(nullptr));
}

const char *FpErrorText(FpError error)
{
    switch (error) {
    case FpError::Overflow:
        return "Floating point overflow";
    case FpError::Invalid:
        return "Invalid floating point operation";
    case FpError::DivisionByZero:
        return "Floating point division by zero";
    case FpError::None:
        break;
    }
    return "";
}

namespace {

constexpr int kWatchedFlags = FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO;

void BeginStage()
{
    std::feclearexcept(kWatchedFlags);
}

// The flags are sticky, so one test covers the whole stage. When several are raised only one is
// reported, division by zero before overflow before invalid.
FpError EndStage()
{
    const int raised = std::fetestexcept(kWatchedFlags);
    if (raised & FE_DIVBYZERO)
        return FpError::DivisionByZero;
    if (raised & FE_OVERFLOW)
        return FpError::Overflow;
    if (raised & FE_INVALID)
        return FpError::Invalid;
    return FpError::None;
}

// exp whose overflow is not an error: the sigmoid's output is then 0.
double QuietExp(double x)
{
    // The largest finite exp lies a little above 709, so the usual case needs no flag handling.
    // NaN fails this test and takes the slower path.
    if (x <= 709.0)
        return std::exp(x);
    std::fenv_t env;
    std::feholdexcept(&env);
    const double e = std::exp(x);
    // Restores the flags as they were before the call: the overflow is dropped, but an error
    // raised earlier in the stage is kept.
    std::fesetenv(&env);
    return e;
}

} // namespace

// Computes every output, then quantises, counts and logs them in a second pass. A neuron counts as
// settled when its output lies within op_Conv of either end of the output range.
StageResult OutputStage(NetworkRecord &record, RunState &state)
{
    BeginStage();
    StageResult result;
    state.LineText.clear();
    const int rows = record.Rows;
    const int cols = record.Cols;
    int count = 0;

    // With a span of 5, a request of 1 and a memory of 0, exp gives 1 and the output is 5 * 1 / 2
    // = 2.5.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            record.OutPlane[i][j] = (record.op_MaxV - record.op_MinV) * record.ReqPlane[i][j]
                / (1.0 + QuietExp(-record.nn_Beta * record.MemPlane[i][j]));

    const bool logging = state.LogFile.IsOpen();
    if (logging)
        AppendIterationHead(state.LineText, state.Iteration);

    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            // The unquantised value decides convergence, so it is read before the plane is
            // overwritten. With a range of 0 to 5 and op_Conv 0.5, 0.4 and 4.6 count but 0.5 does
            // not. The else keeps a neuron from counting twice if the two bands overlap.
            const double v = record.OutPlane[i][j];
            if (record.op_MinV + record.op_Conv > v)
                ++count;
            else if (record.op_MaxV - record.op_Conv < v)
                ++count;
            record.OutPlane[i][j] = Quantise(record.op_MinV, record.op_MaxV, record.op_Res, v);
            if (logging)
                AppendLogItem(state.LineText, record.OutPlane[i][j]);
        }

    if (logging) {
        state.LineText += '\n';
        // The whole iteration goes out in one write. A failure is only noted in the result; the
        // stage carries on.
        if (!state.LogFile.Write(state.LineText))
            result.logWriteFailed = true;
    }

    // All neurons must be settled, and the comparison is strict: with nn_MinIter 10, iteration 11
    // is the first that can converge. Nothing here sets Converged back to false.
    if (count == rows * cols && state.Iteration > record.nn_MinIter)
        state.Converged = true;

    result.error = EndStage();
    return result;
}

// Takes the outputs through the optical conversion, the cross sums, the detector and the noise to
// the quantised inputs. Each step finishes the whole plane before the next begins; the cross sums
// rely on that, as they read optical values of other neurons.
StageResult InputStage(NetworkRecord &record, NoiseGenerator &noise)
{
    BeginStage();
    const int rows = record.Rows;
    const int cols = record.Cols;
    Plane &opt = record.OptPlane;
    Plane &in = record.InPlane;

    // A straight line that takes op_MinV to os_MinOO and op_MaxV to os_MaxOO. From 0..5 to 1..11
    // the slope is 2 and the intercept 1, so 2.5 becomes 6. Equal voltage ends would divide by
    // zero, which CheckParameters rules out.
    const double vcselSlope = (record.os_MaxOO - record.os_MinOO) / (record.op_MaxV - record.op_MinV);
    const double vcselIntercept = record.os_MinOO - vcselSlope * record.op_MinV;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            opt[i][j] = vcselSlope * record.OutPlane[i][j] + vcselIntercept;

    // os_Trans is a percentage: at 50 with 4 spots, 8 becomes 0.5 * 8 / 4 = 1.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            opt[i][j] = (0.01 * record.os_Trans) * opt[i][j] / record.os_Spots;

    // The sums below add onto the plane, which still holds the previous inputs.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            in[i][j] = 0.0;

    // Each neuron receives the others of its column and row but not itself, rows + cols - 2 terms,
    // so four in a 3 x 3 network. Column first, then row: floating-point addition depends on
    // order, so another order could change the last bits.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            for (int k = 0; k < rows; ++k)
                if (k != i)
                    in[i][j] += opt[k][j];
            for (int k = 0; k < cols; ++k)
                if (k != j)
                    in[i][j] += opt[i][k];
        }

    // The same kind of line, from the detector range to the input voltages: os_MinDet becomes
    // ip_MinV.
    const double detSlope = (record.ip_MaxV - record.ip_MinV) / (record.os_MaxDet - record.os_MinDet);
    const double detIntercept = record.ip_MinV - detSlope * record.os_MinDet;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            in[i][j] = detSlope * in[i][j] + detIntercept;

    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            // One draw for each neuron, row by row, even when the noise range is zero; another
            // loop order would hand the draws to different neurons. A draw of 0 adds
            // ip_MinusNoise, and 32767 adds ip_PlusNoise up to rounding.
            const int r = noise.Next();
            in[i][j] = (r * (1.0 / 32767.0) * (record.ip_PlusNoise - record.ip_MinusNoise) + record.ip_MinusNoise)
                + in[i][j];
        }

    // Quantising follows the noise, so noise can move an input to another level but the plane ends
    // up holding quantised values.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            in[i][j] = Quantise(record.ip_MinV, record.ip_MaxV, record.ip_Res, in[i][j]);

    StageResult result;
    result.error = EndStage();
    return result;
}

// One explicit time step of nn_dt. With nn_dt / nn_Tlpf = 0.1, nn_Bias 2, nn_A 0.5 and an input of
// 1, the memory grows by 0.1 * 1.5 = 0.15.
StageResult MemoryStage(NetworkRecord &record)
{
    BeginStage();
    for (int i = 0; i < record.Rows; ++i)
        for (int j = 0; j < record.Cols; ++j)
            record.MemPlane[i][j] = (record.nn_dt / record.nn_Tlpf)
                * (record.nn_Bias - record.nn_A * record.InPlane[i][j]) + record.MemPlane[i][j];
    StageResult result;
    result.error = EndStage();
    return result;
}

// The counter goes up first, so the log and the convergence test see the new number, and a failed
// iteration counts too. An error in either of the first two stages ends the iteration with the
// memory unchanged.
StageResult Iterate(NetworkRecord &record, RunState &state, NoiseGenerator &noise)
{
    ++state.Iteration;
    StageResult result = OutputStage(record, state);
    if (result.error != FpError::None)
        return result;
    // The later stages overwrite result, so the log failure is carried across by hand.
    const bool logWriteFailed = result.logWriteFailed;
    result = InputStage(record, noise);
    if (result.error == FpError::None)
        result = MemoryStage(record);
    result.logWriteFailed = logWriteFailed;
    return result;
}

namespace {

// Shortest text that reads back as the same double, locale-free.
std::string NumberText(double value)
{
    // The shortest form of a double takes at most 24 characters, so the buffer cannot run out.
    // to_chars writes no terminating zero, hence the length from ptr.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::optional<std::string> CheckResolution(const char *name, const char *converter, int bits)
{
    if (bits >= 1 && bits <= kMaxResolution)
        return std::nullopt;
    return "The " + std::string(converter) + " resolution " + name + " is " + std::to_string(bits)
        + " bits; it must be from 1 to " + std::to_string(kMaxResolution) + " bits.";
}

// True when the running sum of levels grows until it reaches the maximum, so
// that the quantiser's walk ends for every value inside the range.
bool LevelsReachMaximum(double minimum, double maximum, int bits)
{
    if (!(minimum < maximum))
        return true;    // no walk: every value is clamped to an end
    // 2^bits levels have 2^bits - 1 gaps: 3 bits from 0 to 7 give a step of 1.
    const double step = (maximum - minimum) / (std::pow(2.0, bits) - 1.0);
    double level = minimum;
    while (level < maximum) {
        const double next = level + step;
        // A step too small for the doubles near level rounds away. From 1 to the next double above
        // it with 8 bits, 1 + step is 1 again and the walk would not end.
        if (!(next > level))
            return false;
        level = next;
    }
    return true;
}

std::optional<std::string> CheckLevels(const char *range, const char *minName, const char *maxName,
                                       const char *resName, double minimum, double maximum, int bits)
{
    if (LevelsReachMaximum(minimum, maximum, bits))
        return std::nullopt;
    return "The " + std::string(range) + " range from " + minName + " = " + NumberText(minimum) + " to "
        + maxName + " = " + NumberText(maximum) + " is too narrow for " + resName + " = "
        + std::to_string(bits) + " bits: its levels cannot be told apart.";
}

} // namespace

// The resolutions come first because the level checks at the end depend on them: 0 bits would make
// their step a division by zero, and the upper limit keeps their loop short.
std::optional<std::string> CheckParameters(const NetworkRecord &r)
{
    if (auto message = CheckResolution("op_Res", "DAC", r.op_Res))
        return message;
    if (auto message = CheckResolution("ip_Res", "ADC", r.ip_Res))
        return message;
    if (r.op_MaxV == r.op_MinV)
        return "The output range is empty: op_MinV and op_MaxV are both " + NumberText(r.op_MinV) + " V.";
    if (r.os_Spots == 0.0)
        return std::string("The DOE spot count os_Spots is 0: the power cannot be shared over no spots.");
    if (r.os_MaxDet == r.os_MinDet)
        return "The detector range is empty: os_MinDet and os_MaxDet are both " + NumberText(r.os_MinDet)
            + " W.";
    if (r.nn_Tlpf == 0.0)
        return std::string("The filter constant nn_Tlpf is 0: the memory update would divide by zero.");
    if (auto message = CheckLevels("output", "op_MinV", "op_MaxV", "op_Res", r.op_MinV, r.op_MaxV, r.op_Res))
        return message;
    if (auto message = CheckLevels("input", "ip_MinV", "ip_MaxV", "ip_Res", r.ip_MinV, r.ip_MaxV, r.ip_Res))
        return message;
    return std::nullopt;
}
