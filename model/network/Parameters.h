#pragma once

#include "NetworkRecord.h"

#include <array>
#include <string_view>

enum class ParameterKind { Decimal, Integer };

// One of the 24 parameters as the setup dialog, the log header and the batch
// driver see it. Exactly one of `real` and `whole` is set.
struct ParameterInfo {
    const char *name;       // field name, e.g. "nn_A"
    const char *label;      // setup-dialog label (UTF-8)
    ParameterKind kind;
    int decimals;           // shown with "%0.<decimals>f"; 0 for integers
    double NetworkRecord::*real;
    int NetworkRecord::*whole;
};

// In setup-dialog order: nn_A .. nn_MinIter, rq_Min, rq_Max, rq_Stages,
// op_MinV, op_MaxV, op_Res, op_Conv, os_MinOO .. os_MaxDet,
// ip_MinV, ip_MaxV, ip_Res, ip_MinusNoise, ip_PlusNoise.
extern const std::array<ParameterInfo, 24> kParameters;

// nullptr when no parameter has that field name.
const ParameterInfo *FindParameter(std::string_view name);
