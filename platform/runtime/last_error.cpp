// The calling thread's last-error value.
#include "platform/windows/last_error_api.h"

namespace {
// Each thread has its own value, so SetLastError does not affect other threads.
thread_local DWORD t_lastError = 0;
}

extern "C" DWORD WINAPI GetLastError() {
    return t_lastError;
}

extern "C" void WINAPI SetLastError(DWORD error) {
    t_lastError = error;
}
