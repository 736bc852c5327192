// Gives a block of the COM task allocator to the run-time heap's free.
#include <cstdlib>

#include "probe_support.h"

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    free(CoTaskMemAlloc(64));
    return S_OK;
}
