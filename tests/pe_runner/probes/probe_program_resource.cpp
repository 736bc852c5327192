// Looks its resource up through a null module, which is the program that loaded the probe and
// holds no resources: the look-up fails, and the read after it.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10));
    const auto* bytes =
        static_cast<const volatile char*>(LockResource(LoadResource(nullptr, found)));
    return bytes[0] != 0 ? S_OK : S_OK;
}
