/*
 * Checks the network record: its parameter table, its defaults, storing parameters from text, and
 * the allocation and reset of its planes. The table is compared entry by entry with a written-out
 * copy of the setup dialog's rows. Tests of defaults first fill the parameters with values no
 * default has, so that a field left unset shows. Plane tests depend on an order of calls:
 * dimensions first, then AllocatePlanes, which also loads the defaults, then any parameters of the
 * test's own, then the resets that use them.
 */
#include "NetworkRecord.h"
#include "NumberText.h"
#include "ParameterText.h"
#include "Parameters.h"
#include "sanitizer.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

// The setup dialog's rows: field, label, and the text with the defaults.
struct Row {
    const char *name;
    const char *label;
    // What FormatParameter must give after LoadDefaults: six decimals for the optical powers in
    // Watts, three for the other decimal parameters, none for integers.
    const char *defaultText;
};

// The order matters, because the test reads this array and kParameters with the same index. A
// parameter added there needs its row at the same place here. Labels are compared byte for byte,
// so their spelling must be kept identical in both.
const Row kDialogRows[24] = {
    {"nn_A", "Network A parameter.", "1250.000"},
    {"nn_Bias", "Network bias.", "50.000"},
    {"nn_Beta", "Sigmoid function gradient \xC3\x9F.", "0.020"},
    {"nn_dt", "Time increment dt.", "0.100"},
    {"nn_Tlpf", "Virtual filter RC constant Tlpf.", "3.000"},
    {"nn_MinIter", "Minimum number of iterations to run network.", "5"},
    {"rq_Min", "Minimum value selectable for request.", "0.000"},
    {"rq_Max", "Maximum value selectable for request.", "10.000"},
    {"rq_Stages", "Number of selectable request stages.", "11"},
    {"op_MinV", "Minimum output voltage from circuitry.", "0.000"},
    {"op_MaxV", "Maximum output voltage from circuitry.", "5.000"},
    {"op_Res", "DAC resolution in bits for quantisation.", "8"},
    {"op_Conv", "Voltage margin for converged neuron.", "0.010"},
    {"os_MinOO", "Optical output power at minimum VCSEL output.", "0.000100"},
    {"os_MaxOO", "Optical output power at maximum VCSEL output.", "0.001500"},
    {"os_Spots", "No. of spots created by DOE symmetrical cross.", "28.000"},
    {"os_Trans", "Percentage transmission of DOE (0 to 100)", "60.000"},
    {"os_MinDet", "Minimum detector incident optical power.", "0.000030"},
    {"os_MaxDet", "Maximum detector incident optical power.", "0.000450"},
    {"ip_MinV", "Minimum input voltage from detectors.", "0.000"},
    {"ip_MaxV", "Maximum input voltage from detectors.", "5.000"},
    {"ip_Res", "ADC bit resolution for quantsation.", "8"},
    {"ip_MinusNoise", "Maximum negative input noise voltage.", "-0.010"},
    {"ip_PlusNoise", "Maximum positive input noise voltage.", "0.010"},
};

// Every parameter set to a value no default has.
void Scramble(NetworkRecord &record)
{
    // Going through the table reaches a newly listed parameter without a change here. The kind
    // selects which member pointer may be used; the other one is null.
    for (const ParameterInfo &info : kParameters) {
        if (info.kind == ParameterKind::Integer)
            record.*info.whole = -77;
        else
            record.*info.real = -77.5;
    }
}

// A record with cleared planes and default parameters. Parameters have to be changed after this
// call, since AllocatePlanes overwrites them.
NetworkRecord Allocated(int rows, int cols)
{
    NetworkRecord record;
    record.Rows = rows;
    record.Cols = cols;
    EXPECT_TRUE(AllocatePlanes(record));
    return record;
}

} // namespace

TEST(Parameters, TableFollowsTheSetupDialog)
{
    NetworkRecord record;
    LoadDefaults(record);
    for (std::size_t k = 0; k < kParameters.size(); ++k) {
        const ParameterInfo &info = kParameters[k];
        // Adds the parameter's name to any failure message in this pass of the loop.
        SCOPED_TRACE(kDialogRows[k].name);
        EXPECT_STREQ(info.name, kDialogRows[k].name);
        EXPECT_STREQ(info.label, kDialogRows[k].label);
        EXPECT_EQ(FormatParameter(record, info), kDialogRows[k].defaultText);
        // Exactly one of the two field pointers, matching the kind.
        EXPECT_EQ(info.real != nullptr, info.kind == ParameterKind::Decimal);
        EXPECT_EQ(info.whole != nullptr, info.kind == ParameterKind::Integer);
        // Compares addresses: the lookup must return the table's own entry, not an equal copy.
        EXPECT_EQ(FindParameter(info.name), &info);
    }
    // Names match exactly. Another case, an empty name or a trailing space finds nothing and gives
    // null.
    EXPECT_EQ(FindParameter("nn_a"), nullptr);
    EXPECT_EQ(FindParameter(""), nullptr);
    EXPECT_EQ(FindParameter("nn_A "), nullptr);
}

