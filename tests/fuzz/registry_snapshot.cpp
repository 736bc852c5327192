/*
 * Walks the saved root keys depth first and flattens them into one list, so that two registry
 * states compare with a plain ==. TakeSnapshot clears the list and starts ReadKey at each saved
 * root; ReadKey appends a key with its values, then opens each subkey through an OpenKey and
 * recurses into the same list. The first registry call that fails ends the walk with false,
 * leaving the entries read so far in the list.
 */
#include "tests/fuzz/registry_snapshot.h"

#include "platform/registry/hive_format.h"

namespace fuzz {

namespace {

// Owns an open registry key.
class OpenKey {
public:
    OpenKey() = default;
    ~OpenKey() {
        if (m_key != nullptr) {
            RegCloseKey(m_key);
        }
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

    HKEY* Receive() { return &m_key; }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

bool ReadKey(HKEY key, const std::u16string& path, RegistrySnapshot& snapshot) {
    DWORD subKeys = 0;
    DWORD maxSubKeyUnits = 0;
    DWORD values = 0;
    DWORD maxValueNameUnits = 0;
    DWORD maxValueBytes = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKeyUnits, nullptr,
                         &values, &maxValueNameUnits, &maxValueBytes, nullptr,
                         nullptr) != ERROR_SUCCESS) {
        return false;
    }
    SnapshotKey entry{path, {}};
    // The reported maximum leaves out the terminating null, but enumeration needs room for it: a
    // longest name of 5 units gets a buffer of 6.
    std::u16string name(maxValueNameUnits + 1, u'\0');
    std::vector<BYTE> data(maxValueBytes);
    for (DWORD index = 0; index < values; ++index) {
        // Both sizes are in-out: a call replaces the capacity with the length read, so they are
        // set again for each value.
        DWORD nameUnits = static_cast<DWORD>(name.size());
        DWORD dataBytes = maxValueBytes;
        DWORD type = 0;
        if (RegEnumValueW(key, index, name.data(), &nameUnits, nullptr, &type, data.data(),
                          &dataBytes) != ERROR_SUCCESS) {
            return false;
        }
        entry.values.push_back(
            {name.substr(0, nameUnits), type, {data.begin(), data.begin() + dataBytes}});
    }
    // Added before the subkeys are read, so a parent precedes its children in the list.
    snapshot.push_back(std::move(entry));

    std::u16string subKey(maxSubKeyUnits + 1, u'\0');
    for (DWORD index = 0; index < subKeys; ++index) {
        DWORD units = static_cast<DWORD>(subKey.size());
        if (RegEnumKeyExW(key, index, subKey.data(), &units, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            return false;
        }
        // Lives for one pass, so the handle is closed on the failure return too; the recursion
        // holds one open per level.
        OpenKey child;
        // The buffer keeps its full size between passes, so substr cuts the path to the units just
        // read.
        if (RegOpenKeyExW(key, subKey.c_str(), 0, KEY_READ, child.Receive()) != ERROR_SUCCESS ||
            !ReadKey(child.Get(), path + u"\\" + subKey.substr(0, units), snapshot)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool TakeSnapshot(RegistrySnapshot& snapshot) {
    snapshot.clear();
    for (const host::HiveRootKey& root : host::HiveRootKeys()) {
        if (root.saved && !ReadKey(root.key, std::u16string(root.name), snapshot)) {
            return false;
        }
    }
    return true;
}

}  // namespace fuzz
