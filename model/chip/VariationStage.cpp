#include "VariationStage.h"

#include "CrossSumThreads.h"
#include "EngineCross.h"
#include "EngineLanes.h"
#include "EngineLevels.h"
#include "EnginePasses.h"
#include "EngineSimd.h"
#include "SharedIteration.h"
#include "WeightedSums.h"

// The vector helpers below are always inlined into a function compiled for
// one instruction set, so the ABI of vector arguments never comes into play.
#pragma GCC diagnostic ignored "-Wpsabi"

#if defined(__x86_64__) && !defined(__clang__)
#include <immintrin.h>   // declares the builtin of LoadFactors
#endif

#include <array>
#include <cstdint>
#include <cmath>
#include <limits>
#include <cfenv>
#include <cstring>
#include <utility>
#include <stdexcept>
#include <string>

namespace {

// Infinities and NaNs included; a finite double beyond the floats is none.
bool IsFloatValue(double x)
{
    if (std::isnan(x) || std::isinf(x))
        return true;
    return std::fabs(x) <= double(std::numeric_limits<float>::max()) && double(static_cast<float>(x)) == x;
}

} // namespace

ChipModel::ChipModel(Chip chip) : chip_(std::move(chip))
{
    const int rows = chip_.rows, cols = chip_.cols;
    const std::size_t spots = std::size_t(chip_.SpotsPerNeuron());
    if (chip_.settings.spot_sd == 0.0 || rows == 0 || cols == 0)
        return;
    const double *efficiency = chip_.spot_efficiency.data();
    weightBounds_ = WeightBoundsOf(efficiency, chip_.spot_efficiency.size());
    for (double factor : chip_.spot_efficiency)
        if (!IsFloatValue(factor))
            throw std::invalid_argument("A spot efficiency of the chip is not a float's value: "
                                        + std::to_string(factor));
    columnWeights_.assign(std::size_t(rows) * rows * cols, 1.0f);
    rowWeights_.assign(std::size_t(rows) * cols * cols, 1.0f);
    for (int i = 0; i < rows; ++i) {
        for (int k = 0; k < rows; ++k)
            if (k != i)
                for (int j = 0; j < cols; ++j)
                    columnWeights_[(std::size_t(i) * rows + k) * cols + j]
                        = static_cast<float>(efficiency[(std::size_t(k) * cols + j) * spots + std::size_t(i < k ? i : i - 1)]);
        for (int k = 0; k < cols; ++k)
            for (int j = 0; j < cols; ++j)
                if (j != k)
                    rowWeights_[(std::size_t(i) * cols + k) * cols + j]
                        = static_cast<float>(efficiency[(std::size_t(i) * cols + k) * spots + std::size_t(rows - 1 + (j < k ? j : j - 1))]);
    }
    if (PacksFactors())
        Pack();
}

bool ChipModel::PacksFactors()
{
    return PackedFactorsSupported();
}

std::size_t ChipModel::PackedRowCount() const
{
    std::size_t count = 0;
    for (unsigned char packed : packedRows_)
        count += packed;
    return count;
}

void ChipModel::Pack()
{
    const std::size_t rows = std::size_t(chip_.rows), cols = std::size_t(chip_.cols);
    packedRows_.assign(rows, 0);
    bool any = false;
    for (std::size_t i = 0; i < rows; ++i) {
        packedRows_[i] = Packable(&columnWeights_[i * rows * cols], rows * cols)
                         && Packable(&rowWeights_[i * cols * cols], cols * cols);
        any = any || packedRows_[i];
    }
    if (!any) {
        packedRows_.clear();
        return;
    }
    const std::size_t perRow = 3 * (rows * cols + cols * cols);
    packedWeights_.assign(rows * perRow + kPackedPadding, 0);
    for (std::size_t i = 0; i < rows; ++i)
        if (packedRows_[i]) {
            unsigned char *packed = &packedWeights_[i * perRow];
            PackFactors(&columnWeights_[i * rows * cols], rows * cols, packed);
            PackFactors(&rowWeights_[i * cols * cols], cols * cols, packed + 3 * rows * cols);
        }
}

namespace {

FpError RaisedError()
{
    return ErrorOfFlags(std::fetestexcept(kWatchedFlags));
}

} // namespace

