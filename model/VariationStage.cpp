/*
 * Turns neuron outputs into detector inputs for a chip whose devices each have their own gain,
 * offset and spot factor. The constructor reorders the spot factors once into two tables suited to
 * the summing loops; InputStage then only reads them, going from output to optical power, cross
 * sums, detector scaling, noise and quantised input. Arithmetic errors are found through the
 * sticky floating-point flags, cleared before the first pass and read after the last. Iterate runs
 * this stage between the output and memory stages and goes no further once one reports an error.
 */
#include "VariationStage.h"

#include "EngineCross.h"
#include "EngineLevels.h"
#include "EnginePasses.h"
#include "EngineSimd.h"

#include <cfenv>
#include <stdexcept>
#include <string>

// The chip stores its factors by source neuron: first the other rows of its column, then the other
// columns of its row, with the source itself left out. The tables are indexed by receiving
// detector instead, so that the factors for a whole row of detectors lie side by side.
ChipModel::ChipModel(Chip chip) : chip_(std::move(chip))
{
    const int rows = chip_.rows, cols = chip_.cols;
    const std::size_t spots = std::size_t(chip_.SpotsPerNeuron());
    // Without spot variation the tables stay empty; InputStage tests the same setting before it
    // touches them.
    if (chip_.settings.spot_sd == 0.0 || rows == 0 || cols == 0)
        return;
    const double *efficiency = chip_.spot_efficiency.data();
    weightBounds_ = WeightBoundsOf(efficiency, chip_.spot_efficiency.size());
    // Entry (i, k, j) is the factor from source (k, j) to detector (i, j). Entries with k == i
    // have no spot and keep the 1.0.
    columnWeights_.assign(std::size_t(rows) * rows * cols, 1.0);
    rowWeights_.assign(std::size_t(rows) * cols * cols, 1.0);
    for (int i = 0; i < rows; ++i) {
        // Slots past the source's own row move down by one. With 3 rows, source row 0 reaches row
        // 2 through slot 1, while source row 2 reaches row 0 through slot 0.
        for (int k = 0; k < rows; ++k)
            if (k != i)
                for (int j = 0; j < cols; ++j)
                    columnWeights_[(std::size_t(i) * rows + k) * cols + j]
                        = efficiency[(std::size_t(k) * cols + j) * spots + std::size_t(i < k ? i : i - 1)];
        // Row partners follow the rows - 1 column slots: with 3 rows, source column 2 reaches
        // column 3 in slot 2 + 2 = 4.
        for (int k = 0; k < cols; ++k)
            for (int j = 0; j < cols; ++j)
                if (j != k)
                    rowWeights_[(std::size_t(i) * cols + k) * cols + j]
                        = efficiency[(std::size_t(i) * cols + k) * spots + std::size_t(rows - 1 + (j < k ? j : j - 1))];
    }
}

namespace {

// Inexact and underflow are left out: ordinary rounding raises inexact all the time.
constexpr int kWatchedFlags = FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO;

// Several flags can be up at once, and the order of the tests decides which is reported: an
// overflow whose infinity later gives an invalid operation counts as Overflow.
FpError RaisedError()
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

// The cross sums with a factor on every spot, one row of detectors at a
// time: each detector's sum starts at +0.0, takes its column partners top
// to bottom, then its row partners left to right, each spot's power rounded
// as a product before it is added. Across the row the detectors are
// independent, so the inner loops run in vectors.
[[gnu::always_inline]] inline void WeightedSums(const double *opt, int rows, int cols, const double *columnWeights,
                                                const double *rowWeights, double *sums)
{
    for (int i = 0; i < rows; ++i) {
        double *sum = sums + std::size_t(i) * cols;
        for (int j = 0; j < cols; ++j)
            sum[j] = 0.0;
        for (int k = 0; k < rows; ++k) {
            // A detector gets no light from its own neuron; the rest of row i comes in below.
            if (k == i)
                continue;
            const double *power = opt + std::size_t(k) * cols;
            const double *weight = columnWeights + (std::size_t(i) * rows + k) * cols;
            for (int j = 0; j < cols; ++j)
                sum[j] = sum[j] + power[j] * weight[j];
        }
        const double *power = opt + std::size_t(i) * cols;
        for (int k = 0; k < cols; ++k) {
            const double spot = power[k];
            const double *weight = rowWeights + (std::size_t(i) * cols + k) * cols;
            // Two loops around j == k leave out the source's own column without a test inside the
            // loop.
            for (int j = 0; j < k; ++j)
                sum[j] = sum[j] + spot * weight[j];
            for (int j = k + 1; j < cols; ++j)
                sum[j] = sum[j] + spot * weight[j];
        }
    }
}

// The body is inlined into each wrapper and so compiled for that wrapper's instruction set; one
// copy of the loops keeps the order of additions the same in all of them.
#define NN_WEIGHTED(Name, Target)                                                                              \
    Target void WeightedSums##Name(const double *opt, int rows, int cols, const double *columnWeights,        \
                                   const double *rowWeights, double *sums)                                     \
    {                                                                                                          \
        WeightedSums(opt, rows, cols, columnWeights, rowWeights, sums);                                        \
    }

NN_WEIGHTED(Sse2, )
#if defined(__x86_64__)
NN_WEIGHTED(Avx2, __attribute__((target("avx2"))))
NN_WEIGHTED(Avx512, __attribute__((target("avx512f,prefer-vector-width=512"))))
#endif

