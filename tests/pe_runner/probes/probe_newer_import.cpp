// Imports a function first exported by Windows 6.2 while its header admits Windows 6.0 (the
// toolchain's header declares it unguarded): Windows 6.0 refuses to load the probe. Built with a
// header that asks for 6.2, it loads; the time it reads must be later than 2020.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    constexpr ULONGLONG k2020 = 132223104000000000;  // 2020-01-01 as a FILETIME
    const ULONGLONG units = (ULONGLONG{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    return units > k2020 ? S_OK : E_FAIL;
}
