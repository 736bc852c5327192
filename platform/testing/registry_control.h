// Test controls of the host registry: reset it, refuse rights on keys, make calls fail, count
// calls and open handles, and hide an export of the registry module. Host builds only.
#pragma once

#include "platform/windows/windows_api.h"

namespace host {

// The registry functions whose calls are counted and can be made to fail.
enum class RegistryCall {
    OpenKeyEx,
    CreateKeyEx,
    CloseKey,
    SetValueEx,
    QueryValueEx,
    DeleteValue,
    DeleteKey,
    DeleteKeyEx,
    EnumKeyEx,
    EnumValue,
    QueryInfoKey,
};

// Empties the registry, invalidates every open handle, and clears refusals, planned failures,
// call counts, last access masks and hidden exports.
void ResetRegistry();

// Makes the key at path below root (a predefined key or an open handle) refuse the given rights:
// an open or create that asks for one of them, creating a sub-key when KEY_CREATE_SUB_KEY is
// refused, or deleting the key when DELETE is refused, fails with ERROR_ACCESS_DENIED. Handles
// opened before keep their rights. The key need not exist yet; the refusal applies once it does,
// however the key is reached (HKEY_CLASSES_ROOT\X is HKEY_LOCAL_MACHINE\SOFTWARE\Classes\X). A
// new refusal replaces the key's old one, and refusing 0 lifts it. Returns false for a root that
// is not an open key or a malformed path.
bool RefuseKeyAccess(HKEY root, LPCWSTR path, REGSAM refused);

// Makes the nth call (1 = the next one) of function, counted from now, fail with code without
// doing anything: a RegCloseKey planned to fail leaves its handle open (ResetRegistry frees it).
// A later plan for the same function replaces this one; nth = 0 cancels it.
void FailRegistryCall(RegistryCall function, unsigned nth, LONG code);

// Calls of function since the last ResetRegistry, failed ones included.
unsigned RegistryCallCount(RegistryCall function);

// Handles given out by RegOpenKeyExW and RegCreateKeyExW and not yet closed, those on deleted
// keys included; the predefined keys are not handles and never count.
unsigned OpenKeyHandleCount();

// The access mask (REGSAM) passed by the latest call of function that takes one
// (OpenKeyEx, CreateKeyEx, DeleteKeyEx); 0 before any.
REGSAM LastRegistryAccess(RegistryCall function);

// Hides (or shows again) the export procName of the registry module "Advapi32.dll" from
// GetProcAddress.
void HideRegistryExport(const char* procName, bool hidden);

}  // namespace host