void ChipModel::CheckSize(const NetworkRecord &record) const
{
    if (record.Rows != chip_.rows || record.Cols != chip_.cols)
        throw std::invalid_argument("The chip was drawn for " + std::to_string(chip_.rows) + " x "
                                    + std::to_string(chip_.cols) + " neurons, the network has "
                                    + std::to_string(record.Rows) + " x " + std::to_string(record.Cols) + ".");
}

void ChipModel::VcselNeurons(const InputConstants &c, const double *output, double *optical, std::size_t first,
                             std::size_t count) const
{
    if (chip_.settings.vcsel_gain_sd != 0.0)
        VcselGainPass(output + first, chip_.vcsel_gain.data() + first, optical + first, count, c.vcselSlope,
                      c.vcselIntercept, c.transmitted, c.spots);
    else
        VcselPass(output + first, optical + first, count, c.vcselSlope, c.vcselIntercept, c.transmitted, c.spots);
}

void ChipModel::OrderedSumRows(const double *optical, double *input, int firstRow, int endRow) const
{
    const int rows = chip_.rows, cols = chip_.cols;
    if (chip_.settings.spot_sd == 0.0) {
        CrossSumRows(optical, rows, cols, input, firstRow, endRow);
        return;
    }
    const bool packed = !packedRows_.empty();
    const WeightedFactors factors{columnWeights_.data(), rowWeights_.data(), packed ? packedWeights_.data() : nullptr,
                                  packed ? packedRows_.data() : nullptr};
    WeightedCrossSumRows(optical, rows, cols, factors, input, firstRow, endRow);
}

void ChipModel::DetectorRows(const InputConstants &c, const LevelTable &adc, double *input, int firstRow, int endRow,
                             std::uint32_t seed, NoiseGenerator &generator) const
{
    const VariationSettings &v = chip_.settings;
    const int cols = chip_.cols;
    const std::size_t first = std::size_t(firstRow) * std::size_t(cols);
    const std::size_t count = std::size_t(endRow - firstRow) * std::size_t(cols);
    double *in = input + first;
    if (v.detector_gain_sd == 0.0 && v.detector_offset_sd == 0.0 && !v.noise_sd) {
        // The plain detectors and noise, in one pass.
        DetectorsAndAdc(c, adc, in, count, generator);
        return;
    }
    if (v.detector_gain_sd != 0.0) {
        DetectorGainPass(in, chip_.detector_gain.data() + first, count, c.detectorSlope, c.detectorIntercept);
    } else {
        for (std::size_t n = 0; n < count; ++n)
            in[n] = c.detectorSlope * in[n] + c.detectorIntercept;
    }
    if (v.detector_offset_sd != 0.0)
        OffsetPass(in, chip_.detector_offset.data() + first, count);
    if (v.noise_sd)
        GaussianNoiseRows(input, firstRow, endRow, cols, *v.noise_sd, seed, LanesOf(ActiveSimdPath()));
    else
        NoisePass(in, count, c.noiseSpan, c.noiseLow, generator);
    adc.QuantiseAll(in, count);
}

void ChipModel::FinishNoise(NoiseGenerator &noise, std::uint32_t seed) const
{
    // The Gaussian noise draws no number; the generator moves on as the
    // uniform noise would have it.
    if (chip_.settings.noise_sd) {
        noise.Seed(seed);
        noise.Skip(std::uint64_t(chip_.rows) * std::uint64_t(chip_.cols));
    }
}

