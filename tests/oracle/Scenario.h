#pragma once

// Networks for comparing the engine with the literal stages: a record with
// the default parameters, a request plane of random request stages and a
// random starting memory, all from a fixed seed.

#include "NetworkRecord.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

namespace scenario {

inline NetworkRecord Network(int rows, int cols)
{
    NetworkRecord record;
    record.Rows = rows;
    record.Cols = cols;
    AllocatePlanes(record);
    ResetNeuronStates(record);
    ResetRequestPlane(record);
    return record;
}

// Requests drawn from the rq_Stages values rq_Min .. rq_Max; memory uniform
// in [-memorySpread, memorySpread] (0 keeps the starting memory).
inline void Randomise(NetworkRecord &record, std::uint32_t seed, double memorySpread = 0.0)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> stage(0, record.rq_Stages - 1);
    std::uniform_real_distribution<double> memory(-memorySpread, memorySpread);
    const double width = (record.rq_Max - record.rq_Min) / (record.rq_Stages - 1);
    for (std::size_t n = 0; n < record.ReqPlane.size(); ++n) {
        record.ReqPlane.data()[n] = record.rq_Min + stage(random) * width;
        if (memorySpread > 0.0)
            record.MemPlane.data()[n] = memory(random);
    }
}

inline bool SameBits(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// "" when both planes hold the same doubles, bit for bit; otherwise where
// they first differ.
inline std::string PlaneDifference(const char *name, const Plane &engine, const Plane &literal)
{
    for (int i = 0; i < engine.rows(); ++i)
        for (int j = 0; j < engine.cols(); ++j)
            if (!SameBits(engine[i][j], literal[i][j])) {
                char text[200];
                std::snprintf(text, sizeof text, "%s[%d][%d]: engine %.17g, literal %.17g", name, i, j,
                              engine[i][j], literal[i][j]);
                return text;
            }
    return "";
}

inline std::string RecordDifference(const NetworkRecord &engine, const NetworkRecord &literal)
{
    for (auto [name, plane] : {std::pair{"OutPlane", &NetworkRecord::OutPlane},
                               std::pair{"InPlane", &NetworkRecord::InPlane},
                               std::pair{"MemPlane", &NetworkRecord::MemPlane},
                               std::pair{"OptPlane", &NetworkRecord::OptPlane}}) {
        std::string difference = PlaneDifference(name, engine.*plane, literal.*plane);
        if (!difference.empty())
            return difference;
    }
    return "";
}

} // namespace scenario
