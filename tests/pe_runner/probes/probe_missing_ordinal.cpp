// Imports by an ordinal that OLEAUT32.dll does not export (its import library is the test's
// own, probe_missing_ordinal.def): Windows refuses to load the probe.
#include <windows.h>

extern "C" __declspec(dllimport) void WINAPI NoSuchOrdinal();

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    NoSuchOrdinal();
    return S_OK;
}
