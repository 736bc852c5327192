// Between hive text and the host registry.
#include "platform/registry/hive_registry.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "platform/registry/hive_text.h"
#include "platform/registry/registry_batch.h"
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

// "cannot write key PATH: its name holds a line break", for a key whose path HiveWriter cannot
// write.
std::string KeyNameFailure(std::u16string_view path) {
    return "cannot write key " + EscapeKeyPath(path) + ": its name holds a line break";
}

// The same for the value name of the key at path.
std::string ValueNameFailure(std::u16string_view name, std::u16string_view path) {
    return "cannot write value \"" + EscapeName(name) + "\" of key " + EscapeKeyPath(path) +
           ": its name holds a line break";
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
            error = ValueNameFailure(valueName, path);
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
            error = KeyNameFailure(path);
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

// The section a failed registry call belongs to, and the error it gives: "fileName:LINE: what
// ROOT\PATH: registry error CODE".
std::string ApplyFailure(std::string_view fileName, std::size_t line, std::string_view what,
                         const HiveRootKey& root, std::u16string_view path, LONG code) {
    std::u16string keyPath(root.name);
    if (!path.empty()) {
        keyPath += u'\\';
        keyPath += path;
    }
    return std::string(fileName) + ':' + std::to_string(line) + ": " +
           RegistryFailure(what, keyPath, code);
}

// Applies a parsed hive through the registry functions: per section creates its key, keeping it
// open for the section's values, and closes it before the next section and at the end.
class CallingApplier final : public HiveHandler {
public:
    CallingApplier(std::string_view fileName, std::string& error)
        : m_fileName(fileName), m_error(error) {}

    bool Section(const HiveRootKey& root, std::u16string_view path, std::size_t line) override {
        m_key = ScopedKey();
        m_root = &root;
        m_path = path;
        if (const LONG code =
                RegCreateKeyExW(root.key, m_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE, nullptr, m_key.Receive(), nullptr);
            code != ERROR_SUCCESS) {
            return Fail(line, "cannot create key", code);
        }
        return true;
    }

    bool Value(std::u16string_view name, DWORD type, std::span<const BYTE> data,
               std::size_t line) override {
        m_name = name;
        if (const LONG code = RegSetValueExW(m_key.get(), m_name.c_str(), 0, type, data.data(),
                                             static_cast<DWORD>(data.size()));
            code != ERROR_SUCCESS) {
            return Fail(line, "cannot set a value of key", code);
        }
        return true;
    }

private:
    bool Fail(std::size_t line, std::string_view what, LONG code) {
        m_error = ApplyFailure(m_fileName, line, what, *m_root, m_path, code);
        return false;
    }

    std::string_view m_fileName;
    std::string& m_error;
    ScopedKey m_key;
    const HiveRootKey* m_root = nullptr;
    // The section's path and the value's name, NUL-terminated for the registry functions.
    std::u16string m_path;
    std::u16string m_name;
};

// Applies a parsed hive to the key tree of a batch, as CallingApplier's registry calls would, and
// counts those calls. The keys of the last section's path are kept, so that a section below or
// beside the one before looks up only the components in which it differs.
class DirectApplier final : public HiveHandler {
public:
    DirectApplier(RegistryBatch& batch, std::string_view fileName, std::string& error)
        : m_batch(batch), m_fileName(fileName), m_error(error) {}
    ~DirectApplier() {
        m_batch.Count(RegistryCall::CreateKeyEx, m_creates, KEY_SET_VALUE);
        m_batch.Count(RegistryCall::SetValueEx, m_sets);
        m_batch.Count(RegistryCall::CloseKey, m_closes);
    }
    DirectApplier(const DirectApplier&) = delete;
    DirectApplier& operator=(const DirectApplier&) = delete;

    bool Section(const HiveRootKey& root, std::u16string_view path, std::size_t line) override {
        ++m_creates;
        m_key = nullptr;
        m_root = &root;
        m_path = path;
        try {
            if (const LONG code = Create(root.key, path); code != ERROR_SUCCESS) {
                return Fail(line, "cannot create key", code);
            }
        } catch (const std::bad_alloc&) {
            return Fail(line, "cannot create key", ERROR_OUTOFMEMORY);
        }
        ++m_closes;
        return true;
    }

    bool Value(std::u16string_view name, DWORD type, std::span<const BYTE> data,
               std::size_t line) override {
        ++m_sets;
        try {
            m_key->values().Set(name, type, data.data(), data.size());
        } catch (const std::bad_alloc&) {
            return Fail(line, "cannot set a value of key", ERROR_OUTOFMEMORY);
        }
        m_key->SetLastWriteTime(m_batch.store().NextWriteTime());
        return true;
    }

private:
    // One key on the last section's path: where its component ends there, and the key.
    struct Step {
        std::size_t end;
        RegistryKey* key;
    };

    // Makes m_key the key at path below the predefined key root, creating what is missing, as
    // RegistryStore::CreateKey does when no key refuses rights.
    LONG Create(HKEY root, std::u16string_view path) {
        RegistryStore& store = m_batch.store();
        RegistryKey* const base = store.PredefinedKeyFor(root);
        if (base != m_base) {
            m_base = base;
            m_steps.clear();
            m_lastPath = {};
        }
        // The components spelled as on the last section's path lead to the same keys.
        const std::size_t common = CommonPrefix(path, m_lastPath);
        std::size_t level = 0;
        while (level < m_steps.size() && m_steps[level].end <= common &&
               (m_steps[level].end == path.size() || path[m_steps[level].end] == u'\\')) {
            ++level;
        }
        m_steps.resize(level);
        m_lastPath = path;
        // The ends of the components after those.
        const std::size_t rest = level == 0 ? 0 : m_steps.back().end + 1;
        m_ends.clear();
        for (std::size_t start = rest; !path.empty() && start <= path.size();) {
            m_ends.push_back(std::min(path.find(u'\\', start), path.size()));
            start = m_ends.back() + 1;
        }
        if (base->depth() + level + m_ends.size() > kMaxKeyDepth) {
            return ERROR_INVALID_PARAMETER;
        }
        RegistryKey* key = level == 0 ? base : m_steps.back().key;
        std::size_t start = rest;
        std::size_t next = 0;
        for (; next < m_ends.size(); ++next) {
            RegistryKey* const found = key->FindSubKey(path.substr(start, m_ends[next] - start));
            if (found == nullptr) {
                break;
            }
            key = found;
            m_steps.push_back({m_ends[next], key});
            start = m_ends[next] + 1;
        }
        if (next < m_ends.size()) {
            const FILETIME now = store.NextWriteTime();
            key->SetLastWriteTime(now);
            for (; next < m_ends.size(); ++next) {
                key = &key->AddSubKey(path.substr(start, m_ends[next] - start), now);
                m_steps.push_back({m_ends[next], key});
                start = m_ends[next] + 1;
            }
        }
        m_key = key;
        return ERROR_SUCCESS;
    }

    // The number of leading units in which first and second agree.
    static std::size_t CommonPrefix(std::u16string_view first, std::u16string_view second) {
        const std::size_t length = std::min(first.size(), second.size());
        std::size_t at = 0;
        // Four units at a time, as paths below one key share long prefixes.
        while (at + 4 <= length &&
               std::memcmp(first.data() + at, second.data() + at, 4 * sizeof(char16_t)) == 0) {
            at += 4;
        }
        while (at < length && first[at] == second[at]) {
            ++at;
        }
        return at;
    }

    bool Fail(std::size_t line, std::string_view what, LONG code) {
        m_error = ApplyFailure(m_fileName, line, what, *m_root, m_path, code);
        return false;
    }

    RegistryBatch& m_batch;
    std::string_view m_fileName;
    std::string& m_error;
    // The key of the current section, null when it could not be created.
    RegistryKey* m_key = nullptr;
    const HiveRootKey* m_root = nullptr;
    std::u16string_view m_path;
    // The key of the last section's root, that section's path and the keys on it below the root.
    RegistryKey* m_base = nullptr;
    std::u16string_view m_lastPath;
    std::vector<Step> m_steps;
    // The ends of the components of the current path that are not on the last one.
    std::vector<std::size_t> m_ends;
    unsigned m_creates = 0;
    unsigned m_sets = 0;
    unsigned m_closes = 0;
};

// Writes keys straight from the key tree of a batch, as WriteRegistry and WriteTree write them
// through the registry functions, and counts those calls. With no refusals every key can be opened
// and read, so only a name with a line break fails.
class DirectTreeWriter {
public:
    DirectTreeWriter(RegistryBatch& batch, HiveWriter& writer, std::string& error)
        : m_batch(batch), m_writer(writer), m_error(error) {}
    ~DirectTreeWriter() {
        m_batch.Count(RegistryCall::QueryInfoKey, m_queries);
        m_batch.Count(RegistryCall::EnumValue, m_values);
        m_batch.Count(RegistryCall::EnumKeyEx, m_subKeys);
        m_batch.Count(RegistryCall::OpenKeyEx, m_opens, KEY_READ);
        m_batch.Count(RegistryCall::CloseKey, m_opens);
    }
    DirectTreeWriter(const DirectTreeWriter&) = delete;
    DirectTreeWriter& operator=(const DirectTreeWriter&) = delete;

    // Writes every saved root that has values or sub-keys, with everything below it.
    bool WriteRoots() {
        for (const HiveRootKey& root : HiveRootKeys()) {
            if (!root.saved) {
                continue;
            }
            ++m_queries;
            RegistryKey& key = *m_batch.store().PredefinedKeyFor(root.key);
            if (key.SubKeyCount() == 0 && key.values().size() == 0) {
                continue;
            }
            std::u16string path(root.name);
            if (!WriteTree(key, path)) {
                return false;
            }
        }
        return true;
    }

private:
    // Writes key, whose path is path, and everything below it; path is restored before returning.
    bool WriteTree(RegistryKey& key, std::u16string& path) {
        ++m_queries;
        m_writer.BeginKey(path);
        ValueTable& values = key.values();
        const std::size_t valueCount = values.size();
        for (std::size_t index = 0; index < valueCount; ++index) {
            ++m_values;
            const ValueView value = *values.At(index);
            if (!HiveWriter::CanWriteName(value.name)) {
                m_error = ValueNameFailure(value.name, path);
                return false;
            }
            m_writer.AddValue(value.name, value.type, {value.data, value.size});
        }
        const std::size_t subKeyCount = key.SubKeyCount();
        m_subKeys += static_cast<unsigned>(subKeyCount);
        for (std::size_t index = 0; index < subKeyCount; ++index) {
            RegistryKey& subKey = *key.SubKeyAt(index);
            const std::u16string_view name = subKey.name();
            const std::size_t parentLength = path.size();
            path += u'\\';
            path += name;
            if (!HiveWriter::CanWriteName(name)) {
                m_error = KeyNameFailure(path);
                return false;
            }
            ++m_opens;
            if (!WriteTree(subKey, path)) {
                return false;
            }
            path.resize(parentLength);
        }
        return true;
    }

    RegistryBatch& m_batch;
    HiveWriter& m_writer;
    std::string& m_error;
    unsigned m_queries = 0;
    unsigned m_values = 0;
    unsigned m_subKeys = 0;
    unsigned m_opens = 0;
};

}  // namespace

bool ApplyHive(std::u16string_view text, std::string_view fileName, std::string& error) {
    // ParseHive checks the whole text before it passes anything on.
    if (std::optional<RegistryBatch> batch = RegistryBatch::Begin()) {
        DirectApplier applier(*batch, fileName, error);
        return ParseHive(text, fileName, &applier, error);
    }
    CallingApplier applier(fileName, error);
    return ParseHive(text, fileName, &applier, error);
}

bool WriteRegistry(HiveWriter& writer, std::string& error) {
    if (std::optional<RegistryBatch> batch = RegistryBatch::Begin()) {
        return DirectTreeWriter(*batch, writer, error).WriteRoots();
    }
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
        error = KeyNameFailure(path);
        return false;
    }
    ValueBuffers buffers;
    return WriteTree(key, path, writer, buffers, error);
}

}  // namespace host
