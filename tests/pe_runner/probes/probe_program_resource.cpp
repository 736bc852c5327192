// Looks its resource up through a null module, which is the program that loaded the probe and
// holds no resources: the look-up fails with ERROR_RESOURCE_DATA_NOT_FOUND.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    if (FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10)) == nullptr) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    return S_OK;
}
