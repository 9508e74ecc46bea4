#pragma once

// The engine's input stage for a network whose devices vary. It is a path
// of its own, taken only while a chip is on; the plain stages are not
// touched by it. Its doubles are those of the plain passes with the chip's
// factors in place: VCSEL power times vcsel_gain, each spot's power times its
// spot_efficiency, the incident power times detector_gain before the
// detector's conversion, detector_offset added to the detector voltage
// before the noise, and Gaussian noise in place of the uniform noise when
// the chip asks for it. A part whose standard deviation is 0 is no step.
// With exact summation each detector's incident power is the correctly
// rounded exact sum of its partners' spot powers, each rounded as a product
// as the ordered sums form it (ExactSum.h).

#include "ExactSum.h"
#include "Iteration.h"
#include "NetworkRecord.h"
#include "Variation.h"

#include <cstdint>
#include <vector>

struct InputConstants;
class LevelTable;

class ChipModel {
public:
    // std::invalid_argument when a spot efficiency is not a float's value.
    explicit ChipModel(Chip chip);

    const Chip &chip() const { return chip_; }
    bool On() const { return chip_.settings.On(); }

    // The record must have the chip's size (std::invalid_argument otherwise).
    // With threads given, a large network's ordered sums, detectors, noise
    // and ADC are shared between two threads (the same doubles, flags and
    // noise draws).
    StageResult InputStage(NetworkRecord &record, NoiseGenerator &noise, Summation summation = Summation::Ordered,
                           CrossSumThreads *threads = nullptr) const;

    // Whether this processor reads packed factors (below), and how many
    // rows of detectors of this chip do.
    static bool PacksFactors();
    std::size_t PackedRowCount() const;

private:
    friend class ChipRowsInput;
    friend StageResult Iterate(NetworkRecord &, RunState &, NoiseGenerator &, const ChipModel &, Summation,
                               CrossSumThreads *);

    void Pack();
    // std::invalid_argument unless the record has the chip's size.
    void CheckSize(const NetworkRecord &record) const;
    // The input stage's passes: the VCSEL pass of neurons first ..
    // first + count - 1; the ordered cross sums of rows firstRow .. endRow - 1
    // (from the whole optical plane); those rows' detectors, noise (the
    // Gaussian noise keyed by seed, the uniform noise drawn from generator)
    // and ADC; and where the stage leaves the noise generator.
    void VcselNeurons(const InputConstants &c, const double *output, double *optical, std::size_t first,
                      std::size_t count) const;
    void OrderedSumRows(const double *optical, double *input, int firstRow, int endRow) const;
    void DetectorRows(const InputConstants &c, const LevelTable &adc, double *input, int firstRow, int endRow,
                      std::uint32_t seed, NoiseGenerator &generator) const;
    void FinishNoise(NoiseGenerator &noise, std::uint32_t seed) const;

    Chip chip_;
    // The spot factors in the order the cross sums of one row of detectors
    // read them: for detector row i and partner row k, the factors of the
    // spots (k, j) -> (i, j) across j; for detector row i and partner column
    // k, the factors of the spots (i, k) -> (i, j) across j (j == k unused).
    // The factors are floats (Variation.h), so these hold them exactly in
    // half the bytes that every iteration reads.
    std::vector<float> columnWeights_;   // rows x rows x cols
    std::vector<float> rowWeights_;      // rows x cols x cols
    // The same factors in three bytes each where all of a row of detectors'
    // factors lie in [0.5, 2), as they do in all but the widest spreads:
    // there a float's bits less those of 0.5 are below 2^24, and the three
    // low bytes hold them exactly. Read in place of the floats on the
    // AVX-512 path, which turns them into doubles as fast as the floats and
    // reads a quarter fewer bytes; kept only where that path runs.
    // Each row of detectors' packed factors follow the row before's, its
    // column partners' first, so that the rows a thread sums are read as one
    // stream. packedRows_[i] says whether row i's are there (empty: none are).
    std::vector<unsigned char> packedWeights_;
    std::vector<unsigned char> packedRows_;
    WeightBounds weightBounds_;           // of every spot factor
};

// One iteration as Iterate does it, with the chip's input stage when the
// chip is on and the plain one when it is off.
StageResult Iterate(NetworkRecord &record, RunState &state, NoiseGenerator &noise, const ChipModel &chip,
                    Summation summation = Summation::Ordered, CrossSumThreads *threads = nullptr);
