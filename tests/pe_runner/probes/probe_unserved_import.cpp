// Imports a function that KERNEL32.dll exports and the runner does not serve: the runner
// refuses to load the probe, in its own words.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    return GetTickCount() != 0 ? S_OK : S_OK;
}
