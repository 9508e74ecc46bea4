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
    return true;
#else
    return path == SimdPath::Portable;
#endif
}

SimdPath BestSimdPath()
{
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
    if (!SimdPathSupported(path))
        return false;
    activePath = path;
    return true;
}
