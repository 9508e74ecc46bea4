#pragma once

// The vector instruction set the engine's inner loops use, chosen at run
// time. Every path gives the same doubles; only the speed differs.

enum class SimdPath { Sse2, Avx2, Avx512 };

const char *SimdPathName(SimdPath path);       // "SSE2", "AVX2", "AVX-512"
bool SimdPathSupported(SimdPath path);         // by this processor
SimdPath BestSimdPath();
SimdPath ActiveSimdPath();
// Chooses the path for what follows; false (and no change) when this
// processor lacks it. The best path is active from the start.
bool SelectSimdPath(SimdPath path);
