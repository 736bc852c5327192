// Gives a block of the run-time heap to CoTaskMemFree.
#include <cstdlib>

#include "probe_support.h"

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    CoTaskMemFree(malloc(64));
    return S_OK;
}
