// UnitCount: the length of a zero-terminated string of WCHAR units, for the engine's hot paths.
#pragma once

#include <cstddef>

#include "platform/windows/windows_api.h"

namespace Core {

// The units of text before its NUL. Tests four units a step, each only after the one before it
// was no NUL, so nothing past the NUL is read.
inline std::size_t UnitCount(LPCWSTR text) noexcept {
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
}

}  // namespace Core
