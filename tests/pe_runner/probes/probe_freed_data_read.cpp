// Reads its resource through a data view of its file after freeing the view: the view is
// unmapped, so the read is an access violation.
#include <windows.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, MAX_PATH);
    HMODULE data = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC found = FindResourceW(data, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10));
    const auto* bytes = static_cast<const volatile char*>(LockResource(LoadResource(data, found)));
    FreeLibrary(data);
    return bytes[0] != 0 ? S_OK : S_OK;
}
