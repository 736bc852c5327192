// Loads a system DLL with LOAD_LIBRARY_SEARCH_SYSTEM32 (0x800), a flag that the loader of
// Windows 6.0 does not know: the load fails with ERROR_INVALID_PARAMETER, and the call through
// the missing module's function after it.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    HMODULE kernel32 = LoadLibraryExW(L"kernel32.dll", nullptr, 0x00000800);
    const auto lastError = reinterpret_cast<DWORD(WINAPI*)()>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "GetLastError")));
    return lastError() == 0 ? S_OK : S_OK;
}