#undef NN_WEIGHTED

void WeightedCrossSums(const double *opt, int rows, int cols, const double *columnWeights, const double *rowWeights,
                       double *sums)
{
#if defined(__x86_64__)
    switch (ActiveSimdPath()) {
    case SimdPath::Avx512:
        return WeightedSumsAvx512(opt, rows, cols, columnWeights, rowWeights, sums);
    case SimdPath::Avx2:
        return WeightedSumsAvx2(opt, rows, cols, columnWeights, rowWeights, sums);
    case SimdPath::Sse2:
    case SimdPath::Portable:   // two lanes with no target, as on every architecture
        break;
    }
#endif
    // Also the only path on other architectures, where the switch is not compiled.
    WeightedSumsSse2(opt, rows, cols, columnWeights, rowWeights, sums);
}

} // namespace

StageResult ChipModel::InputStage(NetworkRecord &record, NoiseGenerator &noise, Summation summation) const
{
    // The chip's arrays are indexed with the record's dimensions below, so a mismatch must be
    // refused before any plane is written.
    if (record.Rows != chip_.rows || record.Cols != chip_.cols)
        throw std::invalid_argument("The chip was drawn for " + std::to_string(chip_.rows) + " x "
                                    + std::to_string(chip_.cols) + " neurons, the network has "
                                    + std::to_string(record.Rows) + " x " + std::to_string(record.Cols) + ".");
    // The flags are sticky: one left up by earlier work would be reported as this stage's error.
    std::feclearexcept(kWatchedFlags);
    const VariationSettings &v = chip_.settings;
    const int rows = record.Rows;
    const int cols = record.Cols;
    const std::size_t neurons = std::size_t(rows) * std::size_t(cols);
    const double *output = record.OutPlane.data();
    double *optical = record.OptPlane.data();
    double *input = record.InPlane.data();

    const InputConstants c = InputConstantsOf(record);
    // The gain scales the emitted power, intercept included, before transmission and the split
    // over the spots.
    if (v.vcsel_gain_sd != 0.0) {
        const double *gain = chip_.vcsel_gain.data();
        for (std::size_t n = 0; n < neurons; ++n)
            optical[n] = c.transmitted * ((c.vcselSlope * output[n] + c.vcselIntercept) * gain[n]) / c.spots;
    } else {
        VcselPass(output, optical, neurons, c.vcselSlope, c.vcselIntercept, c.transmitted, c.spots);
    }

    if (summation == Summation::Exact) {
        if (v.spot_sd != 0.0)
            ExactWeightedCrossSums(optical, rows, cols, columnWeights_.data(), rowWeights_.data(), weightBounds_,
                                   input);
        else
            ExactCrossSums(optical, rows, cols, input);
    } else if (v.spot_sd != 0.0) {
        WeightedCrossSums(optical, rows, cols, columnWeights_.data(), rowWeights_.data(), input);
    } else {
        CrossSums(optical, rows, cols, input);
    }

    // Here the gain scales only the summed light, not the intercept: with slope 2, intercept 1,
    // sum 3 and gain 1.1 the input is 2 * 3.3 + 1 = 7.6, not 7.7.
    if (v.detector_gain_sd != 0.0) {
        const double *gain = chip_.detector_gain.data();
        for (std::size_t n = 0; n < neurons; ++n)
            input[n] = c.detectorSlope * (input[n] * gain[n]) + c.detectorIntercept;
    } else {
        for (std::size_t n = 0; n < neurons; ++n)
            input[n] = c.detectorSlope * input[n] + c.detectorIntercept;
    }
    if (v.detector_offset_sd != 0.0) {
        const double *offset = chip_.detector_offset.data();
        for (std::size_t n = 0; n < neurons; ++n)
            input[n] = input[n] + offset[n];
    }

    // This tests whether the setting is present, not its value: an sd of 0 still takes the
    // Gaussian pass, which moves the generator on by rows * cols. Without a setting, one uniform
    // draw per neuron is added, in row order.
    if (v.noise_sd) {
        GaussianNoisePass(input, rows, cols, *v.noise_sd, noise);
    } else {
        for (std::size_t n = 0; n < neurons; ++n)
            input[n] = (noise.Next() * (1.0 / 32767) * c.noiseSpan + c.noiseLow) + input[n];
    }

    // Quantising comes last so that offset and noise are in the value that is rounded to a level.
    Levels(record.ip_MinV, record.ip_MaxV, record.ip_Res).QuantiseAll(input, neurons);

    StageResult result;
    result.error = RaisedError();
    return result;
}

StageResult Iterate(NetworkRecord &record, RunState &state, NoiseGenerator &noise, const ChipModel &chip,
                    Summation summation)
{
    if (!chip.On())
        return Iterate(record, state, noise, summation);
    // Counted before the output stage, which is given the state, and so counted even when a stage
    // fails.
    ++state.Iteration;
    StageResult result = OutputStage(record, state);
    if (result.error != FpError::None)
        return result;
    // The later stages overwrite the result, so the output stage's log and settled flags are kept
    // here and put back at the end, also when the input stage fails.
    const StageResult output = result;
    result = chip.InputStage(record, noise, summation);
    if (result.error == FpError::None)
        result = MemoryStage(record);
    result.logWriteFailed = output.logWriteFailed;
    result.settled = output.settled;
    return result;
}
