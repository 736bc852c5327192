// platform/registry: the host registry and its hive files.
//
// This folder stands in for the Windows registry: an in-memory, process-wide key tree behind the
// functions of platform/windows/registry_api.h (registry.cpp), with its keys and values
// (registry_key.h), the open handles and the refusals (this header), the test controls and fault
// injection of platform/testing/registry_control.h, and the hive files that load and save a tree
// as registry-editor text (hive_*.h). It promises the Windows functions' results and error codes
// for every call the engine makes, sub-keys enumerated in name order and values in creation order.
//
// RegistryStore: the state behind the registry functions: the key tree with its predefined keys,
// the open handles and the refusals. Internal to platform/; registry.cpp holds the one instance
// under its lock.
//
// Rules beyond those of registry_api.h:
// - A handle grants the rights it was opened with, view bits removed; a predefined key grants
//   every right its key does not refuse. Opening a sub-key needs no right on the parent handle.
// - A key can refuse rights (Refuse; HKEY_PERFORMANCE_DATA and HKEY_DYN_DATA always refuse
//   writing). An open or create asking for a refused right fails, creating a key below a key
//   that refuses KEY_CREATE_SUB_KEY fails, and deleting a key that refuses DELETE fails, all with
//   ERROR_ACCESS_DENIED. Handles opened before keep their rights.
// - Paths: see KeyPath. A path that would reach deeper than kMaxKeyDepth levels below its
//   root gives ERROR_INVALID_PARAMETER, for opening as for creating.
// - The keys behind HKEY_CLASSES_ROOT and HKEY_CURRENT_CONFIG are created when the view is first
//   used, so that HKEY_LOCAL_MACHINE starts empty.
// - DeleteKey takes an empty path as the key of the handle itself. The roots, and the keys behind
//   the two views while they exist, cannot be deleted.
// - The handle is checked first, then whether its key was deleted, then the rights. An operation
//   that fails sets the out-handle it was given to null.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry_key.h"
#include "platform/windows/registry_api.h"

namespace host {

// Gives out last-write times that increase with every change, also when the system clock does
// not move between two changes.
class WriteClock {
public:
    FILETIME Next();

private:
    ULONGLONG m_last = 0;
};

// A key reached through a handle, and the rights that the handle grants.
struct KeyAccess {
    RegistryKey* key = nullptr;
    REGSAM granted = 0;
};

// The open handles of the process, one entry per open handle. Handle values count up in steps of
// 4 and are never given out twice, not even after Clear, so that a closed handle is always
// recognised; they stay far below the predefined keys. Adding, finding and closing a handle
// allocate nothing once the table has grown to the most handles open at once.
class HandleTable {
public:
    // A new handle open on key, granting granted; it holds a reference to key while open.
    HKEY Add(RegistryKey* key, REGSAM granted);
    // The key and rights of handle; false when it is not open.
    bool Find(HKEY handle, KeyAccess* access) const;
    // Closes handle; false when it was not open.
    bool Remove(HKEY handle);
    void Clear();
    std::size_t Count() const { return m_open; }

private:
    struct Entry {
        ULONG_PTR handle;
        // An empty reference marks a closed handle that is not yet swept out.
        KeyReference key;
        REGSAM granted;
    };

    // The index of the entry of handle when it is open, else the number of entries.
    std::size_t Locate(HKEY handle) const;

    // In increasing order of handle, as handles are given out.
    std::vector<Entry> m_entries;
    std::size_t m_open = 0;
    ULONG_PTR m_next = 0x1000;
};

// The registry's keys, handles and refusals. The operations are the registry functions after
// their checks of null arguments; each returns a Win32 error code. Not thread-safe: the caller
// serialises every call.
class RegistryStore {
public:
    RegistryStore() { Reset(); }
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // Back to the predefined keys alone: every other key, every handle and every refusal goes.
    void Reset();

    // Makes the key at path below root refuse refused (0 lifts the refusal); false for a root
    // that is not an open key or a malformed path.
    bool Refuse(HKEY root, LPCWSTR path, REGSAM refused);

    // Handles open now.
    std::size_t OpenHandleCount() const { return m_handles.Count(); }

    LONG OpenKey(HKEY parent, LPCWSTR path, REGSAM desired, HKEY* result);
    // disposition may be null.
    LONG CreateKey(HKEY parent, LPCWSTR path, REGSAM desired, HKEY* result, DWORD* disposition);
    LONG CloseKey(HKEY key);
    LONG DeleteKey(HKEY parent, LPCWSTR path);

