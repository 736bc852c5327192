// Imports a function first exported by Windows 6.2 while its header admits Windows 6.0 (the
// toolchain's header declares it unguarded): Windows 6.0 refuses to load the probe.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return S_OK;
}
