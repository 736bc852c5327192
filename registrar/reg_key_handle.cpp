/*
 * Wraps the registry calls so that one object holds one key and the view it was opened in. Opening
 * and creating both obtain the new key first and hand it to Replace, which records the view bits.
 * Deletion reads those bits back, and tree deletion passes them down to one handle per level.
 */
#include "registrar/reg_key_handle.h"

#include <atomic>

namespace Core {

namespace {

constexpr REGSAM kViewBitsMask = KEY_WOW64_64KEY | KEY_WOW64_32KEY;
constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;
// RegEnumKeyExW names fit 255 units and their NUL.
constexpr DWORD kKeyNameUnits = 256;

using DeleteKeyExFunction = LONG(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);

// RegDeleteKeyExW is not imported: systems without it fall back to RegDeleteKeyW. The look-up
// runs once per process and takes no lock; threads racing through it store the same values.
std::atomic<DeleteKeyExFunction> g_deleteKeyEx{nullptr};
// Kept apart from the pointer so that a look-up that found nothing is not repeated. Its release
// store makes the pointer written before it visible after the acquire load.
std::atomic<bool> g_deleteKeyExLookedUp{false};

DeleteKeyExFunction DeleteKeyExOnce() noexcept {
    if (!g_deleteKeyExLookedUp.load(std::memory_order_acquire)) {
        if (HMODULE advapi = GetModuleHandleW(WIDE("Advapi32.dll")); advapi != nullptr) {
            FARPROC proc = GetProcAddress(advapi, "RegDeleteKeyExW");
            g_deleteKeyEx.store(
                reinterpret_cast<DeleteKeyExFunction>(reinterpret_cast<void (*)()>(proc)),
                std::memory_order_relaxed);
        }
        g_deleteKeyExLookedUp.store(true, std::memory_order_release);
    }
    return g_deleteKeyEx.load(std::memory_order_relaxed);
}

}  // namespace

CRegKeyHandle::~CRegKeyHandle() {
    if (m_key != nullptr) {
        RegCloseKey(m_key);
    }
}

LONG CRegKeyHandle::CloseKey() noexcept {
    LONG result = ERROR_SUCCESS;
    if (m_key != nullptr) {
        result = RegCloseKey(m_key);
        m_key = nullptr;
    }
    m_viewBits = 0;
    return result;
}

// The new key is held even when closing the old one fails, so an error from here does not mean
// that the open failed.
LONG CRegKeyHandle::Replace(HKEY key, REGSAM access) noexcept {
    LONG closed = ERROR_SUCCESS;
    if (m_key != nullptr) {
        closed = RegCloseKey(m_key);
    }
    m_key = key;
    m_viewBits = access & kViewBitsMask;
    return closed;
}

LONG CRegKeyHandle::OpenKey(HKEY parent, LPCWSTR name, REGSAM access) noexcept {
    HKEY opened = nullptr;
    const LONG result = RegOpenKeyExW(parent, name, 0, access, &opened);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    return Replace(opened, access);
}

LONG CRegKeyHandle::CreateKey(HKEY parent, LPCWSTR name, REGSAM access) noexcept {
    HKEY created = nullptr;
    DWORD disposition = 0;
    const LONG result = RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                        nullptr, &created, &disposition);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    return Replace(created, access);
}

LONG CRegKeyHandle::DeleteChildKey(LPCWSTR name) noexcept {
    if (DeleteKeyExFunction deleteKeyEx = DeleteKeyExOnce(); deleteKeyEx != nullptr) {
        return deleteKeyEx(m_key, name, m_viewBits, 0);
    }
    // This call takes no view argument, so m_viewBits has no effect here.
    return RegDeleteKeyW(m_key, name);
}

LONG CRegKeyHandle::DeleteKeyTree(LPCWSTR name) noexcept {
    CRegKeyHandle child;
    // Replace masks the access: with KEY_WOW64_64KEY held, the child keeps just that bit, and the
    // levels below stay in the same view.
    const LONG opened = child.OpenKey(m_key, name, m_viewBits | kReadWrite);
    if (opened != ERROR_SUCCESS) {
        return opened;
    }
    // Always enumerate index 0: each sub-key found is gone before the next look.
    for (;;) {
        WCHAR subKey[kKeyNameUnits];
        DWORD length = kKeyNameUnits;
        FILETIME lastWrite;
        if (RegEnumKeyExW(child.m_key, 0, subKey, &length, nullptr, nullptr, nullptr, &lastWrite) !=
            ERROR_SUCCESS) {
            break;
        }
        const LONG deleted = child.DeleteKeyTree(subKey);
        // Going on would find the same sub-key at index 0 again and might never end.
        if (deleted != ERROR_SUCCESS) {
            return deleted;
        }
    }
    // A deleted key lingers until its last handle closes, so the child is closed first.
    child.CloseKey();
    return DeleteChildKey(name);
}

void CRegKeyHandle::Attach(HKEY key, DWORD viewBits) noexcept {
    m_key = key;
    m_viewBits = viewBits;
}

// Must run before the destructor, which would otherwise close a key that belongs to someone else.
void CRegKeyHandle::Detach() noexcept {
    m_key = nullptr;
    m_viewBits = 0;
}

// A failed query, as on a null key, reads as no sub-keys.
bool HasChildKeys(HKEY key) noexcept {
    DWORD subKeys = 0;
    const LONG result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr);
    return result == ERROR_SUCCESS && subKeys > 0;
}

}  // namespace Core
