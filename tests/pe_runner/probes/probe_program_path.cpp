// Takes GetModuleFileNameW(NULL, ...) for its own path and loads the file of that name as data,
// to read its resource. A null module is the program that loaded the probe, whose file the
// runner does not have: the load fails with ERROR_FILE_NOT_FOUND.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    HMODULE data = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (data == nullptr) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    FreeLibrary(data);
    return S_OK;
}
