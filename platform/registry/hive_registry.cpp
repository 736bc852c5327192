// Between hive text and the host registry.
#include "platform/registry/hive_registry.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "platform/registry/hive_text.h"
#include "platform/registry/registry_key.h"

namespace host {

namespace {

// Owns at most one open registry key and closes it on destruction.
class ScopedKey {
public:
    ScopedKey() noexcept = default;
    ~ScopedKey() { Reset(); }
    ScopedKey(ScopedKey&& other) noexcept : m_key(std::exchange(other.m_key, nullptr)) {}
    ScopedKey& operator=(ScopedKey&& other) noexcept {
        if (this != &other) {
            Reset();
            m_key = std::exchange(other.m_key, nullptr);
        }
        return *this;
    }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;

    HKEY get() const noexcept { return m_key; }

    // Closes the held key and returns the slot for a registry function to store a new one in.
    HKEY* Receive() noexcept {
        Reset();
        return &m_key;
    }

private:
    void Reset() noexcept {
        if (m_key != nullptr) {
            RegCloseKey(std::exchange(m_key, nullptr));
        }
    }

    HKEY m_key = nullptr;
};

// What RegQueryInfoKeyW reports of a key that the writer needs.
struct KeyInfo {
    DWORD subKeys = 0;
    DWORD longestSubKeyName = 0;
    DWORD values = 0;
    DWORD longestValueName = 0;
    DWORD largestValue = 0;
};

LONG QueryKeyInfo(HKEY key, KeyInfo& info) {
    return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &info.subKeys, &info.longestSubKeyName,
                            nullptr, &info.values, &info.longestValueName, &info.largestValue,
                            nullptr, nullptr);
}

// "what PATH: registry error CODE".
std::string RegistryFailure(std::string_view what, std::u16string_view path, LONG code) {
    return std::string(what) + ' ' + EscapeKeyPath(path) + ": registry error " +
           std::to_string(code);
}

// The buffers that value names and data are read into, kept from key to key and grown as needed.
struct ValueBuffers {
    std::u16string name;
    std::vector<BYTE> data;
};

// Writes the value lines of key, whose path is path, in their stored order.
bool WriteValues(HKEY key, const KeyInfo& info, std::u16string_view path, HiveWriter& writer,
                 ValueBuffers& buffers, std::string& error) {
    std::u16string& name = buffers.name;
    std::vector<BYTE>& data = buffers.data;
    if (info.values == 0) {
        return true;
    }
    name.resize(std::max<std::size_t>(name.size(), std::size_t{info.longestValueName} + 1));
    data.resize(std::max<std::size_t>(data.size(), info.largestValue));
    for (DWORD index = 0; index < info.values; ++index) {
        DWORD nameUnits = static_cast<DWORD>(name.size());
        DWORD type = REG_NONE;
        DWORD bytes = static_cast<DWORD>(data.size());
        if (const LONG code = RegEnumValueW(key, index, name.data(), &nameUnits, nullptr, &type,
                                            data.data(), &bytes);
            code != ERROR_SUCCESS) {
            error = RegistryFailure("cannot read the values of key", path, code);
            return false;
        }
        const std::u16string_view valueName(name.data(), nameUnits);
        if (!HiveWriter::CanWriteName(valueName)) {
            error = "cannot write value \"" + EscapeName(valueName) + "\" of key " +
                    EscapeKeyPath(path) + ": its name holds a line break";
            return false;
        }
        writer.AddValue(valueName, type, std::span<const BYTE>(data.data(), bytes));
    }
    return true;
}

// The names of the sub-keys of key, whose path is path, in enumeration order.
bool SubKeyNames(HKEY key, const KeyInfo& info, std::u16string_view path,
                 std::vector<std::u16string>& names, std::string& error) {
    names.reserve(info.subKeys);
    std::u16string name(info.longestSubKeyName + 1, u'\0');
    for (DWORD index = 0; index < info.subKeys; ++index) {
        DWORD units = static_cast<DWORD>(name.size());
        if (const LONG code =
                RegEnumKeyExW(key, index, name.data(), &units, nullptr, nullptr, nullptr, nullptr);
            code != ERROR_SUCCESS) {
            error = RegistryFailure("cannot read the sub-keys of key", path, code);
            return false;
        }
        names.emplace_back(name.data(), units);
    }
    return true;
}

// Writes the key open as key, whose path is path (which HiveWriter::CanWriteName takes), and
// everything below it, depth-first. path is restored before returning.
bool WriteTree(HKEY key, std::u16string& path, HiveWriter& writer, ValueBuffers& buffers,
               std::string& error) {
    KeyInfo info;
    if (const LONG code = QueryKeyInfo(key, info); code != ERROR_SUCCESS) {
        error = RegistryFailure("cannot read key", path, code);
        return false;
    }
    writer.BeginKey(path);
    std::vector<std::u16string> subKeys;
    if (!WriteValues(key, info, path, writer, buffers, error) ||
        !SubKeyNames(key, info, path, subKeys, error)) {
        return false;
    }
    for (const std::u16string& child : subKeys) {
        const std::size_t parentLength = path.size();
        path += u'\\';
        path += child;
        if (!HiveWriter::CanWriteName(child)) {
            error = "cannot write key " + EscapeKeyPath(path) + ": its name holds a line break";
            return false;
        }
        ScopedKey open;
        if (const LONG code = RegOpenKeyExW(key, child.c_str(), 0, KEY_READ, open.Receive());
            code != ERROR_SUCCESS) {
            error = RegistryFailure("cannot open key", path, code);
            return false;
        }
        if (!WriteTree(open.get(), path, writer, buffers, error)) {
            return false;
        }
        path.resize(parentLength);
    }
    return true;
}

// The name, as stored, of the sub-key of parent that the registry takes name for: the one whose
// name equals name as the registry compares names, which keeps no two such sub-keys. Null, with
// code ERROR_SUCCESS, when there is none.
std::optional<std::u16string> FindSubKeyName(HKEY parent, std::u16string_view name, LONG& code) {
    KeyInfo info;
    if (code = QueryKeyInfo(parent, info); code != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::u16string candidate(info.longestSubKeyName + 1, u'\0');
    for (DWORD index = 0; index < info.subKeys; ++index) {
        DWORD units = static_cast<DWORD>(candidate.size());
        if (code = RegEnumKeyExW(parent, index, candidate.data(), &units, nullptr, nullptr, nullptr,
                                 nullptr);
            code != ERROR_SUCCESS) {
            return std::nullopt;
        }
        const std::u16string_view stored(candidate.data(), units);
        if (NamesEqual(stored, name)) {
            return std::u16string(stored);
        }
    }
    return std::nullopt;
}

}  // namespace

bool ApplyHive(const std::vector<HiveSection>& sections, std::string_view fileName,
               std::string& error) {
    for (const HiveSection& section : sections) {
        const auto fail = [&](std::size_t line, std::string_view what, LONG code) {
            std::u16string path(section.root->name);
            if (!section.path.empty()) {
                path += u'\\';
                path += section.path;
            }
            error = std::string(fileName) + ':' + std::to_string(line) + ": " +
                    RegistryFailure(what, path, code);
            return false;
        };
        ScopedKey key;
        if (const LONG code = RegCreateKeyExW(section.root->key, section.path.c_str(), 0, nullptr,
                                              REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                                              key.Receive(), nullptr);
            code != ERROR_SUCCESS) {
            return fail(section.line, "cannot create key", code);
        }
        for (const HiveValue& value : section.values) {
            if (const LONG code =
                    RegSetValueExW(key.get(), value.name.c_str(), 0, value.type, value.data.data(),
                                   static_cast<DWORD>(value.data.size()));
                code != ERROR_SUCCESS) {
                return fail(value.line, "cannot set a value of key", code);
            }
        }
    }
    return true;
}

bool WriteRegistry(HiveWriter& writer, std::string& error) {
    ValueBuffers buffers;
    for (const HiveRootKey& root : HiveRootKeys()) {
        if (!root.saved) {
            continue;
        }
        KeyInfo info;
        if (const LONG code = QueryKeyInfo(root.key, info); code != ERROR_SUCCESS) {
            error = RegistryFailure("cannot read key", root.name, code);
            return false;
        }
        if (info.subKeys == 0 && info.values == 0) {
            continue;
        }
        std::u16string path(root.name);
        if (!WriteTree(root.key, path, writer, buffers, error)) {
            return false;
        }
    }
    return true;
}

bool WriteRegistryKey(std::u16string_view keyPath, HiveWriter& writer, std::string& error) {
    const auto malformed = [&] {
        error = "not a key name of the form ROOT\\KEY\\...: \"" + EscapeKeyPath(keyPath) + "\"";
        return false;
    };
    const std::size_t rootEnd = std::min(keyPath.find(u'\\'), keyPath.size());
    const HiveRootKey* root = FindHiveRootKey(keyPath.substr(0, rootEnd));
    if (root == nullptr) {
        return malformed();
    }
    std::u16string path(root->name);
    ScopedKey open;
    HKEY key = root->key;
    for (std::size_t start = rootEnd + 1; start <= keyPath.size();) {
        const std::size_t end = std::min(keyPath.find(u'\\', start), keyPath.size());
        if (end == start) {
            return malformed();
        }
        const std::u16string_view component = keyPath.substr(start, end - start);
        LONG code = ERROR_SUCCESS;
        const std::optional<std::u16string> stored = FindSubKeyName(key, component, code);
        if (code != ERROR_SUCCESS) {
            error = RegistryFailure("cannot read key", path, code);
            return false;
        }
        if (!stored) {
            error = "no such key: " + EscapeKeyPath(keyPath);
            return false;
        }
        path += u'\\';
        path += *stored;
        ScopedKey next;
        if (code = RegOpenKeyExW(key, stored->c_str(), 0, KEY_READ, next.Receive());
            code != ERROR_SUCCESS) {
            error = RegistryFailure("cannot open key", path, code);
            return false;
        }
        open = std::move(next);
        key = open.get();
        start = end + 1;
    }
    if (!HiveWriter::CanWriteName(path)) {
        error = "cannot write key " + EscapeKeyPath(path) + ": its name holds a line break";
        return false;
    }
    ValueBuffers buffers;
    return WriteTree(key, path, writer, buffers, error);
}

}  // namespace host