TEST(Parameters, DefaultsAreTheNearestDoubles)
{
    NetworkRecord record;
    // Without this, values already present in a new record could pass for the work of
    // LoadDefaults.
    Scramble(record);
    LoadDefaults(record);
    EXPECT_EQ(record.nn_A, 1250.0);
    // EXPECT_EQ compares doubles exactly, so a default that went through float or picked up a
    // rounding error would fail.
    EXPECT_EQ(record.nn_Beta, 0.02);
    EXPECT_EQ(record.nn_dt, 0.1);
    EXPECT_EQ(record.op_Conv, 0.01);
    EXPECT_EQ(record.os_MinOO, 0.0001);
    EXPECT_EQ(record.os_MaxOO, 0.0015);
    EXPECT_EQ(record.os_MinDet, 0.00003);
    EXPECT_EQ(record.os_MaxDet, 0.00045);
    EXPECT_EQ(record.ip_MinusNoise, -0.01);
    EXPECT_EQ(record.ip_PlusNoise, 0.01);
    EXPECT_EQ(record.nn_MinIter, 5);
    EXPECT_EQ(record.rq_Stages, 11);
    EXPECT_EQ(record.op_Res, 8);
    EXPECT_EQ(record.ip_Res, 8);
}

TEST(Parameters, StoreUsesTheStrictConversions)
{
    NetworkRecord record;
    LoadDefaults(record);
    // The lookups are dereferenced unchecked, which is sound only while the table holds these
    // three names.
    const ParameterInfo &minOO = *FindParameter("os_MinOO");
    const ParameterInfo &opRes = *FindParameter("op_Res");
    const ParameterInfo &dt = *FindParameter("nn_dt");

    // An empty result means the value was stored; otherwise the result is the error message.
    EXPECT_EQ(StoreParameter(record, minOO, "1e-4"), "");
    EXPECT_EQ(record.os_MinOO, 1e-4);
    EXPECT_EQ(FormatParameter(record, minOO), "0.000100");

    EXPECT_EQ(StoreParameter(record, dt, "0.0004"), "");
    EXPECT_EQ(record.nn_dt, 0.0004);
    // The field keeps 0.0004 although three decimals show 0.000. The displayed text is therefore
    // no substitute for the value: storing it back would set 0.
    EXPECT_EQ(FormatParameter(record, dt), "0.000");

    // Only the conversion is checked, not whether the number makes sense for the field, so a
    // resolution of -3 is stored.
    EXPECT_EQ(StoreParameter(record, opRes, " -3"), "");
    EXPECT_EQ(record.op_Res, -3);

    // A failed conversion names the text and leaves the field alone.
    EXPECT_EQ(StoreParameter(record, opRes, "7.5"), "'7.5' is not a valid integer value");
    EXPECT_EQ(record.op_Res, -3);
    EXPECT_EQ(StoreParameter(record, dt, "abc"), "'abc' is not a valid floating point value");
    EXPECT_EQ(record.nn_dt, 0.0004);
    EXPECT_EQ(StoreParameter(record, dt, "1,5"), "'1,5' is not a valid floating point value");
    // One more than the largest 32-bit integer is refused instead of wrapping to a negative
    // number.
    EXPECT_EQ(StoreParameter(record, opRes, "2147483648"), "'2147483648' is not a valid integer value");
    EXPECT_EQ(record.op_Res, -3);
}

TEST(NetworkRecord, AllocateClearsAndLoadsDefaults)
{
    const struct {
        int rows, cols;
    } sizes[] = {{2, 2}, {3, 7}, {100, 100}};
    for (const auto &size : sizes) {
        NetworkRecord record;
        // AllocatePlanes has to replace these values with the defaults, while it takes Rows and
        // Cols as its input.
        Scramble(record);
        record.Rows = size.rows;
        record.Cols = size.cols;
        ASSERT_TRUE(AllocatePlanes(record));
        EXPECT_EQ(record.nn_A, 1250.0);
        EXPECT_EQ(record.ip_Res, 8);
        for (const Plane *plane : {&record.OptPlane, &record.OutPlane, &record.InPlane, &record.ReqPlane, &record.MemPlane}) {
            EXPECT_EQ(plane->rows(), size.rows);
            EXPECT_EQ(plane->cols(), size.cols);
            ASSERT_EQ(plane->size(), std::size_t(size.rows * size.cols));
        }
        // OptPlane is left out: its size is checked above, but its content after allocation is
        // not.
        for (const Plane *plane : {&record.OutPlane, &record.InPlane, &record.ReqPlane, &record.MemPlane}) {
            for (std::size_t k = 0; k < plane->size(); ++k)
                ASSERT_EQ(plane->data()[k], 0.0);
        }
    }
}

