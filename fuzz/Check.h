#pragma once

// A property that must hold for every input: when it fails, the input is a
// finding, and libFuzzer keeps it as a crash artifact.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition, ...)                                                                       \
    do {                                                                                                 \
        if (!(condition)) {                                                                              \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);       \
            std::fprintf(stderr, "" __VA_ARGS__);                                                        \
            std::fputc('\n', stderr);                                                                    \
            std::abort();                                                                                \
        }                                                                                                \
    } while (false)

// A one-line message: valid UTF-8 without a control character, nothing a
// terminal would act on.
inline bool IsPrintableMessage(std::string_view text)
{
    std::size_t k = 0;
    while (k < text.size()) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c < 0x20 || c == 0x7F)
            return false;
        if (c < 0x80) {
            ++k;
            continue;
        }
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (length == 0 || c > 0xF4 || k + length > text.size())
            return false;
        for (std::size_t n = 1; n < length; ++n) {
            if ((static_cast<unsigned char>(text[k + n]) & 0xC0) != 0x80)
                return false;
        }
        // C1 controls, U+0080 to U+009F.
        if (c == 0xC2 && static_cast<unsigned char>(text[k + 1]) < 0xA0)
            return false;
        k += length;
    }
    return true;
}
