/*
 * Holds the table that gives each network parameter its name, label, number of decimals and the
 * record member that stores it, so that callers can reach a field by its text name. Two builders
 * fill the rows, and each sets one member pointer, leaves the other null and sets the kind to
 * match. The lookup searches the same table, so the pointer it gives refers to static storage and
 * needs no release.
 */
#include "Parameters.h"


namespace {

// The whole pointer stays null here, so a reader has to test kind before it applies
// record.*info.whole.
constexpr ParameterInfo Real(const char *name, const char *label, int decimals, double NetworkRecord::*field)
{
    return ParameterInfo{name, label, ParameterKind::Decimal, decimals, field, nullptr};
}

// Decimals is 0 and the real pointer null: an integer field is reached through whole alone.
constexpr ParameterInfo Whole(const char *name, const char *label, int NetworkRecord::*field)
{
    return ParameterInfo{name, label, ParameterKind::Integer, 0, nullptr, field};
}

} // namespace

// The size 24 is repeated in the header and must change with the rows. Too few rows would still
// compile and leave trailing entries with a null name, which FindParameter would then compare.
const std::array<ParameterInfo, 24> kParameters = {{
    Real("nn_A", "Network A parameter.", 3, &NetworkRecord::nn_A),
    Real("nn_Bias", "Network bias.", 3, &NetworkRecord::nn_Bias),
    Real("nn_Beta", "Sigmoid function gradient \xC3\x9F.", 3, &NetworkRecord::nn_Beta),
    Real("nn_dt", "Time increment dt.", 3, &NetworkRecord::nn_dt),
    Real("nn_Tlpf", "Virtual filter RC constant Tlpf.", 3, &NetworkRecord::nn_Tlpf),
    Whole("nn_MinIter", "Minimum number of iterations to run network.", &NetworkRecord::nn_MinIter),
    Real("rq_Min", "Minimum value selectable for request.", 3, &NetworkRecord::rq_Min),
    Real("rq_Max", "Maximum value selectable for request.", 3, &NetworkRecord::rq_Max),
    Whole("rq_Stages", "Number of selectable request stages.", &NetworkRecord::rq_Stages),
    Real("op_MinV", "Minimum output voltage from circuitry.", 3, &NetworkRecord::op_MinV),
    Real("op_MaxV", "Maximum output voltage from circuitry.", 3, &NetworkRecord::op_MaxV),
    Whole("op_Res", "DAC resolution in bits for quantisation.", &NetworkRecord::op_Res),
    Real("op_Conv", "Voltage margin for converged neuron.", 3, &NetworkRecord::op_Conv),
    Real("os_MinOO", "Optical output power at minimum VCSEL output.", 6, &NetworkRecord::os_MinOO),
    Real("os_MaxOO", "Optical output power at maximum VCSEL output.", 6, &NetworkRecord::os_MaxOO),
    Real("os_Spots", "No. of spots created by DOE symmetrical cross.", 3, &NetworkRecord::os_Spots),
    Real("os_Trans", "Percentage transmission of DOE (0 to 100)", 3, &NetworkRecord::os_Trans),
    Real("os_MinDet", "Minimum detector incident optical power.", 6, &NetworkRecord::os_MinDet),
    Real("os_MaxDet", "Maximum detector incident optical power.", 6, &NetworkRecord::os_MaxDet),
    Real("ip_MinV", "Minimum input voltage from detectors.", 3, &NetworkRecord::ip_MinV),
    Real("ip_MaxV", "Maximum input voltage from detectors.", 3, &NetworkRecord::ip_MaxV),
    Whole("ip_Res", "ADC bit resolution for quantsation.", &NetworkRecord::ip_Res),
    Real("ip_MinusNoise", "Maximum negative input noise voltage.", 3, &NetworkRecord::ip_MinusNoise),
    Real("ip_PlusNoise", "Maximum positive input noise voltage.", 3, &NetworkRecord::ip_PlusNoise),
}};

const ParameterInfo *FindParameter(std::string_view name)
{
    for (const ParameterInfo &info : kParameters) {
        // Compares the characters, not the pointers, so case and length must match: "nn_a" does
        // not find nn_A.
        if (name == info.name)
            return &info;
    }
    return nullptr;
}
