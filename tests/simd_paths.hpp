#pragma once

// The vector paths a test runs its kernels on.

#include "EngineSimd.h"

#include <gtest/gtest.h>

#include <vector>

// Every path this processor and build have.
inline std::vector<SimdPath> SupportedPaths()
{
    std::vector<SimdPath> paths;
    for (SimdPath path : kAllSimdPaths)
        if (SimdPathSupported(path))
            paths.push_back(path);
    return paths;
}

// Selects a vector path for one scope and goes back to the best one after.
class PathScope {
public:
    explicit PathScope(SimdPath path) { EXPECT_TRUE(SelectSimdPath(path)); }
    ~PathScope() { SelectSimdPath(BestSimdPath()); }
    PathScope(const PathScope &) = delete;
    PathScope &operator=(const PathScope &) = delete;
};
