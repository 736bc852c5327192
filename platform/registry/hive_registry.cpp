// Between hive text and the host registry.
#include "platform/registry/hive_registry.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "platform/registry/hive_text.h"
#include "platform/registry/registry_batch.h"
#include "platform/registry/registry_key.h"

namespace host {

namespace {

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

// The result of a call stood for that needs needed of a handle granting granted: planned, when
// the call was planned to fail, else ERROR_ACCESS_DENIED when a right is missing.
LONG Checked(LONG planned, REGSAM granted, REGSAM needed) {
    if (planned != ERROR_SUCCESS) {
        return planned;
    }
    return (granted & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// The number of leading units in which first and second agree.
std::size_t CommonPrefix(std::u16string_view first, std::u16string_view second) {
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

// Applies a parsed text to the key tree of a batch, standing for the registry calls that
// ApplyHive names. The keys of the last section's path are kept, so that a section below or beside
// the one before looks up only the components in which it differs.
class HiveApplier final : public HiveHandler {
public:
    HiveApplier(RegistryBatch& batch, std::string_view fileName, std::string& error)
        : m_batch(batch), m_fileName(fileName), m_error(error) {}
    ~HiveApplier() { EndSection(); }
    HiveApplier(const HiveApplier&) = delete;
    HiveApplier& operator=(const HiveApplier&) = delete;

    bool Section(const HiveRootKey& root, std::u16string_view path, std::size_t line) override {
        EndSection();
        m_root = &root;
        m_path = path;
        LONG code = m_batch.Call(RegistryCall::CreateKeyEx, KEY_SET_VALUE);
        try {
            if (code == ERROR_SUCCESS) {
                code = m_batch.store().HasRefusals() ? CreateChecked(root.key, path)
                                                     : Create(root.key, path);
            }
        } catch (const std::bad_alloc&) {
            code = ERROR_OUTOFMEMORY;
        }
        return code == ERROR_SUCCESS || Fail(line, "cannot create key", code);
    }

    bool Value(std::u16string_view name, DWORD type, std::span<const BYTE> data,
               std::size_t line) override {
        LONG code = m_batch.Call(RegistryCall::SetValueEx);
        if (code == ERROR_SUCCESS) {
            try {
                m_key->values().Set(name, type, data.data(), data.size());
                m_key->SetLastWriteTime(m_batch.store().NextWriteTime());
            } catch (const std::bad_alloc&) {
                code = ERROR_OUTOFMEMORY;
            }
        }
        return code == ERROR_SUCCESS || Fail(line, "cannot set a value of key", code);
    }

    bool DeleteValue(std::u16string_view name, std::size_t line) override {
        const LONG code = m_batch.Call(RegistryCall::DeleteValue);
        if (code == ERROR_SUCCESS && m_key->values().Erase(name)) {
            m_key->SetLastWriteTime(m_batch.store().NextWriteTime());
        }
        return code == ERROR_SUCCESS || Fail(line, "cannot delete a value of key", code);
    }

    bool DeleteKey(const HiveRootKey& root, std::u16string_view path, std::size_t line) override {
        EndSection();
        m_root = &root;
        m_path = path;
        // The keys kept from the last section may go.
        m_base = nullptr;
        m_steps.clear();
        RegistryKey* top = nullptr;
        LONG code = ERROR_SUCCESS;
        if (const LONG found = Find(root.key, path, top); found != ERROR_SUCCESS) {
            code = m_batch.Call(RegistryCall::DeleteKey);
            code = code == ERROR_SUCCESS ? found : code;
        }
        while (top != nullptr) {
            RegistryKey* key = top;
            while (key->SubKeyCount() != 0) {
                key = key->SubKeyAt(0);
            }
            code = m_batch.Call(RegistryCall::DeleteKey);
            if (code == ERROR_SUCCESS) {
                code = m_batch.store().DeleteKey(*key);
            }
            if (code != ERROR_SUCCESS || key == top) {
                break;
            }
        }
        // A key that is not there is as good as deleted.
        return code == ERROR_SUCCESS || code == ERROR_FILE_NOT_FOUND ||
               Fail(line, "cannot delete key", code);
    }

private:
    // One key on the last section's path: where its component ends there, and the key.
    struct Step {
        std::size_t end;
        RegistryKey* key;
    };

    // Closes the key of the section before, as RegCloseKey would.
    void EndSection() {
        if (m_key != nullptr && m_batch.Call(RegistryCall::CloseKey) != ERROR_SUCCESS) {
            m_batch.store().AddHandle(*m_key, KEY_SET_VALUE);
        }
        m_key = nullptr;
    }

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

    // Makes m_key the key at path below the predefined key root as RegistryStore::CreateKey does,
    // refusals included.
    LONG CreateChecked(HKEY root, std::u16string_view path) {
        m_pathText = path;
        return m_batch.store().CreateKey(root, m_pathText.c_str(), KEY_SET_VALUE, &m_key);
    }

    // The key at path (not empty) below the predefined key root, as the registry finds it, in
    // key: ERROR_FILE_NOT_FOUND when there is none, ERROR_INVALID_PARAMETER when path reaches
    // deeper than a key can lie; key is then null.
    LONG Find(HKEY root, std::u16string_view path, RegistryKey*& key) {
        RegistryKey* const base = m_batch.store().PredefinedKeyFor(root);
        key = nullptr;
        const auto levels = static_cast<std::size_t>(std::count(path.begin(), path.end(), u'\\'));
        if (base->depth() + levels + 1 > kMaxKeyDepth) {
            return ERROR_INVALID_PARAMETER;
        }
        key = base;
        for (std::size_t start = 0; key != nullptr && start <= path.size();) {
            const std::size_t end = std::min(path.find(u'\\', start), path.size());
            key = key->FindSubKey(path.substr(start, end - start));
            start = end + 1;
        }
        return key != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }

    bool Fail(std::size_t line, std::string_view what, LONG code) {
        std::u16string keyPath(m_root->name);
        if (!m_path.empty()) {
            keyPath += u'\\';
            keyPath += m_path;
        }
        m_error = std::string(m_fileName) + ':' + std::to_string(line) + ": " +
                  RegistryFailure(what, keyPath, code);
        return false;
    }

    RegistryBatch& m_batch;
    std::string_view m_fileName;
    std::string& m_error;
    // The key of the current section, null when it could not be created.
    RegistryKey* m_key = nullptr;
    const HiveRootKey* m_root = nullptr;
    std::u16string_view m_path;
    // The current path, NUL-terminated, for the store.
    std::u16string m_pathText;
    // The key of the last section's root, that section's path and the keys on it below the root.
    RegistryKey* m_base = nullptr;
    std::u16string_view m_lastPath;
    std::vector<Step> m_steps;
    // The ends of the components of the current path that are not on the last one.
    std::vector<std::size_t> m_ends;
};

// Writes keys from the key tree of a batch, standing for the registry calls that WriteRegistry
// and WriteRegistryKey name.
class TreeWriter {
public:
    TreeWriter(RegistryBatch& batch, HiveWriter& writer, std::string& error)
        : m_batch(batch), m_writer(writer), m_error(error) {}

    // Writes every saved root that has values or sub-keys, with everything below it.
    bool WriteRoots() {
        for (const HiveRootKey& root : HiveRootKeys()) {
            if (!root.saved) {
                continue;
            }
            const REGSAM granted = m_batch.store().PredefinedRights(root.key);
            if (const LONG code =
                    Checked(m_batch.Call(RegistryCall::QueryInfoKey), granted, KEY_QUERY_VALUE);
                code != ERROR_SUCCESS) {
                return Fail("cannot read key", root.name, code);
            }
            RegistryKey& key = *m_batch.store().PredefinedKeyFor(root.key);
            if (key.SubKeyCount() == 0 && key.values().size() == 0) {
                continue;
            }
            std::u16string path(root.name);
            if (!WriteTree(key, granted, path)) {
                return false;
            }
        }
        return true;
    }

    // Writes the key at keyPath (see WriteRegistryKey) with everything below it.
    bool WriteKey(std::u16string_view keyPath) {
        const auto malformed = [&] {
            m_error =
                "not a key name of the form ROOT\\KEY\\...: \"" + EscapeKeyPath(keyPath) + "\"";
            return false;
        };
        const std::size_t rootEnd = std::min(keyPath.find(u'\\'), keyPath.size());
        const HiveRootKey* root = FindHiveRootKey(keyPath.substr(0, rootEnd));
        if (root == nullptr) {
            return malformed();
        }
        std::u16string path(root->name);
        RegistryKey* key = m_batch.store().PredefinedKeyFor(root->key);
        REGSAM granted = m_batch.store().PredefinedRights(root->key);
        // The key opened last, closed when the next one is open and at the end.
        RegistryKey* opened = nullptr;
        bool written = false;
        for (std::size_t start = rootEnd + 1; start <= keyPath.size();) {
            const std::size_t end = std::min(keyPath.find(u'\\', start), keyPath.size());
            if (end == start) {
                Close(opened);
                return malformed();
            }
            RegistryKey* const found =
                FindSubKey(*key, granted, keyPath.substr(start, end - start), path);
            if (found == nullptr) {
                if (m_error.empty()) {
                    m_error = "no such key: " + EscapeKeyPath(keyPath);
                }
                Close(opened);
                return false;
            }
            path += u'\\';
            path += found->name();
            if (const LONG code = Open(*found); code != ERROR_SUCCESS) {
                Close(opened);
                return Fail("cannot open key", path, code);
            }
            Close(opened);
            opened = key = found;
            granted = KEY_READ;
            start = end + 1;
        }
        if (!HiveWriter::CanWriteName(path)) {
            m_error = KeyNameFailure(path);
        } else {
            written = WriteTree(*key, granted, path);
        }
        Close(opened);
        return written;
    }

private:
    // Writes key, whose path is path and which is open granting granted, and everything below it;
    // path is restored before returning.
    bool WriteTree(RegistryKey& key, REGSAM granted, std::u16string& path) {
        if (const LONG code =
                Checked(m_batch.Call(RegistryCall::QueryInfoKey), granted, KEY_QUERY_VALUE);
            code != ERROR_SUCCESS) {
            return Fail("cannot read key", path, code);
        }
        m_writer.BeginKey(path);
        ValueTable& values = key.values();
        const std::size_t valueCount = values.size();
        for (std::size_t index = 0; index < valueCount; ++index) {
            if (const LONG code =
                    Checked(m_batch.Call(RegistryCall::EnumValue), granted, KEY_QUERY_VALUE);
                code != ERROR_SUCCESS) {
                return Fail("cannot read the values of key", path, code);
            }
            const ValueView value = *values.At(index);
            if (!HiveWriter::CanWriteName(value.name)) {
                m_error = ValueNameFailure(value.name, path);
                return false;
            }
            m_writer.AddValue(value.name, value.type, {value.data, value.size});
        }
        // The sub-keys are all enumerated before the first is opened.
        const std::size_t subKeyCount = key.SubKeyCount();
        for (std::size_t index = 0; index < subKeyCount; ++index) {
            if (const LONG code =
                    Checked(m_batch.Call(RegistryCall::EnumKeyEx), granted, KEY_ENUMERATE_SUB_KEYS);
                code != ERROR_SUCCESS) {
                return Fail("cannot read the sub-keys of key", path, code);
            }
        }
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
            if (const LONG code = Open(subKey); code != ERROR_SUCCESS) {
                return Fail("cannot open key", path, code);
            }
            const bool written = WriteTree(subKey, KEY_READ, path);
            Close(&subKey);
            if (!written) {
                return false;
            }
            path.resize(parentLength);
        }
        return true;
    }

    // The sub-key of key (open granting granted, at path) that the registry takes name for, found
    // by enumeration; null when there is none, with m_error set when the enumeration failed.
    RegistryKey* FindSubKey(RegistryKey& key, REGSAM granted, std::u16string_view name,
                            std::u16string_view path) {
        if (const LONG code =
                Checked(m_batch.Call(RegistryCall::QueryInfoKey), granted, KEY_QUERY_VALUE);
            code != ERROR_SUCCESS) {
            Fail("cannot read key", path, code);
            return nullptr;
        }
        const std::size_t subKeyCount = key.SubKeyCount();
        for (std::size_t index = 0; index < subKeyCount; ++index) {
            if (const LONG code =
                    Checked(m_batch.Call(RegistryCall::EnumKeyEx), granted, KEY_ENUMERATE_SUB_KEYS);
                code != ERROR_SUCCESS) {
                Fail("cannot read key", path, code);
                return nullptr;
            }
            RegistryKey* const subKey = key.SubKeyAt(index);
            if (NamesEqual(subKey->name(), name)) {
                return subKey;
            }
        }
        return nullptr;
    }

    // Opens key for reading, as RegOpenKeyExW with KEY_READ would. Only the roots that hold no
    // keys refuse rights without a refusal, and no hive lists them.
    LONG Open(RegistryKey& key) {
        RegistryStore& store = m_batch.store();
        return Checked(m_batch.Call(RegistryCall::OpenKeyEx, KEY_READ),
                       store.HasRefusals() ? ~store.RefusedRights(key) : KEY_READ, KEY_READ);
    }

    // Closes key, opened by Open, as RegCloseKey would; nothing for null.
    void Close(RegistryKey* key) {
        if (key != nullptr && m_batch.Call(RegistryCall::CloseKey) != ERROR_SUCCESS) {
            m_batch.store().AddHandle(*key, KEY_READ);
        }
    }

    bool Fail(std::string_view what, std::u16string_view path, LONG code) {
        m_error = RegistryFailure(what, path, code);
        return false;
    }

    RegistryBatch& m_batch;
    HiveWriter& m_writer;
    std::string& m_error;
};

}  // namespace

bool ApplyHive(std::u16string_view text, std::string_view fileName, HiveContent content,
               std::string& error) {
    // ParseHive checks the whole text before it passes anything on.
    RegistryBatch batch;
    HiveApplier applier(batch, fileName, error);
    return ParseHive(text, fileName, content, &applier, error);
}

bool WriteRegistry(HiveWriter& writer, std::string& error) {
    RegistryBatch batch;
    return TreeWriter(batch, writer, error).WriteRoots();
}

bool WriteRegistryKey(std::u16string_view keyPath, HiveWriter& writer, std::string& error) {
    RegistryBatch batch;
    return TreeWriter(batch, writer, error).WriteKey(keyPath);
}

}  // namespace host
