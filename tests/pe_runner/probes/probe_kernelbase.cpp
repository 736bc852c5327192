// Looks for kernelbase.dll, which Windows 6.0 does not have: GetModuleHandleW fails with
// ERROR_MOD_NOT_FOUND.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    if (GetModuleHandleW(L"kernelbase.dll") == nullptr) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    return S_OK;
}
