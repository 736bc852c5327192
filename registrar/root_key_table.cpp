/*
 * Finds a script's root name by a linear, case-insensitive search of a constant table. Each
 * predefined key stands there twice, once by its short and once by its long name, so both
 * spellings give the same handle.
 */
#include "registrar/root_key_table.h"

namespace Core {

// The dynamic-data key comes before the current-configuration key in both halves.
const RootKeyEntry RootKeyTable[kRootKeyCount] = {
    {WIDE("HKCR"), HKEY_CLASSES_ROOT},
    {WIDE("HKCU"), HKEY_CURRENT_USER},
    {WIDE("HKLM"), HKEY_LOCAL_MACHINE},
    {WIDE("HKU"), HKEY_USERS},
    {WIDE("HKPD"), HKEY_PERFORMANCE_DATA},
    {WIDE("HKDD"), HKEY_DYN_DATA},
    {WIDE("HKCC"), HKEY_CURRENT_CONFIG},
    {WIDE("HKEY_CLASSES_ROOT"), HKEY_CLASSES_ROOT},
    {WIDE("HKEY_CURRENT_USER"), HKEY_CURRENT_USER},
    {WIDE("HKEY_LOCAL_MACHINE"), HKEY_LOCAL_MACHINE},
    {WIDE("HKEY_USERS"), HKEY_USERS},
    {WIDE("HKEY_PERFORMANCE_DATA"), HKEY_PERFORMANCE_DATA},
    {WIDE("HKEY_DYN_DATA"), HKEY_DYN_DATA},
    {WIDE("HKEY_CURRENT_CONFIG"), HKEY_CURRENT_CONFIG},
};

HKEY LookupRootKey(LPCWSTR name) noexcept {
    for (const RootKeyEntry& entry : RootKeyTable) {
        if (lstrcmpiW(name, entry.name) == 0) {
            return entry.key;
        }
    }
    // RunScript ends with DISP_E_EXCEPTION on this null, before it reads the block's brace.
    return nullptr;
}

}  // namespace Core
