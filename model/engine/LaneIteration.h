#pragma once

// Several networks of one size and the same parameters stepped together,
// one lane each: their planes lie back to back, network after network, so
// that the passes in which no neuron reads another (sigmoid, DAC, VCSEL,
// ADC, memory) run once over every lane's neurons, while each network's
// cross sums and noise draws stay its own. The set-up, dispatch and flag
// handling of an iteration are then paid once for all lanes, which is most
// of the cost of a small network's iteration.

#include "NetworkRecord.h"
#include "NoiseGenerator.h"
#include "Stages.h"

#include <cstddef>
#include <vector>

struct LanePlanes {
    int rows = 0;
    int cols = 0;
    std::size_t lanes = 0;
    // lanes x rows x cols each, lane after lane, row after row.
    std::vector<double> request, memory, output, optical, input;
    std::vector<NoiseGenerator> noise;   // one per lane
    std::vector<char> settled;           // per lane: every output settled in the last output stage

    std::size_t Neurons() const { return std::size_t(rows) * std::size_t(cols); }
    // rows x cols planes for `lanes` lanes (the values are left as they are
    // where the lanes were there before).
    void Resize(int rows, int cols, std::size_t lanes);
    // Lane `to` takes lane `from`'s request, memory and noise.
    void MoveLane(std::size_t from, std::size_t to);
};

// One iteration of every lane, with the parameters of `parameters` (its
// planes are not read): the stages in turn, each giving every lane the
// doubles and noise draws of that network's own Iterate on one thread.
// False when a stage raised a watched floating-point flag: the flags are
// shared by the lanes, so which network it was, and its error, are not
// known, and the planes are then of no use (the stages after the failing
// one ran on).
bool IterateLanes(const NetworkRecord &parameters, Summation summation, LanePlanes &planes);
