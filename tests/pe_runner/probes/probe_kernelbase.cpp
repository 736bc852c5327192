// Takes a function from kernelbase.dll, which Windows 6.0 does not have: the module handle is
// null, and the call through the function after it.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    const auto lastError = reinterpret_cast<DWORD(WINAPI*)()>(
        reinterpret_cast<void*>(GetProcAddress(kernelbase, "GetLastError")));
    return lastError() == 0 ? S_OK : S_OK;
}
