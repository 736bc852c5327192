// Loads a system DLL with LOAD_LIBRARY_SEARCH_SYSTEM32 (0x800), a flag that the loader of
// Windows 6.0 does not know: the load fails with ERROR_INVALID_PARAMETER.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    HMODULE kernel32 = LoadLibraryExW(L"kernel32.dll", nullptr, 0x00000800);
    if (kernel32 == nullptr) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    FreeLibrary(kernel32);
    return S_OK;
}
