/*
 * Compares the log's text, character for character, with whole expected strings. Network builds a
 * record with default parameters and reset planes, a test may then change its fields, and
 * HeaderAndRequests renders the header and the request line into one string through the append
 * functions. The last test covers the pieces used afterwards: the iteration line, the file names
 * and the number limit. No file is written, so only the formatting is under test.
 */
#include "LogText.h"
#include "example_log.hpp"
#include "NetworkRecord.h"

#include <gtest/gtest.h>

#include <string>

namespace {

NetworkRecord Network(int rows, int cols)
{
    NetworkRecord record;
    record.Rows = rows;
    record.Cols = cols;
    // Rows and Cols must be set before this call, which sizes the planes from them. EXPECT is used
    // because ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(AllocatePlanes(record));
    LoadDefaults(record);
    ResetNeuronStates(record);
    ResetRequestPlane(record);
    return record;
}

std::string HeaderAndRequests(const NetworkRecord &record)
{
    std::string text;
    AppendLogHeader(text, record);
    AppendRequestLine(text, record);
    return text;
}

} // namespace

TEST(LogText, DefaultTwoByTwoHeader)
{
    const std::string expected = kDefaultTwoByTwoLogStart;
    EXPECT_EQ(HeaderAndRequests(Network(2, 2)), expected);
}

TEST(LogText, EveryFieldInItsPlace)
{
    // Two rows and three columns differ, so swapped dimensions would show in the size line.
    NetworkRecord record = Network(2, 3);
    // Distinct values, so that a swapped field shows.
    record.nn_A = 1.0; record.nn_Bias = 2.0; record.nn_Beta = 3.0; record.nn_dt = 4.0;
    record.nn_Tlpf = 5.0; record.nn_MinIter = 6; record.rq_Min = 7.0; record.rq_Max = 8.0;
    record.rq_Stages = 9; record.op_MinV = 10.0; record.op_MaxV = 11.0; record.op_Res = 12;
    record.op_Conv = 13.0; record.os_MinOO = 0.000014; record.os_MaxOO = 0.000015;
    record.os_Spots = 16.0; record.os_Trans = 17.0; record.os_MinDet = 0.000018;
    record.os_MaxDet = 0.000019; record.ip_MinV = 20.0; record.ip_MaxV = 21.0; record.ip_Res = 22;
    record.ip_MinusNoise = -23.0; record.ip_PlusNoise = 24.0;
    // The requests probe rounding to three decimals: 0.0625 is an exact tie and goes to the even
    // 0.062, 1234.5678 becomes 1234.568, -0.0 keeps its sign and 1e-9 prints as 0.000.
    const double requests[2][3] = {{1.0, -2.5, 0.0625}, {1234.5678, -0.0, 1e-9}};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            record.ReqPlane[i][j] = requests[i][j];

    const std::string expected =
        "Neural Network V2.0 Log File\n"
        "\n"
        "Network size: 2 rows and 3 columns.\n"
        "Network parameters: A=1.000, Bias=2.000, Beta=3.000, dt=4.000, Tlpf=5.000 with a minimum of 6 iterations.\n"
        "Request values from 7.000 to 8.000 using 9 stages.\n"
        "Output from 10.000 to 11.000 Volts using 12 bit(s) resolution.\n"
        "Neural system has a convergence margin of 13.000.\n"
        "VCSEL output ranges between 0.000014 and 0.000015 Watts of optical power.\n"
        "DOE creates a symmetrical cross with 16.000 spots with 17.000% transmission.\n"
        "The detector has a response from 0.000018 to 0.000019 Watts of incident optical power.\n"
        "Detector input from 20.000 to 21.000 Volts using 22 bit(s) resolution.\n"
        "Maximum input voltage noise from -23.000 to 24.000 Volts.\n"
        "\n"
        "R, 1.000, -2.500, 0.062, 1234.568, -0.000, 0.000\n";
    EXPECT_EQ(HeaderAndRequests(record), expected);
}

TEST(LogText, IterationLineAndNames)
{
    std::string line;
    // The head is the bare number; each item then brings its own ", " in front, so the line ends
    // without a separator or a line break.
    AppendIterationHead(line, 13);
    for (double v : {0.0, 4.980392156862732, -0.0004, 5.0})
        AppendLogItem(line, v);
    EXPECT_EQ(line, "13, 0.000, 4.980, -0.000, 5.000");

    EXPECT_EQ(LogFileName(0), "Kvor0000.out");
    EXPECT_EQ(LogFileName(42), "Kvor0042.out");
    EXPECT_EQ(LogFileName(9999), "Kvor9999.out");
    // One more than the last number, 9999, so every number below the limit fits the name's four
    // digits.
    EXPECT_EQ(kLogNumberLimit, 10000);
}
