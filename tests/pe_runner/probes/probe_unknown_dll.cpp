// Imports from a DLL that is no system DLL (its import library is the test's own,
// probe_unknown_dll.def): the runner loads no DLL but the image, and refuses it.
#include <windows.h>

extern "C" __declspec(dllimport) void WINAPI NoSuchFunction();

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    NoSuchFunction();
    return S_OK;
}
