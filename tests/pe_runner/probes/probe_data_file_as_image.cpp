// Loads its own file as a data file and calls a function of its through that handle, as if the
// data file were the loaded image. A data file is a read-only view of the file of its own, so
// the call does not run.
#include <windows.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;

extern "C" __declspec(dllexport) HRESULT DllUnregisterServer() {
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, MAX_PATH);
    HMODULE data = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    const UINT_PTR base = reinterpret_cast<UINT_PTR>(data) & ~UINT_PTR{3};
    const UINT_PTR offset =
        reinterpret_cast<UINT_PTR>(&DllUnregisterServer) - reinterpret_cast<UINT_PTR>(&__ImageBase);
    return reinterpret_cast<HRESULT (*)()>(base + offset)();
}