// The VCSEL pass on the calling thread, as every cross sum needs a whole
// column; then the sums, detectors, noise and ADC of each row of neurons.
// Shared between two threads (ordered sums of a large network), each does
// these for its own rows, the second drawing the uniform noise from a
// generator advanced to its first neuron; the Gaussian noise of a neuron
// depends on the stage's seed and its place alone.
StageResult ChipModel::InputStage(NetworkRecord &record, NoiseGenerator &noise, Summation summation,
                                  CrossSumThreads *threads) const
{
    CheckSize(record);
    std::feclearexcept(kWatchedFlags);
    const int rows = record.Rows;
    const int cols = record.Cols;
    const std::size_t neurons = std::size_t(rows) * std::size_t(cols);
    double *optical = record.OptPlane.data();
    double *input = record.InPlane.data();

    const InputConstants c = InputConstantsOf(record);
    VcselNeurons(c, record.OutPlane.data(), optical, 0, neurons);
    const LevelTable &adc = Levels(record.ip_MinV, record.ip_MaxV, record.ip_Res);
    const std::uint32_t seed = noise.State();   // the Gaussian noise's key
    auto rowsOf = [&](int firstRow, int endRow, NoiseGenerator &generator) {
        OrderedSumRows(optical, input, firstRow, endRow);
        DetectorRows(c, adc, input, firstRow, endRow, seed, generator);
    };

    if (summation == Summation::Ordered && threads && threads->SplitsSums(rows, cols)) {
        // Every row of detectors has as many partners: the rows are split
        // where both threads take as long (half of them each on even
        // processors).
        CrossSumThreads::BalancedJob balance(*threads, rows);
        const int splitRow = balance.Split();
        RunPartsWithNoise(*threads, noise, std::size_t(splitRow) * std::size_t(cols),
                          [&](int n, NoiseGenerator &generator) {
                              const int first = n == 0 ? 0 : splitRow, end = n == 0 ? splitRow : rows;
                              balance.Time(n, [&] { rowsOf(first, end, generator); });
                          });
        balance.Done();
    } else {
        if (summation == Summation::Exact) {
            if (chip_.settings.spot_sd != 0.0)
                ExactWeightedCrossSums(optical, rows, cols, columnWeights_.data(), rowWeights_.data(),
                                       weightBounds_, input);
            else
                ExactCrossSums(optical, rows, cols, input);
            DetectorRows(c, adc, input, 0, rows, seed, noise);
        } else {
            rowsOf(0, rows, noise);
        }
    }
    FinishNoise(noise, seed);

    StageResult result;
    result.error = RaisedError();
    return result;
}

// The chip's input stage in an iteration that keeps each thread on its rows
// (SharedIteration.h); the weighted sums read the whole plane of spots.
class ChipRowsInput : public SharedRowsInput {
public:
    ChipRowsInput(const ChipModel &chip, std::uint32_t seed) : chip_(chip), seed_(seed) {}
    void Vcsel(int, const InputConstants &c, const double *output, double *spots, std::size_t first,
               std::size_t count, int, int) override
    {
        chip_.VcselNeurons(c, output, spots, first, count);
    }
    // Never called, as the sums need nothing of the first phase; the stages
    // in turn on the calling thread if it were.
    FpError Rest(NetworkRecord &record, NoiseGenerator &noise) override
    {
        const FpError error = chip_.InputStage(record, noise).error;
        return error == FpError::None ? MemoryStage(record).error : error;
    }
    void InputRows(int, const InputConstants &c, const LevelTable &adc, const double *spots, const double *,
                   double *input, int firstRow, int endRow, NoiseGenerator &generator) override
    {
        chip_.OrderedSumRows(spots, input, firstRow, endRow);
        chip_.DetectorRows(c, adc, input, firstRow, endRow, seed_, generator);
    }
    void Finish(NoiseGenerator &noise) override { chip_.FinishNoise(noise, seed_); }

private:
    const ChipModel &chip_;
    std::uint32_t seed_;
};

StageResult Iterate(NetworkRecord &record, RunState &state, NoiseGenerator &noise, const ChipModel &chip,
                    Summation summation, CrossSumThreads *threads)
{
    if (!chip.On())
        return Iterate(record, state, noise, summation, threads);
    ++state.Iteration;
    if (threads)
        threads->Prepare(record.Rows, record.Cols, summation == Summation::Ordered, state.Logging());
    if (summation == Summation::Ordered && IterationShared(record, state, threads)) {
        // Each thread on its rows through every stage, chunk by chunk.
        chip.CheckSize(record);
        ChipRowsInput stage(chip, noise.State());
        return SharedRowsIteration(record, state, noise, *threads, stage);
    }
    StageResult result = OutputStage(record, state, threads);
    if (result.error != FpError::None)
        return result;
    const StageResult output = result;
    result = chip.InputStage(record, noise, summation, threads);
    if (result.error == FpError::None)
        result = MemoryStage(record);
    result.logWriteFailed = output.logWriteFailed;
    result.settled = output.settled;
    return result;
}
