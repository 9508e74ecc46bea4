#include "LaneIteration.h"

#include "EngineCross.h"
#include "EngineLevels.h"
#include "EnginePasses.h"
#include "ExactSum.h"

#include <algorithm>
#include <cfenv>

void LanePlanes::Resize(int newRows, int newCols, std::size_t newLanes)
{
    rows = newRows;
    cols = newCols;
    lanes = newLanes;
    const std::size_t size = Neurons() * lanes;
    for (std::vector<double> *plane : {&request, &memory, &output, &optical, &input})
        plane->resize(size);
    noise.resize(lanes);
    settled.resize(lanes);
}

void LanePlanes::MoveLane(std::size_t from, std::size_t to)
{
    const std::size_t n = Neurons();
    std::copy_n(request.data() + from * n, n, request.data() + to * n);
    std::copy_n(memory.data() + from * n, n, memory.data() + to * n);
    noise[to] = noise[from];
}

// The stages of Iterate (Iteration.cpp) on one thread, with the same
// constants: a lane's neurons get the same operations in the same order
// wherever they lie in the batch, and the flags of the batch are those its
// lanes raise. A watched flag that any stage raises is an error of that
// stage in a network alone, so the flags are cleared once, before the first
// stage, and tested once, after the last: a batch that raised one made some
// of its networks fail in this iteration, whichever stage it was.
bool IterateLanes(const NetworkRecord &r, Summation summation, LanePlanes &p)
{
    const std::size_t neurons = p.Neurons();
    const std::size_t total = neurons * p.lanes;
    const double *request = p.request.data();
    double *memory = p.memory.data();
    double *output = p.output.data();
    double *optical = p.optical.data();
    double *input = p.input.data();

    std::feclearexcept(kWatchedFlags);

    // Output stage: the sigmoid of every lane, each lane's count on the
    // values before the DAC (the comparisons of the sigmoid pass), the DAC.
    {
        const double span = r.op_MaxV - r.op_MinV;
        const double minusBeta = -r.nn_Beta;
        const double below = r.op_MinV + r.op_Conv;
        const double above = r.op_MaxV - r.op_Conv;
        const LevelTable &dac = Levels(r.op_MinV, r.op_MaxV, r.op_Res);
        SigmoidPass(request, memory, output, total, span, minusBeta, below, above);
        // Only whether every neuron settled counts: a lane's look ends at
        // its first neuron that did not (the sigmoid pass made every
        // comparison already, with its flags).
        for (std::size_t lane = 0; lane < p.lanes; ++lane) {
            const double *v = output + lane * neurons;
            std::size_t n = 0;
            while (n < neurons && ((below > v[n]) | (above < v[n])))
                ++n;
            p.settled[lane] = n == neurons;
        }
        dac.QuantiseAll(output, total);
    }

    // Input stage: VCSEL and DOE of every lane; each lane's cross sums and
    // its detectors with its own noise, drawn in its row order; the ADC.
    {
        const InputConstants c = InputConstantsOf(r);
        const LevelTable &adc = Levels(r.ip_MinV, r.ip_MaxV, r.ip_Res);
        VcselPass(output, optical, total, c.vcselSlope, c.vcselIntercept, c.transmitted, c.spots);
        if (summation == Summation::Ordered) {
            CrossSumsOfNetworks(optical, p.rows, p.cols, p.lanes, input);
        } else {
            for (std::size_t lane = 0; lane < p.lanes; ++lane)
                ExactCrossSums(optical + lane * neurons, p.rows, p.cols, input + lane * neurons);
        }
        DetectorPassOfNetworks(input, neurons, p.lanes, c.detectorSlope, c.detectorIntercept, c.noiseSpan, c.noiseLow,
                               p.noise.data());
        adc.QuantiseAll(input, total);
    }

    // Memory stage.
    MemoryPass(input, memory, total, r.nn_dt / r.nn_Tlpf, r.nn_Bias, r.nn_A);
    return !std::fetestexcept(kWatchedFlags);
}
