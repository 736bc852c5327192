// Host declarations of the registry functions, keys, access rights and value types.
//
// The host registry is in memory and process-wide; platform/testing/registry_control.h lets tests
// reset it, refuse access to keys and make calls fail.
#pragma once

#include "platform/windows/win_types.h"

// Declares a typed handle for registry keys, the flag values that go with it and the calls that
// take it. HKEY points to a struct that is only declared here, so the compiler rejects other
// pointer types while the contents stay out of reach. A caller starts from a predefined key, gets
// a further handle through the result parameter of an open or create call, passes it to the value
// and enumeration calls, and ends with RegCloseKey. Each function returns its error code directly,
// 0 for success, so callers test the return value, not the last error.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = ACCESS_MASK;

// Predefined keys: 32-bit constants sign-extended to pointer width, as on Windows.
#define TARVON_PREDEFINED_KEY_(value) \
    (reinterpret_cast<HKEY>(          \
        static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(value)))))
// The cast through LONG makes the value negative before it widens: 0x80000000 becomes
// 0xFFFFFFFF80000000 in a 64-bit handle. Without that step the upper half would be 0 and the
// handle would not equal the Windows one.
#define HKEY_CLASSES_ROOT TARVON_PREDEFINED_KEY_(0x80000000)
#define HKEY_CURRENT_USER TARVON_PREDEFINED_KEY_(0x80000001)
#define HKEY_LOCAL_MACHINE TARVON_PREDEFINED_KEY_(0x80000002)
#define HKEY_USERS TARVON_PREDEFINED_KEY_(0x80000003)
#define HKEY_PERFORMANCE_DATA TARVON_PREDEFINED_KEY_(0x80000004)
#define HKEY_CURRENT_CONFIG TARVON_PREDEFINED_KEY_(0x80000005)
#define HKEY_DYN_DATA TARVON_PREDEFINED_KEY_(0x80000006)

// Access rights.
constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM WRITE_DAC = 0x00040000;
constexpr REGSAM WRITE_OWNER = 0x00080000;
constexpr REGSAM SYNCHRONIZE = 0x00100000;
constexpr REGSAM STANDARD_RIGHTS_READ = READ_CONTROL;
// The same bit as STANDARD_RIGHTS_READ, so testing for it cannot tell a read request from a write
// request; the KEY_ bits do that.
constexpr REGSAM STANDARD_RIGHTS_WRITE = READ_CONTROL;
constexpr REGSAM STANDARD_RIGHTS_ALL = 0x001F0000;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
// Both view bits together (0x0100 | 0x0200), which serves as a mask to isolate the view from the
// other rights.
constexpr REGSAM KEY_WOW64_RES = 0x0300;
// Comes to 0x20019: 0x20000 | 0x1 | 0x8 | 0x10.
constexpr REGSAM KEY_READ =
    STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
constexpr REGSAM KEY_WRITE = STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
// The six key rights (0x3F) with DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER (0xF0000).
// SYNCHRONIZE is left out, unlike in STANDARD_RIGHTS_ALL.
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
// Equal to REG_DWORD, so one switch cannot have a case for both.
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Key options and create dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

extern "C" {

LONG WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LONG WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass,
                            DWORD options, REGSAM desired, LPSECURITY_ATTRIBUTES security,
                            PHKEY result, LPDWORD disposition);
LONG WINAPI RegCloseKey(HKEY key);
// The data size is in bytes, not units, and for string types it includes the terminating NUL:
// u"ab" is 6 bytes.
LONG WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                           const BYTE* data, DWORD dataBytes);
LONG WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                             LPBYTE data, LPDWORD dataBytes);
LONG WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName);
LONG WINAPI RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LONG WINAPI RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved);
// The name size counts units and goes both ways: capacity with room for the NUL on entry, length
// without it on return. It must therefore be set again before each call of an enumeration loop.
LONG WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameUnits, LPDWORD reserved,
                          LPWSTR keyClass, LPDWORD classUnits, PFILETIME lastWriteTime);
LONG WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameUnits,
                          LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataBytes);
LONG WINAPI RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classUnits, LPDWORD reserved,
                             LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                             LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                             LPDWORD securityDescriptorBytes, PFILETIME lastWriteTime);
}
