/*
 * Finds out at run time which vector instruction sets the processor offers and holds one
 * program-wide choice among them. The choice starts as the widest supported path, and a later
 * selection replaces it only after passing the same support test.
 */
#include "EngineSimd.h"

namespace {

SimdPath activePath = BestSimdPath();

} // namespace

const char *SimdPathName(SimdPath path)
{
    switch (path) {
    case SimdPath::Avx512:
        return "AVX-512";
    case SimdPath::Avx2:
        return "AVX2";
    case SimdPath::Portable:
        return "portable";
    case SimdPath::Sse2:
        break;
    }
    return "SSE2";
}

bool SimdPathSupported(SimdPath path)
{
#if defined(__x86_64__)
    // Also asked while static objects are built, perhaps before the run
    // time has read the processor's features.
    __builtin_cpu_init();
    switch (path) {
    case SimdPath::Avx512:
        return __builtin_cpu_supports("avx512f");
    case SimdPath::Avx2:
        return __builtin_cpu_supports("avx2");
    case SimdPath::Sse2:
    case SimdPath::Portable:
        break;
    }
    // SSE2 belongs to the x86-64 baseline, so neither of these two paths needs a processor query.
    return true;
#else
    return path == SimdPath::Portable;
#endif
}

SimdPath BestSimdPath()
{
    // Widest first. On x86-64 the Sse2 test always succeeds, so Portable becomes active there only
    // through SelectSimdPath.
    if (SimdPathSupported(SimdPath::Avx512))
        return SimdPath::Avx512;
    if (SimdPathSupported(SimdPath::Avx2))
        return SimdPath::Avx2;
    if (SimdPathSupported(SimdPath::Sse2))
        return SimdPath::Sse2;
    return SimdPath::Portable;
}

SimdPath ActiveSimdPath()
{
    return activePath;
}

bool SelectSimdPath(SimdPath path)
{
    // A refused path leaves the earlier choice active, so kernels with instructions this processor
    // lacks are not selected.
    if (!SimdPathSupported(path))
        return false;
    activePath = path;
    return true;
}

int LanesOf(SimdPath path)
{
    switch (path) {
    case SimdPath::Avx512:
        return 8;
    case SimdPath::Avx2:
        return 4;
    case SimdPath::Sse2:
    case SimdPath::Portable:
        break;
    }
    return 2;
}

bool SimdExtensionSupported([[maybe_unused]] SimdPath path, [[maybe_unused]] SimdExtension extension)
{
#if defined(__x86_64__)
    // The answer follows the path passed in, not the active one: Avx2 with Avx512Dq gives false
    // even where the processor has avx512dq.
    if (path != SimdPath::Avx512 || !SimdPathSupported(path))
        return false;
    switch (extension) {
    case SimdExtension::Avx512Dq:
        return __builtin_cpu_supports("avx512dq");
    case SimdExtension::Avx512Bytes:
        return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")
            && __builtin_cpu_supports("avx512vbmi");
    }
#endif
    return false;
}
