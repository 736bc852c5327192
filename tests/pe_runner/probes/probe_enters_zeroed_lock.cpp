// Enters a critical section that is zeroed memory, never initialised.
#include <cstdlib>

#include "probe_support.h"

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    CRITICAL_SECTION* lock = Launder(static_cast<CRITICAL_SECTION*>(calloc(1, sizeof(*lock))));
    EnterCriticalSection(lock);
    LeaveCriticalSection(lock);
    free(lock);
    return S_OK;
}
