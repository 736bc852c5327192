// Host declarations of the calling thread's last-error value.
#pragma once

#include "platform/windows/win_types.h"

extern "C" {

// The calling thread's last error; 0 until something sets it.
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD error);
}
