/*
 * Builds the log's file names, header, request line and iteration items as text; it opens and
 * writes no file. Numbers go through AppendInt and AppendFixed, so the text does not change with
 * the locale. Except for LogFileName, which returns a new string, the functions add to the end of
 * the caller's string, so several parts can be gathered in one.
 */
#include "LogText.h"

#include "NumberText.h"

std::string LogFileName(int number)
{
    // "%04d": at least four digits, zero padded after the sign.
    std::string digits;
    // Widened before the negation, because the smallest int has no positive counterpart in int.
    AppendInt(digits, number < 0 ? -static_cast<long long>(number) : number);
    std::string name = "Kvor";
    if (number < 0)
        name += '-';
    // The sign takes one of the four places: 7 gives Kvor0007.out, -5 gives Kvor-005.out, and
    // 12345 keeps all its digits.
    const std::size_t width = number < 0 ? 3 : 4;
    if (digits.size() < width)
        name.append(width - digits.size(), '0');
    name += digits;
    name += ".out";
    return name;
}

namespace {

// The header's lines by the part of the network they describe.
void AppendNetworkLines(std::string &text, const NetworkRecord &r)
{
    text += "Network size: ";
    AppendInt(text, r.Rows);
    text += " rows and ";
    AppendInt(text, r.Cols);
    text += " columns.\n";

    // Three decimals are all that is kept, so a value of 0.0004 reads 0.000 and the header cannot
    // restore the parameters exactly.
    text += "Network parameters: A=";
    AppendFixed(text, r.nn_A, 3);
    text += ", Bias=";
    AppendFixed(text, r.nn_Bias, 3);
    text += ", Beta=";
    AppendFixed(text, r.nn_Beta, 3);
    text += ", dt=";
    AppendFixed(text, r.nn_dt, 3);
    text += ", Tlpf=";
    AppendFixed(text, r.nn_Tlpf, 3);
    text += " with a minimum of ";
    AppendInt(text, r.nn_MinIter);
    text += " iterations.\n";

    text += "Request values from ";
    AppendFixed(text, r.rq_Min, 3);
    text += " to ";
    AppendFixed(text, r.rq_Max, 3);
    text += " using ";
    AppendInt(text, r.rq_Stages);
    text += " stages.\n";
}

void AppendOutputLines(std::string &text, const NetworkRecord &r)
{
    text += "Output from ";
    AppendFixed(text, r.op_MinV, 3);
    text += " to ";
    AppendFixed(text, r.op_MaxV, 3);
    text += " Volts using ";
    AppendInt(text, r.op_Res);
    text += " bit(s) resolution.\n";

    text += "Neural system has a convergence margin of ";
    AppendFixed(text, r.op_Conv, 3);
    text += ".\n";

    // Optical powers get six decimals where voltages get three: 0.00025 would read 0.000 with
    // three but reads 0.000250 here.
    text += "VCSEL output ranges between ";
    AppendFixed(text, r.os_MinOO, 6);
    text += " and ";
    AppendFixed(text, r.os_MaxOO, 6);
    text += " Watts of optical power.\n";

    text += "DOE creates a symmetrical cross with ";
    AppendFixed(text, r.os_Spots, 3);
    text += " spots with ";
    AppendFixed(text, r.os_Trans, 3);
    text += "% transmission.\n";
}

void AppendInputLines(std::string &text, const NetworkRecord &r)
{
    text += "The detector has a response from ";
    AppendFixed(text, r.os_MinDet, 6);
    text += " to ";
    AppendFixed(text, r.os_MaxDet, 6);
    text += " Watts of incident optical power.\n";

    text += "Detector input from ";
    AppendFixed(text, r.ip_MinV, 3);
    text += " to ";
    AppendFixed(text, r.ip_MaxV, 3);
    text += " Volts using ";
    AppendInt(text, r.ip_Res);
    text += " bit(s) resolution.\n";

    text += "Maximum input voltage noise from ";
    AppendFixed(text, r.ip_MinusNoise, 3);
    text += " to ";
    AppendFixed(text, r.ip_PlusNoise, 3);
    text += " Volts.\n\n";
}

} // namespace

void AppendLogHeader(std::string &text, const NetworkRecord &r)
{
    // The title and its blank line are two of the thirteen lines; the helpers add three, four and
    // four, the last being blank.
    text += "Neural Network V2.0 Log File\n\n";
    AppendNetworkLines(text, r);
    AppendOutputLines(text, r);
    AppendInputLines(text, r);
}

void AppendRequestLine(std::string &text, const NetworkRecord &record)
{
    // Each item brings its own leading comma, so the values 1 and 2.5 give "R, 1.000, 2.500".
    text += 'R';
    for (int i = 0; i < record.Rows; ++i) {
        const double *row = record.ReqPlane[i];
        for (int j = 0; j < record.Cols; ++j)
            AppendLogItem(text, row[j]);
    }
    text += '\n';
}

void AppendIterationHead(std::string &text, int iteration)
{
    AppendInt(text, iteration);
}

void AppendLogItem(std::string &text, double value)
{
    // With the separator in front, no item has to know whether it is the last.
    text += ", ";
    AppendFixed(text, value, 3);
}
