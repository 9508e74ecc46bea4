/*
 * Advances a NetworkRecord by one iteration, one plane at a time. The output stage turns MemPlane
 * into OutPlane, the input stage carries that through OptPlane into InPlane, and the memory stage
 * folds InPlane back into MemPlane for the next iteration. Each stage reads what the one before
 * wrote, so their order matters, as does the order of additions, which decides the last bits.
 */
#include "Literal.h"

#include "CorrectExp.h"
#include "LogText.h"

#include <cmath>
#include <limits>

namespace literal {

double Quantise(double minimum, double maximum, double bits, double value)
{
    if (value <= minimum)
        return minimum;
    if (value >= maximum)
        return maximum;
    double steps = std::pow(2.0, bits) - 1.0;
    double step = (maximum - minimum) / steps;
    double level = minimum;
    while (value >= level) {
        double next = level + step;
        if (next == level)
            return std::numeric_limits<double>::quiet_NaN();
        level = next;
    }
    // Subtracting the step again can differ in the last bit from the level the walk passed
    // through.
    double lower = level - step;
    if (std::fabs(lower - value) <= std::fabs(level - value))
        return lower;
    return level;
}

void OutputStage(NetworkRecord &r, int iteration, bool &converged, std::string *line, int *settled)
{
    int count = 0;
    if (line)
        line->clear();

    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j)
            r.OutPlane[i][j] = (r.op_MaxV - r.op_MinV) * r.ReqPlane[i][j] / (1 + CorrectExp(-r.nn_Beta * r.MemPlane[i][j]));

    if (line)
        AppendIterationHead(*line, iteration);

    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j) {
            // Settling is judged on the voltage before quantising, within op_Conv of either rail.
            double v = r.OutPlane[i][j];
            if (r.op_MinV + r.op_Conv > v)
                ++count;
            else if (r.op_MaxV - r.op_Conv < v)
                ++count;
            r.OutPlane[i][j] = Quantise(r.op_MinV, r.op_MaxV, r.op_Res, v);
            if (line)
                AppendLogItem(*line, r.OutPlane[i][j]);
        }

    if (line)
        *line += "\n";

    // Only ever sets the flag; clearing it is left to the caller. With nn_MinIter 10, iteration 11
    // is the earliest that can converge.
    if (count == r.Rows * r.Cols && iteration > r.nn_MinIter)
        converged = true;
    if (settled)
        *settled = count;
}

void VcselStage(NetworkRecord &r)
{
    double slope = (r.os_MaxOO - r.os_MinOO) / (r.op_MaxV - r.op_MinV);
    double intercept = r.os_MinOO - slope * r.op_MinV;
    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j)
            r.OptPlane[i][j] = slope * r.OutPlane[i][j] + intercept;

    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j)
            r.OptPlane[i][j] = (0.01 * r.os_Trans) * r.OptPlane[i][j] / r.os_Spots;
}

void DetectorStage(NetworkRecord &r, NoiseGenerator &noise)
{
    const double slope = (r.ip_MaxV - r.ip_MinV) / (r.os_MaxDet - r.os_MinDet);
    const double intercept = r.ip_MinV - slope * r.os_MinDet;
    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j)
            r.InPlane[i][j] = slope * r.InPlane[i][j] + intercept;

    // Draws one number per neuron, row by row; 0 adds ip_MinusNoise, 32767 about ip_PlusNoise.
    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j) {
            int random = noise.Next();
            r.InPlane[i][j] = (random * (1.0 / 32767) * (r.ip_PlusNoise - r.ip_MinusNoise) + r.ip_MinusNoise)
                + r.InPlane[i][j];
        }

    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j)
            r.InPlane[i][j] = Quantise(r.ip_MinV, r.ip_MaxV, r.ip_Res, r.InPlane[i][j]);
}

void InputStage(NetworkRecord &r, NoiseGenerator &noise)
{
    VcselStage(r);

    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j)
            r.InPlane[i][j] = 0.0;

    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j) {
            // Column partners come first, then row partners, without the neuron itself: 4 terms in
            // a 3 by 3 plane.
            for (int k = 0; k < r.Rows; ++k)
                if (k != i)
                    r.InPlane[i][j] = r.InPlane[i][j] + r.OptPlane[k][j];
            for (int k = 0; k < r.Cols; ++k)
                if (k != j)
                    r.InPlane[i][j] = r.InPlane[i][j] + r.OptPlane[i][k];
        }

    DetectorStage(r, noise);
}

void MemoryStage(NetworkRecord &r)
{
    // With nn_dt / nn_Tlpf 0.1, bias 1, nn_A 2 and input 3, the state changes by 0.1 * (1 - 6) =
    // -0.5.
    for (int i = 0; i < r.Rows; ++i)
        for (int j = 0; j < r.Cols; ++j)
            r.MemPlane[i][j] = (r.nn_dt / r.nn_Tlpf) * (r.nn_Bias - r.nn_A * r.InPlane[i][j]) + r.MemPlane[i][j];
}

void Iterate(NetworkRecord &record, int &iteration, bool &converged, NoiseGenerator &noise, std::string *line,
             int *settled)
{
    ++iteration;
    literal::OutputStage(record, iteration, converged, line, settled);
    literal::InputStage(record, noise);
    literal::MemoryStage(record);
}

} // namespace literal
