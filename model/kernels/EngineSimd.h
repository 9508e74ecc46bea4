#pragma once

// The vector instruction set the engine's inner loops use, chosen at run
// time. Every path gives the same doubles; only the speed differs.
//
// Sse2, Avx2 and Avx512 exist on x86-64 only. Portable is the code every
// architecture builds: generic two-lane vectors (NEON on arm64, SSE2 on
// x86-64) for the cross sums and the plain passes, and Highway's best target
// of this processor for the sigmoid; it is the only path elsewhere.

enum class SimdPath { Sse2, Avx2, Avx512, Portable };

inline constexpr SimdPath kAllSimdPaths[] = {SimdPath::Sse2, SimdPath::Avx2, SimdPath::Avx512,
                                             SimdPath::Portable};

const char *SimdPathName(SimdPath path);       // "SSE2", "AVX2", "AVX-512", "portable"
bool SimdPathSupported(SimdPath path);         // by this processor and this build
SimdPath BestSimdPath();
SimdPath ActiveSimdPath();
// Chooses the path for what follows; false (and no change) when this
// processor lacks it. The best path is active from the start.
bool SelectSimdPath(SimdPath path);
