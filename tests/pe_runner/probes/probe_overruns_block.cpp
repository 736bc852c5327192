// Writes 40 bytes past the end of a 100-byte block.
#include <cstdlib>

#include "probe_support.h"

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    volatile char* block = Launder(static_cast<char*>(malloc(100)));
    for (int i = 100; i < 140; ++i) {
        block[i] = 'x';
    }
    free(const_cast<char*>(block));
    return S_OK;
}
