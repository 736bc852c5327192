// Host declarations of the text functions: character stepping, case-insensitive comparison and
// code-page conversion.
#pragma once

#include "platform/windows/win_types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x1;
constexpr DWORD MB_COMPOSITE = 0x2;
constexpr DWORD MB_USEGLYPHCHARS = 0x4;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;

namespace host {

// CharNextW for a text that is neither null nor on its NUL, taking the full step (ICU classifies
// what follows the character). Out of line, in the platform library.
LPWSTR StepOverCharacter(LPCWSTR text);

// No unit below U+0300, the first combining mark, is a mark or a surrogate.
constexpr WCHAR kFirstCombiningMark = 0x0300;

// CharNextW's answer: the common step here, every other step by StepOverCharacter. A unit that
// is followed by one below U+0300 is a step of one unit, whatever it is: that unit neither
// completes a surrogate pair nor is a combining mark.
inline LPWSTR NextCharacter(LPCWSTR text) {
    if (text == nullptr || *text == 0) {
        return const_cast<LPWSTR>(text);
    }
    if (text[1] < kFirstCombiningMark) [[likely]] {
        return const_cast<LPWSTR>(text + 1);
    }
    return StepOverCharacter(text);
}

// lstrcmpiW in full: Unicode case folding, then code point order.
int CompareIgnoringCase(LPCWSTR first, LPCWSTR second);

// The ASCII capitals folded to small letters; every other unit unchanged.
constexpr WCHAR FoldAsciiLetter(WCHAR unit) {
    return unit >= WCHAR{'A'} && unit <= WCHAR{'Z'} ? static_cast<WCHAR>(unit + 0x20) : unit;
}

// lstrcmpiW's answer: strings whose first units are ASCII and differ after folding (most of the
// engine's keyword and name comparisons) are ordered by those units here, every other pair by
// CompareIgnoringCase.
inline int CompareFirstUnitsIgnoringCase(LPCWSTR first, LPCWSTR second) {
    if (first != nullptr && second != nullptr && first[0] != second[0] &&
        (first[0] | second[0]) < 0x80) {
        const WCHAR a = FoldAsciiLetter(first[0]);
        const WCHAR b = FoldAsciiLetter(second[0]);
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    return CompareIgnoringCase(first, second);
}

}  // namespace host

extern "C" {

// The position after the character at text: a surrogate pair and the combining marks that follow
// a character belong to its step. On the terminating NUL, the same position.
LPWSTR WINAPI CharNextW(LPCWSTR text);

// 0 exactly when the two strings are equal under Unicode case folding; otherwise their order.
int WINAPI lstrcmpiW(LPCWSTR first, LPCWSTR second);

// The platform library exports CharNextW and lstrcmpiW (text.cpp defines them, with
// TARVON_TEXT_API_DEFINITION set). Everywhere else the bodies below serve for inlining only, so
// that character loops and keyword tests take the common case without a call into the library; a
// call that is not inlined goes to the export.
#if !defined(TARVON_TEXT_API_DEFINITION)
extern inline __attribute__((gnu_inline)) LPWSTR WINAPI CharNextW(LPCWSTR text) {
    return host::NextCharacter(text);
}

extern inline __attribute__((gnu_inline)) int WINAPI lstrcmpiW(LPCWSTR first, LPCWSTR second) {
    return host::CompareFirstUnitsIgnoringCase(first, second);
}
#endif

// The number of units before the terminating NUL; 0 for a null string.
int WINAPI lstrlenW(LPCWSTR text);

// Converts code page 1252 (CP_ACP, CP_THREAD_ACP, 1252) or UTF-8 text to UTF-16. Returns the units
// written (or, with an output capacity of 0, needed); 0 on failure with the last error set:
// ERROR_INVALID_PARAMETER for no input, ERROR_INVALID_FLAGS for flags Windows refuses,
// ERROR_INSUFFICIENT_BUFFER for too small an output.
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR input, int inputBytes,
                               LPWSTR output, int outputUnits);
}
