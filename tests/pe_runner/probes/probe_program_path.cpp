// Takes GetModuleFileNameW(NULL, ...) for its own path and reads its resource from the file of
// that name. A null module is the program that loaded the probe, whose file is no DLL of ours:
// the load fails, and so does everything after it.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    HMODULE data = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC found = FindResourceW(data, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10));
    const auto* bytes = static_cast<const volatile char*>(LockResource(LoadResource(data, found)));
    return bytes[0] != 0 ? S_OK : S_OK;
}
