// Converts UTF-8 with MB_PRECOMPOSED, which Windows refuses with ERROR_INVALID_FLAGS; the probe
// returns the error.
#include "probe_support.h"

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    wchar_t text[4];
    if (MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", 3, text, 4) != 3) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    return S_OK;
}
