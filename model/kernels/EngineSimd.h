#pragma once

// The vector instruction set the engine's inner loops use, chosen at run
// time. Every path gives the same doubles; only the speed differs.
//
// Sse2, Avx2 and Avx512 exist on x86-64 only. Portable is the code every
// architecture builds: generic two-lane vectors (NEON on arm64, SSE2 on
// x86-64) for the cross sums and the plain passes, and Highway's best target
// of this processor for the sigmoid and the converters' quantiser; it is the
// only path elsewhere.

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

// Doubles in one vector of the path: 8 on AVX-512, 4 on AVX2, else 2.
int LanesOf(SimdPath path);

// Instructions beyond a path's own set that some of its kernels use; each is
// there only on its path, and only where this processor has the path too.
enum class SimdExtension {
    Avx512Dq,      // 64-bit integers to doubles: the Gaussian noise in eight lanes
    Avx512Bytes,   // bw, vl and vbmi byte permutations: reading packed factors
};
bool SimdExtensionSupported(SimdPath path, SimdExtension extension);

// The Highway target of a kernel compiled once for each: the AVX2 and
// AVX-512 paths name their own targets; the portable path takes the best
// this processor has (hwy::SetSupportedTargetsForTest chooses another).
enum class HighwayTarget {
    Avx2,     // x86-64 only
    Avx512,   // x86-64 only
    Best,     // the best this processor has, chosen at run time
};
