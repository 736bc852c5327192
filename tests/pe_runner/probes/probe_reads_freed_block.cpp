// Reads a block after freeing it.
#include <cstdlib>

#include "probe_support.h"

// A laundered, volatile pointer makes the compiler emit the read, 8 bytes into the freed 64-byte
// block.
extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    int* block = static_cast<int*>(malloc(64));
    block[2] = 1;
    volatile int* kept = Launder(block);
    free(block);
    if (kept[2] == 0x12345) {
        return E_FAIL;
    }
    return S_OK;
}
