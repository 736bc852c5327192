// Enters a critical section after deleting it.
#include "probe_support.h"

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    DeleteCriticalSection(&lock);
    EnterCriticalSection(&lock);
    LeaveCriticalSection(&lock);
    return S_OK;
}
