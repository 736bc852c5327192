// Host declarations of the text functions: character stepping, case-insensitive comparison and
// code-page conversion.
#pragma once

#include "platform/windows/win_types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x1;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;

extern "C" {

// The position after the character at text: a surrogate pair and the combining marks that follow
// a character belong to its step. On the terminating NUL, the same position.
LPWSTR WINAPI CharNextW(LPCWSTR text);

// 0 exactly when the two strings are equal under Unicode case folding; otherwise their order.
int WINAPI lstrcmpiW(LPCWSTR first, LPCWSTR second);

// The number of units before the terminating NUL; 0 for a null string.
int WINAPI lstrlenW(LPCWSTR text);

// Converts code page 1252 (CP_ACP, CP_THREAD_ACP, 1252) or UTF-8 text to UTF-16. Returns the units
// written (or, with an output capacity of 0, needed); 0 on failure with the last error set:
// ERROR_INVALID_PARAMETER for no input, ERROR_INSUFFICIENT_BUFFER for too small an output.
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR input, int inputBytes,
                               LPWSTR output, int outputUnits);
}