TEST(NetworkRecord, PlanesAreIndexedRowThenColumn)
{
    // With 3 rows and 7 columns a mix-up of the two shows: [2][4] is element 2 * 7 + 4 = 18,
    // whereas column order would put it at 4 * 3 + 2 = 14.
    NetworkRecord record = Allocated(3, 7);
    record.ReqPlane[2][4] = 9.0;
    record.ReqPlane[1][6] = 8.0;
    EXPECT_EQ(record.ReqPlane.data()[2 * 7 + 4], 9.0);
    EXPECT_EQ(record.ReqPlane.data()[1 * 7 + 6], 8.0);
    // Element 14, directly after [1][6] at 13, so a write that ran into the next row would be
    // seen.
    EXPECT_EQ(record.ReqPlane[2][0], 0.0);
}

TEST(NetworkRecord, ResetsUseTheParametersInForce)
{
    NetworkRecord record = Allocated(3, 4);
    // Nonzero fills, so that a plane cleared or reset by mistake is noticed.
    record.ReqPlane.Fill(4.0);
    record.OptPlane.Fill(6.0);
    record.MemPlane.Fill(-3.0);
    record.op_MinV = 0.5;
    record.ip_MinV = -1.25;
    record.rq_Min = 2.0;

    const int rows = record.Rows, cols = record.Cols;
    const double nnA = record.nn_A;
    // Must leave the dimensions and the plane contents alone. nn_A was already at its default from
    // the allocation, so it stays the same.
    LoadDefaults(record);   // parameters only
    EXPECT_EQ(record.Rows, rows);
    EXPECT_EQ(record.Cols, cols);
    EXPECT_EQ(record.nn_A, nnA);
    EXPECT_EQ(record.ReqPlane[2][3], 4.0);
    EXPECT_EQ(record.MemPlane[0][0], -3.0);

    // Set again because LoadDefaults has just put the defaults back; the resets below must use
    // these values.
    record.op_MinV = 0.5;
    record.ip_MinV = -1.25;
    record.rq_Min = 2.0;
    // Output and input go to their minimum voltages and memory to 0. The requests keep 4.0 even
    // though rq_Min is now 2.0, since only ResetRequestPlane applies it.
    ResetNeuronStates(record);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            EXPECT_EQ(record.OutPlane[i][j], 0.5);
            EXPECT_EQ(record.InPlane[i][j], -1.25);
            EXPECT_EQ(record.MemPlane[i][j], 0.0);
            EXPECT_EQ(record.ReqPlane[i][j], 4.0);   // kept
            EXPECT_EQ(record.OptPlane[i][j], 6.0);   // scratch, untouched
        }
    }
    ResetRequestPlane(record);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j)
            EXPECT_EQ(record.ReqPlane[i][j], 2.0);
    }
}

TEST(NetworkRecord, AllocationFailureIsReported)
{
    NetworkRecord record;
    // INT_MAX squared is about 2 to the power 62 elements; at 8 bytes each, the size no longer
    // fits in 64 bits. The call must report failure rather than allocate a wrapped, smaller size.
    record.Rows = INT_MAX;
    record.Cols = INT_MAX;
    EXPECT_FALSE(AllocatePlanes(record));

    // A real shortage: the address space is capped below one plane's size.
    if (kAddressSanitizer)
        GTEST_SKIP() << "needs a build without AddressSanitizer, whose shadow memory does not fit under an "
                        "address-space cap";
    // One plane of 20000 x 20000 doubles needs 3.2 GB, far above the cap of 256 MiB. The cap is
    // set in a child process and ends with it. Exit code 0 means AllocatePlanes returned false; an
    // escaping exception or a crash would not produce it.
    EXPECT_EXIT(
        {
            rlimit cap;
            cap.rlim_cur = cap.rlim_max = 256u << 20;
            setrlimit(RLIMIT_AS, &cap);
            NetworkRecord big;
            big.Rows = 20000;
            big.Cols = 20000;
            _exit(AllocatePlanes(big) ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}
