#pragma once

#include <cstddef>
#include <vector>

// Rows x Cols values stored row after row; plane[i][j] is the neuron in
// row i, column j, both counted from 0.
class Plane {
public:
    void Allocate(int rows, int cols);

    double *operator[](int row) { return values_.data() + std::size_t(row) * std::size_t(cols_); }
    const double *operator[](int row) const { return values_.data() + std::size_t(row) * std::size_t(cols_); }

    double *data() { return values_.data(); }
    const double *data() const { return values_.data(); }
    std::size_t size() const { return values_.size(); }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    bool empty() const { return values_.empty(); }

    void Fill(double value);

private:
    std::vector<double> values_;
    int rows_ = 0;
    int cols_ = 0;
};

// The simulated network: its size, its five planes and its 24 parameters.
// Voltages in volts, optical powers in watts, os_Trans in percent,
// resolutions in bits, nn_dt and nn_Tlpf in one common time unit.
struct NetworkRecord {
    Plane OptPlane;   // power in one DOE spot of each VCSEL (scratch)
    int Rows = 0;
    int Cols = 0;
    Plane OutPlane;   // DAC-quantised output voltage
    Plane InPlane;    // ADC-quantised input voltage
    Plane ReqPlane;   // request value
    Plane MemPlane;   // internal state, full precision

    double nn_A = 0.0;
    double nn_Bias = 0.0;
    double nn_Beta = 0.0;
    double nn_dt = 0.0;
    double nn_Tlpf = 0.0;
    int nn_MinIter = 0;

    double rq_Min = 0.0;
    double rq_Max = 0.0;
    int rq_Stages = 0;

    double op_MinV = 0.0;
    double op_MaxV = 0.0;
    double op_Conv = 0.0;
    int op_Res = 0;

    double os_MinOO = 0.0;
    double os_MaxOO = 0.0;
    double os_Spots = 0.0;
    double os_Trans = 0.0;
    double os_MinDet = 0.0;
    double os_MaxDet = 0.0;

    double ip_MinV = 0.0;
    double ip_MaxV = 0.0;
    double ip_MinusNoise = 0.0;
    double ip_PlusNoise = 0.0;
    int ip_Res = 0;
};

// The window program's size dialog offers kMinNetworkSize to kMaxNetworkSize;
// the headless tools (nn-batch, nnsim, sweeps) take up to kMaxToolNetworkSize,
// where the five planes hold 5 x 8 x 4096 x 4096 bytes = 640 MiB.
inline constexpr int kMinNetworkSize = 2;
inline constexpr int kMaxNetworkSize = 100;
inline constexpr int kMaxToolNetworkSize = 4096;
inline constexpr int kDefaultNetworkSize = 8;

// Allocates the five planes for Rows x Cols, sets output, input, request and
// memory values to 0.0 and loads the defaults. Returns false when the memory
// cannot be had; the record's planes are then unusable.
bool AllocatePlanes(NetworkRecord &record);

// Writes the default of every parameter; size and planes are untouched.
void LoadDefaults(NetworkRecord &record);

// Output to op_MinV, input to ip_MinV, memory to 0.0 (start and Reset Network).
void ResetNeuronStates(NetworkRecord &record);

// Every request value to rq_Min (start, and when the request limits change).
void ResetRequestPlane(NetworkRecord &record);
