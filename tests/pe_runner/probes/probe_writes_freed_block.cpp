// Writes a block after freeing it.
#include <cstdlib>

#include "probe_support.h"

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    int* block = static_cast<int*>(malloc(64));
    volatile int* kept = Launder(block);
    free(block);
    kept[2] = 1;
    return S_OK;
}
