// The state of the host registry: the key tree with its predefined keys, the open handles and
// the refusals.
#include "platform/registry/registry_store.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

namespace host {

namespace {

// Everything a predefined key grants before the refusals of its key.
constexpr REGSAM kAllRights = ~KEY_WOW64_RES;
// What the keys that hold no keys always refuse.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// Where a predefined key lies: in which root key (a predefined key itself), and the path below
// that root, empty for a root.
struct PredefinedKeyPlace {
    std::u16string_view name;
    std::size_t root;
    std::u16string_view path;
};

constexpr std::size_t kLocalMachine = 2;
// The roots that hold no keys.
constexpr std::size_t kPerformanceData = 4;
constexpr std::size_t kDynData = 6;

// The predefined keys in the order of their handle values, HKEY_CLASSES_ROOT to HKEY_DYN_DATA,
// with the two views placed where an elevated process finds them.
constexpr PredefinedKeyPlace kPredefinedKeys[] = {
    {u"HKEY_CLASSES_ROOT", kLocalMachine, u"SOFTWARE\\Classes"},
    {u"HKEY_CURRENT_USER", 1, u""},
    {u"HKEY_LOCAL_MACHINE", kLocalMachine, u""},
    {u"HKEY_USERS", 3, u""},
    {u"HKEY_PERFORMANCE_DATA", 4, u""},
    {u"HKEY_CURRENT_CONFIG", kLocalMachine,
     u"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
    {u"HKEY_DYN_DATA", 6, u""},
};
static_assert(std::size(kPredefinedKeys) == 7, "one place for each predefined key");

// The index of key in kPredefinedKeys, or nothing for any other handle.
std::optional<std::size_t> PredefinedIndex(HKEY key) {
    const ULONG_PTR offset =
        reinterpret_cast<ULONG_PTR>(key) - reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT);
    if (offset < std::size(kPredefinedKeys)) {
        return offset;
    }
    return std::nullopt;
}

// The refusal path (see RefusalPath) of the predefined key at place, whether or not it exists.
std::u16string RefusalPath(const PredefinedKeyPlace& place) {
    std::u16string path = FoldName(kPredefinedKeys[place.root].name);
    if (!place.path.empty()) {
        path += u'\\';
        path += FoldName(place.path);
    }
    return path;
}

// The folded names from key's root down to key, joined by backslashes: the name under which
// refusals are kept. key must not be deleted.
std::u16string RefusalPath(const RegistryKey& key) {
    std::vector<const RegistryKey*> chain;
    for (const RegistryKey* step = &key; step != nullptr; step = step->parent()) {
        chain.push_back(step);
    }
    std::u16string path;
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
        if (!path.empty()) {
            path += u'\\';
        }
        path += FoldName((*step)->name());
    }
    return path;
}

// The refusal path of the sub-key component below the key at path.
std::u16string RefusalPathBelow(const std::u16string& path, std::u16string_view component) {
    return path + u'\\' + FoldName(component);
}

// True when key lies at place: its names up to its root are those of place's path, and its root
// is root.
bool IsAtPlace(const RegistryKey& key, const PredefinedKeyPlace& place, const RegistryKey* root) {
    // The depth rules out most keys before any name is compared.
    const std::size_t levels =
        place.path.empty()
            ? 0
            : static_cast<std::size_t>(std::count(place.path.begin(), place.path.end(), u'\\')) + 1;
    if (key.depth() != levels) {
        return false;
    }
    const RegistryKey* step = &key;
    std::u16string_view rest = place.path;
    while (!rest.empty()) {
        const std::size_t split = rest.rfind(u'\\');
        const std::size_t start = split == std::u16string_view::npos ? 0 : split + 1;
        if (step == nullptr || !NamesEqual(step->name(), rest.substr(start))) {
            return false;
        }
        rest = rest.substr(0, split == std::u16string_view::npos ? 0 : split);
        step = step->parent();
    }
    return step == root;
}

// Writes name and a NUL to buffer, which holds *units units, and sets *units to the units written
// without the NUL; ERROR_MORE_DATA, with nothing written, when they do not fit.
LONG CopyName(std::u16string_view name, LPWSTR buffer, DWORD* units) {
    if (*units <= name.size()) {
        return ERROR_MORE_DATA;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *units = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Reports the class of a key, which is always empty, to the class arguments of RegEnumKeyExW and
// RegQueryInfoKeyW. keyClass may be null; classUnits must not be when keyClass is not.
LONG ReportEmptyClass(LPWSTR keyClass, DWORD* classUnits) {
    if (keyClass != nullptr) {
        return CopyName(u"", keyClass, classUnits);
    }
    if (classUnits != nullptr) {
        *classUnits = 0;
    }
    return ERROR_SUCCESS;
}

// Reports value's type and data as RegQueryValueExW and RegEnumValueW do: *dataBytes receives
// the size of the data; data, when not null, receives the data if *dataBytes was large enough,
// and ERROR_MORE_DATA is returned if not. dataBytes may be null only when data is.
LONG ReportValue(const ValueView& value, DWORD* type, BYTE* data, DWORD* dataBytes) {
    if (type != nullptr) {
        *type = value.type;
    }
    if (dataBytes == nullptr) {
        return ERROR_SUCCESS;
    }
    const DWORD size = static_cast<DWORD>(value.size);
    const DWORD capacity = *dataBytes;
    *dataBytes = size;
    if (data == nullptr) {
        return ERROR_SUCCESS;
    }
    if (capacity < size) {
        return ERROR_MORE_DATA;
    }
    if (size != 0) {
        std::memcpy(data, value.data, size);
    }
    return ERROR_SUCCESS;
}

// The name of the value that name stands for; null stands for the default value, named "".
std::u16string_view ValueName(LPCWSTR name) {
    return name == nullptr ? std::u16string_view() : std::u16string_view(name);
}

// Follows the components of path below key as far as the keys exist, taking the components
// that lead there from path; returns the deepest key reached. owner, when not null, receives the
// key that the deepest key was found in, or null when no component was taken.
RegistryKey* Descend(RegistryKey* key, KeyPath* path, RegistryKey** owner = nullptr) {
    RegistryKey* above = nullptr;
    while (!path->empty()) {
        KeyPath rest = *path;
        RegistryKey* const next = key->FindSubKey(rest.Take());
        if (next == nullptr) {
            break;
        }
        above = key;
        key = next;
        *path = rest;
    }
    if (owner != nullptr) {
        *owner = above;
    }
    return key;
}

}  // namespace

FILETIME WriteClock::Next() {
    // FILETIME counts 100 ns intervals since 1601; the Unix epoch is 11644473600 s later.
    constexpr LONGLONG kUnixEpoch = 116444736000000000LL;
    using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>;
    const LONGLONG now = kUnixEpoch + std::chrono::duration_cast<Ticks>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
    m_last = std::max(m_last + 1, static_cast<ULONGLONG>(now));
    return FILETIME{static_cast<DWORD>(m_last), static_cast<DWORD>(m_last >> 32)};
}

HKEY HandleTable::Add(RegistryKey* key, REGSAM granted) {
    const ULONG_PTR value = m_next;
    m_entries.push_back(Entry{value, KeyReference(key), granted});
    ++m_open;
    m_next += 4;
    return reinterpret_cast<HKEY>(value);
}

std::size_t HandleTable::Locate(HKEY handle) const {
    const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(handle);
    const auto found = std::lower_bound(
        m_entries.begin(), m_entries.end(), value,
        [](const Entry& entry, ULONG_PTR wanted) { return entry.handle < wanted; });
    if (found == m_entries.end() || found->handle != value || !found->key) {
        return m_entries.size();
    }
    return static_cast<std::size_t>(found - m_entries.begin());
}

bool HandleTable::Find(HKEY handle, KeyAccess* access) const {
    const std::size_t at = Locate(handle);
    if (at == m_entries.size()) {
        return false;
    }
    *access = KeyAccess{m_entries[at].key.get(), m_entries[at].granted};
    return true;
}

bool HandleTable::Remove(HKEY handle) {
    const std::size_t at = Locate(handle);
    if (at == m_entries.size()) {
        return false;
    }
    m_entries[at].key.Reset();
    --m_open;
    // Sweep closed entries: those at the end at once, the others when they outnumber the open
    // ones, so that each closing costs constant time on average.
    while (!m_entries.empty() && !m_entries.back().key) {
        m_entries.pop_back();
    }
    if (m_entries.size() - m_open > m_open) {
        std::erase_if(m_entries, [](const Entry& closed) { return !closed.key; });
    }
    return true;
}

void HandleTable::Clear() {
    m_entries.clear();
    m_open = 0;
}

void RegistryStore::Reset() {
    m_handles.Clear();
    m_refusals.clear();
    m_views = {};
    for (std::size_t i = 0; i < m_roots.size(); ++i) {
        const PredefinedKeyPlace& place = kPredefinedKeys[i];
        m_roots[i] = place.root == i ? RegistryKey::MakeRoot(place.name, m_clock.Next()) : nullptr;
    }
}

bool RegistryStore::Refuse(HKEY root, LPCWSTR path, REGSAM refused) {
    // A predefined key's place is known without creating the keys of a view.
    std::u16string refusalPath;
    if (const std::optional<std::size_t> index = PredefinedIndex(root)) {
        refusalPath = RefusalPath(kPredefinedKeys[*index]);
    } else if (KeyAccess base; Resolve(root, &base) == ERROR_SUCCESS) {
        refusalPath = RefusalPath(*base.key);
    } else {
        return false;
    }
    KeyPath components;
    if (components.Parse(path) != ERROR_SUCCESS) {
        return false;
    }
    while (!components.empty()) {
        refusalPath = RefusalPathBelow(refusalPath, components.Take());
    }
    refused &= ~KEY_WOW64_RES;
    if (refused == 0) {
        m_refusals.erase(refusalPath);
    } else {
        m_refusals[refusalPath] = refused;
    }
    return true;
}

LONG RegistryStore::FindKey(HKEY parent, LPCWSTR path, RegistryKey** key, RegistryKey** owner) {
    KeyAccess base;
    KeyPath components;
    if (const LONG error = ResolvePath(parent, path, &base, &components); error != ERROR_SUCCESS) {
        return error;
    }
    RegistryKey* const reached = Descend(base.key, &components, owner);
    if (!components.empty()) {
        return ERROR_FILE_NOT_FOUND;
    }
    *key = reached;
    return ERROR_SUCCESS;
}

LONG RegistryStore::OpenKey(HKEY parent, LPCWSTR path, REGSAM desired, HKEY* result) {
    *result = nullptr;
    RegistryKey* key = nullptr;
    if (const LONG error = FindKey(parent, path, &key); error != ERROR_SUCCESS) {
        return error;
    }
    const REGSAM wanted = desired & ~KEY_WOW64_RES;
    if ((wanted & RefusedRights(*key)) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    *result = m_handles.Add(key, wanted);
    return ERROR_SUCCESS;
}

LONG RegistryStore::CreateKey(HKEY parent, LPCWSTR path, REGSAM desired, HKEY* result,
                              DWORD* disposition) {
    *result = nullptr;
    KeyAccess base;
    KeyPath components;
    if (const LONG error = ResolvePath(parent, path, &base, &components); error != ERROR_SUCCESS) {
        return error;
    }
    // components keeps those below the deepest existing key.
    RegistryKey* const reached = Descend(base.key, &components);
    const REGSAM wanted = desired & ~KEY_WOW64_RES;
    std::u16string refusalPath;
    REGSAM refused = RefusedRights(*reached, &refusalPath);
    const bool exists = components.empty();
    if (!exists) {
        if ((base.granted & KEY_CREATE_SUB_KEY) == 0) {
            return ERROR_ACCESS_DENIED;
        }
        // Every key that gains a sub-key is asked before anything changes, so that a
        // refusal leaves the tree as it was.
        for (KeyPath below = components; !below.empty();) {
            if ((refused & KEY_CREATE_SUB_KEY) != 0) {
                return ERROR_ACCESS_DENIED;
            }
            const std::u16string_view component = below.Take();
            refused = 0;
            if (!m_refusals.empty()) {
                refusalPath = RefusalPathBelow(refusalPath, component);
                refused = RefusedAt(refusalPath);
            }
        }
    }
    if ((wanted & refused) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    RegistryKey* key = reached;
    if (!exists) {
        const FILETIME now = m_clock.Next();
        key->SetLastWriteTime(now);
        while (!components.empty()) {
            key = &key->AddSubKey(components.Take(), now);
        }
    }
    *result = m_handles.Add(key, wanted);
    if (disposition != nullptr) {
        *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    }
    return ERROR_SUCCESS;
}

LONG RegistryStore::CreateKey(HKEY parent, LPCWSTR path, REGSAM desired, RegistryKey** key) {
    // Through a handle, closed again, so that the registry functions' own path stays as it is.
    HKEY handle = nullptr;
    if (const LONG error = CreateKey(parent, path, desired, &handle, nullptr);
        error != ERROR_SUCCESS) {
        return error;
    }
    KeyAccess open;
    m_handles.Find(handle, &open);
    m_handles.Remove(handle);
    *key = open.key;
    return ERROR_SUCCESS;
}

LONG RegistryStore::CloseKey(HKEY key) {
    if (PredefinedIndex(key)) {
        return ERROR_SUCCESS;
    }
    return m_handles.Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegistryStore::DeleteKey(HKEY parent, LPCWSTR path) {
    RegistryKey* found = nullptr;
    RegistryKey* owner = nullptr;
    if (const LONG error = FindKey(parent, path, &found, &owner); error != ERROR_SUCCESS) {
        return error;
    }
    return DeleteKey(*found, owner);
}

LONG RegistryStore::DeleteKey(RegistryKey& key) {
    return DeleteKey(key, nullptr);
}

LONG RegistryStore::DeleteKey(RegistryKey& key, RegistryKey* owner) {
    if (IsPredefined(key) || (RefusedRights(key) & DELETE) != 0 || key.SubKeyCount() != 0) {
        return ERROR_ACCESS_DENIED;
    }
    if (owner == nullptr) {
        owner = key.parent();
    }
    owner->RemoveSubKey(key);
    owner->SetLastWriteTime(m_clock.Next());
    return ERROR_SUCCESS;
}

LONG RegistryStore::SetValue(HKEY handle, LPCWSTR name, DWORD type, const BYTE* data,
                             DWORD dataBytes) {
    RegistryKey* key = nullptr;
    if (const LONG error = Resolve(handle, KEY_SET_VALUE, &key); error != ERROR_SUCCESS) {
        return error;
    }
    key->values().Set(ValueName(name), type, data, dataBytes);
    key->SetLastWriteTime(m_clock.Next());
    return ERROR_SUCCESS;
}

LONG RegistryStore::QueryValue(HKEY handle, LPCWSTR name, DWORD* type, BYTE* data,
                               DWORD* dataBytes) {
    RegistryKey* key = nullptr;
    if (const LONG error = Resolve(handle, KEY_QUERY_VALUE, &key); error != ERROR_SUCCESS) {
        return error;
    }
    const std::optional<ValueView> value = key->values().Find(ValueName(name));
    if (!value) {
        return ERROR_FILE_NOT_FOUND;
    }
    return ReportValue(*value, type, data, dataBytes);
}

LONG RegistryStore::DeleteValue(HKEY handle, LPCWSTR name) {
    RegistryKey* key = nullptr;
    if (const LONG error = Resolve(handle, KEY_SET_VALUE, &key); error != ERROR_SUCCESS) {
        return error;
    }
    if (!key->values().Erase(ValueName(name))) {
        return ERROR_FILE_NOT_FOUND;
    }
    key->SetLastWriteTime(m_clock.Next());
    return ERROR_SUCCESS;
}

LONG RegistryStore::EnumKey(HKEY handle, DWORD index, LPWSTR name, DWORD* nameUnits,
                            LPWSTR keyClass, DWORD* classUnits, FILETIME* lastWriteTime) {
    RegistryKey* key = nullptr;
    if (const LONG error = Resolve(handle, KEY_ENUMERATE_SUB_KEYS, &key); error != ERROR_SUCCESS) {
        return error;
    }
    const RegistryKey* subKey = key->SubKeyAt(index);
    if (subKey == nullptr) {
        return ERROR_NO_MORE_ITEMS;
    }
    if (const LONG error = CopyName(subKey->name(), name, nameUnits); error != ERROR_SUCCESS) {
        return error;
    }
    if (const LONG error = ReportEmptyClass(keyClass, classUnits); error != ERROR_SUCCESS) {
        return error;
    }
    if (lastWriteTime != nullptr) {
        *lastWriteTime = subKey->lastWriteTime();
    }
    return ERROR_SUCCESS;
}

LONG RegistryStore::EnumValue(HKEY handle, DWORD index, LPWSTR name, DWORD* nameUnits, DWORD* type,
                              BYTE* data, DWORD* dataBytes) {
    RegistryKey* key = nullptr;
    if (const LONG error = Resolve(handle, KEY_QUERY_VALUE, &key); error != ERROR_SUCCESS) {
        return error;
    }
    const std::optional<ValueView> value = key->values().At(index);
    if (!value) {
        return ERROR_NO_MORE_ITEMS;
    }
    if (const LONG error = CopyName(value->name, name, nameUnits); error != ERROR_SUCCESS) {
        return error;
    }
    return ReportValue(*value, type, data, dataBytes);
}

LONG RegistryStore::QueryInfo(HKEY handle, LPWSTR keyClass, DWORD* classUnits, DWORD* subKeys,
                              DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values,
                              DWORD* maxValueNameLength, DWORD* maxValueLength,
                              DWORD* securityDescriptorBytes, FILETIME* lastWriteTime) {
    RegistryKey* key = nullptr;
    if (const LONG error = Resolve(handle, KEY_QUERY_VALUE, &key); error != ERROR_SUCCESS) {
        return error;
    }
    if (const LONG error = ReportEmptyClass(keyClass, classUnits); error != ERROR_SUCCESS) {
        return error;
    }
    // The longest and largest take a pass over the entries, made only when asked for.
    const auto report = [](DWORD* out, auto number) {
        if (out != nullptr) {
            *out = static_cast<DWORD>(number());
        }
    };
    report(subKeys, [key] { return key->SubKeyCount(); });
    report(maxSubKeyLength, [key] { return key->LongestSubKeyName(); });
    report(maxClassLength, [] { return 0; });
    report(values, [key] { return key->values().size(); });
    report(maxValueNameLength, [key] { return key->values().LongestName(); });
    report(maxValueLength, [key] { return key->values().LargestData(); });
    report(securityDescriptorBytes, [] { return 0; });
    if (lastWriteTime != nullptr) {
        *lastWriteTime = key->lastWriteTime();
    }
    return ERROR_SUCCESS;
}

RegistryKey* RegistryStore::PredefinedKeyFor(HKEY root) {
    const std::optional<std::size_t> index = PredefinedIndex(root);
    return index ? PredefinedKey(*index) : nullptr;
}

REGSAM RegistryStore::PredefinedRights(HKEY root) const {
    const std::optional<std::size_t> index = PredefinedIndex(root);
    return index ? kAllRights & ~RefusedRights(*index) : 0;
}

LONG RegistryStore::Resolve(HKEY handle, KeyAccess* result) {
    if (const std::optional<std::size_t> index = PredefinedIndex(handle)) {
        *result = KeyAccess{PredefinedKey(*index), kAllRights & ~RefusedRights(*index)};
        return ERROR_SUCCESS;
    }
    KeyAccess open;
    if (!m_handles.Find(handle, &open)) {
        return ERROR_INVALID_HANDLE;
    }
    if (open.key->deleted()) {
        return ERROR_KEY_DELETED;
    }
    *result = open;
    return ERROR_SUCCESS;
}

LONG RegistryStore::Resolve(HKEY handle, REGSAM needed, RegistryKey** key) {
    KeyAccess open;
    if (const LONG error = Resolve(handle, &open); error != ERROR_SUCCESS) {
        return error;
    }
    if ((open.granted & needed) != needed) {
        return ERROR_ACCESS_DENIED;
    }
    *key = open.key;
    return ERROR_SUCCESS;
}

LONG RegistryStore::ResolvePath(HKEY parent, LPCWSTR path, KeyAccess* base, KeyPath* components) {
    if (const LONG error = Resolve(parent, base); error != ERROR_SUCCESS) {
        return error;
    }
    if (const LONG error = components->Parse(path); error != ERROR_SUCCESS) {
        return error;
    }
    if (base->key->depth() + components->size() > kMaxKeyDepth) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

REGSAM RegistryStore::RefusedAt(const std::u16string& refusalPath) const {
    const auto found = m_refusals.find(refusalPath);
    return found == m_refusals.end() ? 0 : found->second;
}

REGSAM RegistryStore::RefusedRights(const RegistryKey& key, std::u16string* refusalPath) const {
    REGSAM refused = 0;
    if (&key == m_roots[kPerformanceData].get() || &key == m_roots[kDynData].get()) {
        refused = kWriteRights;
    }
    if (!m_refusals.empty()) {
        std::u16string path = RefusalPath(key);
        refused |= RefusedAt(path);
        if (refusalPath != nullptr) {
            *refusalPath = std::move(path);
        }
    }
    return refused;
}

REGSAM RegistryStore::RefusedRights(std::size_t predefinedIndex) const {
    const PredefinedKeyPlace& place = kPredefinedKeys[predefinedIndex];
    REGSAM refused = 0;
    if (place.path.empty() && (place.root == kPerformanceData || place.root == kDynData)) {
        refused = kWriteRights;
    }
    if (!m_refusals.empty()) {
        refused |= RefusedAt(RefusalPath(place));
    }
    return refused;
}

RegistryKey* RegistryStore::PredefinedKey(std::size_t index) {
    const PredefinedKeyPlace& place = kPredefinedKeys[index];
    if (place.path.empty()) {
        return m_roots[index].get();
    }
    RegistryKey*& view = m_views[index];
    if (view != nullptr) {
        return view;
    }
    RegistryKey* key = m_roots[place.root].get();
    KeyPath components;
    components.Parse(place.path.data());
    while (!components.empty()) {
        const std::u16string_view component = components.Take();
        if (RegistryKey* const next = key->FindSubKey(component)) {
            key = next;
        } else {
            const FILETIME now = m_clock.Next();
            key->SetLastWriteTime(now);
            key = &key->AddSubKey(component, now);
        }
    }
    view = key;
    return view;
}

bool RegistryStore::IsPredefined(const RegistryKey& key) const {
    if (key.depth() == 0) {
        return true;
    }
    return std::any_of(std::begin(kPredefinedKeys), std::end(kPredefinedKeys),
                       [this, &key](const PredefinedKeyPlace& place) {
                           return !place.path.empty() &&
                                  IsAtPlace(key, place, m_roots[place.root].get());
                       });
}

}  // namespace host
