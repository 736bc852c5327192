// Imports a function that KERNEL32.dll does not export (its import library is the test's own,
// probe_missing_export.def): Windows refuses to load the probe.
#include <windows.h>

extern "C" __declspec(dllimport) void WINAPI GetNativeSystemInfoEx();

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    GetNativeSystemInfoEx();
    return S_OK;
}
