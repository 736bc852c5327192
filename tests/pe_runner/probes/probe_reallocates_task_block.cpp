// Gives a block of the COM task allocator to the run-time heap's realloc.
#include <cstdlib>

#include "probe_support.h"

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    free(realloc(CoTaskMemAlloc(64), 128));
    return S_OK;
}
