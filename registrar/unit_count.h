// UnitCount: the length of a zero-terminated string of WCHAR units, for the engine's hot paths.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace Core
