// UnitCount and UnitCountWithin: the length of a zero-terminated string of WCHAR units, for the
// engine's hot paths.
#pragma once

#include <bit>
#include <cstddef>
#include <string>

#if !defined(_WIN32)
#include <emmintrin.h>
#endif

#include "platform/windows/windows_api.h"

namespace Core {

// The units of text before its NUL. On Windows that is the run-time's wcslen, which is fast; for
// the host's char16_t the standard library has only a unit-by-unit loop, so the host tests four
// units a step, each only after the one before it was no NUL (nothing past the NUL is read).
inline std::size_t UnitCount(LPCWSTR text) noexcept {
#if defined(_WIN32)
    return std::char_traits<WCHAR>::length(text);
#else
    LPCWSTR unit = text;
    for (;; unit += 4) {
        if (unit[0] == 0) {
            break;
        }
        if (unit[1] == 0) {
            unit += 1;
            break;
        }
        if (unit[2] == 0) {
            unit += 2;
            break;
        }
        if (unit[3] == 0) {
            unit += 3;
            break;
        }
    }
    return static_cast<std::size_t>(unit - text);
#endif
}

// The units of text before its NUL, for a text whose NUL is at bound or before it, as a converted
// buffer's is. On Windows that is wcslen; the host tests eight units a step with SSE2, reading
// nothing past bound.
inline std::size_t UnitCountWithin(LPCWSTR text, std::size_t bound) noexcept {
#if defined(_WIN32)
    static_cast<void>(bound);
    return std::char_traits<WCHAR>::length(text);
#else
    constexpr std::size_t kStepUnits = sizeof(__m128i) / sizeof(WCHAR);
    const __m128i zero = _mm_setzero_si128();
    std::size_t at = 0;
    for (; bound - at >= kStepUnits; at += kStepUnits) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
        if (const int nuls = _mm_movemask_epi8(_mm_cmpeq_epi16(units, zero)); nuls != 0) {
            return at + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(nuls))) / 2;
        }
    }
    while (text[at] != 0) {
        ++at;
    }
    return at;
#endif
}

}  // namespace Core
