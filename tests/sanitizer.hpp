#pragma once

// Whether the compiler built this test with a sanitizer, whatever flags asked
// for it. Under AddressSanitizer the address space holds terabytes of shadow
// memory (an RLIMIT_AS cap makes it fail at start), and every sanitizer slows
// the code down several times, which makes time limits meaningless.

#if defined(__SANITIZE_ADDRESS__)
#define NN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NN_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define NN_OTHER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define NN_OTHER_SANITIZER 1
#endif
#endif

#if defined(NN_ADDRESS_SANITIZER)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(NN_ADDRESS_SANITIZER) || defined(NN_OTHER_SANITIZER)
inline constexpr bool kSanitizer = true;
#else
inline constexpr bool kSanitizer = false;
#endif

// For GTEST_SKIP() << ...: why a timed check does not run in this build.
inline constexpr const char *kTimingUnderSanitizer =
    "this build runs under a sanitizer, which makes its times meaningless";
