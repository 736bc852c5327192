// Frees the reference to itself that its loader holds: the last FreeLibrary unmaps the probe,
// and it returns into its own unmapped image.
#include <windows.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    FreeLibrary(reinterpret_cast<HMODULE>(&__ImageBase));
    return S_OK;
}
