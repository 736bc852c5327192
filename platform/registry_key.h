// The tree model of the host registry: key and value names, key paths, values and keys.
// Internal to platform/; the registry functions in registry.cpp are its only users.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_api.h"

namespace host {

// Longest key-name component, in units.
constexpr std::size_t kMaxKeyNameUnits = 255;
// Deepest key, in levels below its root.
constexpr unsigned kMaxKeyDepth = 512;

// The unit that names compare by: its simple upper-case mapping. Surrogates map to themselves, so
// characters outside the Basic Multilingual Plane compare exactly.
char16_t FoldNameUnit(char16_t unit);

// name with every unit folded; equal folded names are the same registry name.
std::u16string FoldName(std::u16string_view name);

// True when the two names are the same registry name.
bool NamesEqual(std::u16string_view first, std::u16string_view second);

// Splits path ("A\B\C") into its components, which point into path. A null or empty path has
// none, and one trailing backslash is allowed. Returns ERROR_BAD_PATHNAME for an empty component
// (a leading or doubled backslash) and ERROR_INVALID_PARAMETER for a component longer than
// kMaxKeyNameUnits.
LONG SplitKeyPath(LPCWSTR path, std::vector<std::u16string_view>* components);

// One named value: its name as created, its type and its bytes.
struct RegistryValue {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// One key of the registry. Owns its values, in creation order, and its sub-keys, in order of
// their folded names. Sub-keys are shared with the handles open on them, so that a handle open on
// a deleted key still finds the key and sees that it was deleted; a deleted key is detached from
// the tree and never attached again.
class RegistryKey {
public:
    // A root key: depth 0, no parent.
    RegistryKey(std::u16string name, FILETIME created);
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    const std::u16string& name() const { return m_name; }
    const std::u16string& foldedName() const { return m_folded; }
    // The key that owns this one; null for a root and for a deleted key.
    RegistryKey* parent() const { return m_parent; }
    // Levels below the root: 0 for a root.
    unsigned depth() const { return m_depth; }
    bool deleted() const { return m_deleted; }
    FILETIME lastWriteTime() const { return m_lastWrite; }
    void SetLastWriteTime(FILETIME time) { m_lastWrite = time; }

    const std::vector<std::shared_ptr<RegistryKey>>& subKeys() const { return m_subKeys; }
    // The sub-key called name, or null.
    std::shared_ptr<RegistryKey> FindSubKey(std::u16string_view name) const;
    // Adds a sub-key called name, which must not exist yet, and returns it.
    std::shared_ptr<RegistryKey> AddSubKey(std::u16string name, FILETIME created);
    // Detaches child, which must be a sub-key of this key without sub-keys, and marks it deleted.
    void RemoveSubKey(const RegistryKey& child);

    const std::vector<RegistryValue>& values() const { return m_values; }
    // The value called name (empty for the default value), or null.
    const RegistryValue* FindValue(std::u16string_view name) const;
    // Replaces the type and data of the value called name, which keeps its place and the case of
    // its name, or appends a new value.
    void SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data);
    // Removes the value called name; false when there is none.
    bool DeleteValue(std::u16string_view name);

private:
    RegistryKey(std::u16string name, FILETIME created, RegistryKey* parent);

    // Where a sub-key with this folded name is or would be placed in m_subKeys.
    std::vector<std::shared_ptr<RegistryKey>>::const_iterator SubKeyPosition(
        std::u16string_view folded) const;

    std::u16string m_name;
    std::u16string m_folded;
    RegistryKey* m_parent;
    unsigned m_depth;
    bool m_deleted = false;
    FILETIME m_lastWrite;
    std::vector<RegistryValue> m_values;
    std::vector<std::shared_ptr<RegistryKey>> m_subKeys;
};

}  // namespace host