    // data may be null when dataBytes is 0.
    LONG SetValue(HKEY key, LPCWSTR name, DWORD type, const BYTE* data, DWORD dataBytes);
    // type and data may be null; dataBytes only when data is.
    LONG QueryValue(HKEY key, LPCWSTR name, DWORD* type, BYTE* data, DWORD* dataBytes);
    LONG DeleteValue(HKEY key, LPCWSTR name);

    // keyClass, classUnits and lastWriteTime may be null; classUnits not when keyClass is not.
    LONG EnumKey(HKEY key, DWORD index, LPWSTR name, DWORD* nameUnits, LPWSTR keyClass,
                 DWORD* classUnits, FILETIME* lastWriteTime);
    // type and data may be null; dataBytes only when data is.
    LONG EnumValue(HKEY key, DWORD index, LPWSTR name, DWORD* nameUnits, DWORD* type, BYTE* data,
                   DWORD* dataBytes);
    // Every pointer may be null, classUnits not when keyClass is not.
    LONG QueryInfo(HKEY key, LPWSTR keyClass, DWORD* classUnits, DWORD* subKeys,
                   DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values,
                   DWORD* maxValueNameLength, DWORD* maxValueLength, DWORD* securityDescriptorBytes,
                   FILETIME* lastWriteTime);

    // For work on the key tree itself that stands for many registry calls (loading and saving
    // hives, see registry_batch.h):
    // The key behind the predefined key root, the keys behind a view made on first use as the
    // registry functions make them; null for any other handle.
    RegistryKey* PredefinedKeyFor(HKEY root);
    // The rights that the predefined key root grants; 0 for any other handle.
    REGSAM PredefinedRights(HKEY root) const;
    // The rights that key refuses.
    REGSAM RefusedRights(const RegistryKey& key) const { return RefusedRights(key, nullptr); }
    // True when some key refuses rights (Refuse).
    bool HasRefusals() const { return !m_refusals.empty(); }
    // CreateKey without a handle: key receives the key opened or created.
    LONG CreateKey(HKEY parent, LPCWSTR path, REGSAM desired, RegistryKey** key);
    // DeleteKey of key, found already and not deleted.
    LONG DeleteKey(RegistryKey& key);
    // A handle open on key granting granted, as one that an open gave and a failed close kept.
    HKEY AddHandle(RegistryKey& key, REGSAM granted) { return m_handles.Add(&key, granted); }
    // The last-write time of a change made now.
    FILETIME NextWriteTime() { return m_clock.Next(); }

private:
    // DeleteKey of key, found in owner (its parent; null to look it up).
    LONG DeleteKey(RegistryKey& key, RegistryKey* owner);
    // The open key behind handle: ERROR_INVALID_HANDLE for a null, unknown or closed handle and
    // ERROR_KEY_DELETED for one whose key was deleted.
    LONG Resolve(HKEY handle, KeyAccess* result);
    // The key behind handle when the handle grants needed; ERROR_ACCESS_DENIED when it does not.
    LONG Resolve(HKEY handle, REGSAM needed, RegistryKey** key);
    // The open key behind parent and the components of path below it, within the depth limit.
    LONG ResolvePath(HKEY parent, LPCWSTR path, KeyAccess* base, KeyPath* components);
    // The existing key at path below parent; ERROR_FILE_NOT_FOUND when it is missing. owner, when
    // not null, receives the key it was found in, or null for an empty path.
    LONG FindKey(HKEY parent, LPCWSTR path, RegistryKey** key, RegistryKey** owner = nullptr);
    // The key of the predefined key with this index (HKEY_CLASSES_ROOT is 0); the keys behind a
    // view are created on first use.
    RegistryKey* PredefinedKey(std::size_t index);
    // The rights refused by key. When refusalPath is not null and there are refusals, it
    // receives key's refusal path (see RefusalPath); it is left alone when there are none.
    REGSAM RefusedRights(const RegistryKey& key, std::u16string* refusalPath) const;
    // The rights refused by the predefined key with this index, whether or not its key exists.
    REGSAM RefusedRights(std::size_t predefinedIndex) const;
    // The rights refused by Refuse at refusalPath.
    REGSAM RefusedAt(const std::u16string& refusalPath) const;
    // True for a root and for the keys behind the views, which cannot be deleted.
    bool IsPredefined(const RegistryKey& key) const;

    WriteClock m_clock;
    // The root keys, at the index of their predefined keys; null at the views' indices.
    std::array<RegistryKey::Owner, 7> m_roots;
    // The keys behind the views once used, at the views' indices; they cannot be deleted.
    std::array<RegistryKey*, 7> m_views{};
    HandleTable m_handles;
    // By refusal path; empty in the common case, where no refusal path need be made.
    std::map<std::u16string, REGSAM> m_refusals;
};

}  // namespace host
