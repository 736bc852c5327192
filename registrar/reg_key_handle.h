// CRegKeyHandle: the owner of at most one open registry key, and tree deletion below it.
#pragma once

#include "platform/windows/windows_api.h"

namespace Core {

// Holds at most one open key together with the registry-view bits (KEY_WOW64_64KEY,
// KEY_WOW64_32KEY) of the access it was obtained with. A key the object opened or created itself
// is closed by CloseKey, by the next successful OpenKey or CreateKey, or on destruction. A key
// lent through CBorrowedRegKey is never closed. Every operation returns a Win32 error code and
// never throws.
class CRegKeyHandle {
public:
    CRegKeyHandle() noexcept = default;
    ~CRegKeyHandle();
    CRegKeyHandle(const CRegKeyHandle&) = delete;
    CRegKeyHandle& operator=(const CRegKeyHandle&) = delete;

    HKEY Handle() const noexcept { return m_key; }
    DWORD ViewBits() const noexcept { return m_viewBits; }

    // Closes the held key, if any, and returns the close result (ERROR_SUCCESS when none).
    LONG CloseKey() noexcept;

    // Opens name below parent (null: a second handle to parent itself). On failure the object is
    // unchanged; on success the key held before is closed and its close result returned.
    LONG OpenKey(HKEY parent, LPCWSTR name, REGSAM access) noexcept;

    // Opens or creates name below parent, non-volatile; otherwise as OpenKey.
    LONG CreateKey(HKEY parent, LPCWSTR name, REGSAM access) noexcept;

    // Deletes the sub-key name of the held key; the platform refuses a key with sub-keys.
    LONG DeleteChildKey(LPCWSTR name) noexcept;

    // Deletes the sub-key name of the held key with everything below it, deepest keys first.
    // Stops at the first failure; what was deleted before it stays deleted.
    LONG DeleteKeyTree(LPCWSTR name) noexcept;

private:
    friend class CBorrowedRegKey;

    // Takes over (the key, view bits) without checking what was held: for CBorrowedRegKey only.
    void Attach(HKEY key, DWORD viewBits) noexcept;
    // Forgets the held key without closing it.
    void Detach() noexcept;

    // Replaces the held key with one just obtained; returns the close result of the old one.
    LONG Replace(HKEY key, REGSAM access) noexcept;

    HKEY m_key = nullptr;
    DWORD m_viewBits = 0;
};

// Lends a key that someone else owns to a CRegKeyHandle, with view bits 0, for the lifetime of
// this object; the key is never closed through it, also when an exception passes.
class CBorrowedRegKey {
public:
    explicit CBorrowedRegKey(HKEY key) noexcept { m_handle.Attach(key, 0); }
    ~CBorrowedRegKey() { m_handle.Detach(); }
    CBorrowedRegKey(const CBorrowedRegKey&) = delete;
    CBorrowedRegKey& operator=(const CBorrowedRegKey&) = delete;

    CRegKeyHandle& Get() noexcept { return m_handle; }

private:
    CRegKeyHandle m_handle;
};

// True when key (possibly null) can be queried and has at least one sub-key.
bool HasChildKeys(HKEY key) noexcept;

}  // namespace Core
