/*
 * Gives a record's planes their storage and starting values, and its parameters their defaults.
 * AllocatePlanes reads Rows and Cols from the record, so they must be set first, and it overwrites
 * parameters through LoadDefaults.
 */
#include "NetworkRecord.h"

#include <new>
#include <stdexcept>

void Plane::Allocate(int rows, int cols)
{
    // Tested before the casts: as std::size_t, -1 times -1 wraps to 1 and would pass for a
    // one-element plane.
    if (rows < 0 || cols < 0)
        throw std::length_error("negative plane size");
    values_.assign(std::size_t(rows) * std::size_t(cols), 0.0);
    // Stored after assign, so a failed allocation leaves the former dimensions in place.
    rows_ = rows;
    cols_ = cols;
}

void Plane::Fill(double value)
{
    for (double &v : values_)
        v = value;
}

bool AllocatePlanes(NetworkRecord &record)
{
    try {
        record.OptPlane.Allocate(record.Rows, record.Cols);
        record.OutPlane.Allocate(record.Rows, record.Cols);
        record.InPlane.Allocate(record.Rows, record.Cols);
        record.ReqPlane.Allocate(record.Rows, record.Cols);
        record.MemPlane.Allocate(record.Rows, record.Cols);
    } catch (const std::bad_alloc &) {
        // Planes allocated before the failure keep their new size, and the parameters stay as they
        // were.
        return false;
    } catch (const std::length_error &) {
        return false;
    }
    // Allocate has already set every element to 0.0, OptPlane included,
    // although nothing reads OptPlane before the input stage writes it.
    LoadDefaults(record);
    return true;
}

void LoadDefaults(NetworkRecord &record)
{
    record.nn_A = 1250.0;
    record.nn_Bias = 50.0;
    record.nn_Beta = 0.02;
    record.nn_dt = 0.1;
    record.nn_Tlpf = 3.0;
    record.nn_MinIter = 5;

    record.rq_Min = 0.0;
    record.rq_Max = 10.0;
    record.rq_Stages = 11;

    record.op_MinV = 0.0;
    record.op_MaxV = 5.0;
    record.op_Conv = 0.01;
    record.op_Res = 8;

    record.os_MinOO = 0.0001;
    record.os_MaxOO = 0.0015;
    record.os_Spots = 28.0;
    record.os_Trans = 60.0;
    record.os_MinDet = 0.00003;
    record.os_MaxDet = 0.00045;

    record.ip_MinV = 0.0;
    record.ip_MaxV = 5.0;
    record.ip_MinusNoise = -0.01;
    record.ip_PlusNoise = 0.01;
    record.ip_Res = 8;
}

void ResetNeuronStates(NetworkRecord &record)
{
    // Uses the limits held at this moment, so load or change parameters before resetting.
    record.OutPlane.Fill(record.op_MinV);
    record.InPlane.Fill(record.ip_MinV);
    record.MemPlane.Fill(0.0);
}

void ResetRequestPlane(NetworkRecord &record)
{
    record.ReqPlane.Fill(record.rq_Min);
}
