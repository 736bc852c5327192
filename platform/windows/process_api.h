// Host declarations of the process services the module records use: locks, interlocked
// arithmetic, the debugger test, debug output and pointer encoding.
#pragma once

#include "platform/windows/win_types.h"

// A lock's storage: 40 bytes aligned to 8, as on Windows x64. The host keeps a recursive mutex
// in it.
struct CRITICAL_SECTION {
    alignas(8) BYTE storage[40];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

inline LONG InterlockedIncrement(LONG volatile* value) {
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

inline LONG InterlockedDecrement(LONG volatile* value) {
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

extern "C" {

// Initialises the lock; FALSE with the last error set when it cannot (tests can make it fail,
// see platform/testing/process_control.h).
BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION lock, DWORD spinCount, DWORD flags);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lock);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lock);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lock);

// Nonzero while a debugger (a tracer) is attached to the process, or when a test says so.
BOOL WINAPI IsDebuggerPresent();

// Writes text to the debug channel, which tests can read.
void WINAPI OutputDebugStringW(LPCWSTR text);

// The host needs no pointer encoding: both are the identity.
PVOID WINAPI EncodePointer(PVOID pointer);
PVOID WINAPI DecodePointer(PVOID pointer);
}
