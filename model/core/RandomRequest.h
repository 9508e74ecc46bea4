#pragma once

// Request planes drawn at random for sweeps, from a rule and each run's
// noise seed: NumPy's PCG64 generator seeded with SeedSequence([rule seed,
// run seed]) draws the plane row by row, to the bit as NumPy draws it, so
// that a sweep's planes are those its files have always meant. With stages,
// whole numbers k in 0 .. stages - 1 (Generator.integers, Lemire's bounded
// method on 32-bit draws) giving low + (high - low) * k / (stages - 1);
// without, doubles u in [0, 1) (Generator.random) giving low + (high - low) * u.

#include <cstddef>
#include <cstdint>
#include <optional>

struct RandomRequestRule {
    double low = 0.0;
    double high = 0.0;
    std::optional<std::uint32_t> stages;   // 1 .. 2^31 - 1; none: continuous values
    std::uint32_t seed = 0;                // the rule's own seed
};

// count values, row by row, for the run with noise seed runSeed.
void DrawRandomRequest(const RandomRequestRule &rule, std::uint32_t runSeed, double *plane, std::size_t count);
