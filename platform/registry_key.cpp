// The tree model of the host registry.
#include "platform/registry_key.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include <unicode/uchar.h>

namespace host {

namespace {

// The value called name in values, or values.end().
template <typename Values>
auto FindNamedValue(Values& values, std::u16string_view name) {
    // Values stay in creation order, so the search is linear. As a template it gives a const
    // iterator to FindValue and a mutable one to SetValue and DeleteValue.
    return std::find_if(values.begin(), values.end(), [name](const RegistryValue& value) {
        return NamesEqual(value.name, name);
    });
}

}  // namespace

char16_t FoldNameUnit(char16_t unit) {
    // ASCII is folded without ICU: u'b' is 0x62, and 0x62 - 0x61 + 0x41 gives 0x42, u'B'.
    if (unit < 0x80) {
        return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
    }
    // The registry folds one unit at a time, so a surrogate half stays as it is; no simple
    // upper-case mapping leads out of the Basic Multilingual Plane.
    const UChar32 upper = u_toupper(unit);
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

std::u16string FoldName(std::u16string_view name) {
    std::u16string folded(name);
    for (char16_t& unit : folded) {
        unit = FoldNameUnit(unit);
    }
    return folded;
}

bool NamesEqual(std::u16string_view first, std::u16string_view second) {
    // With both ends given, std::equal returns false for names of different lengths instead of
    // reading past the shorter one.
    return std::equal(first.begin(), first.end(), second.begin(), second.end(),
                      [](char16_t a, char16_t b) { return FoldNameUnit(a) == FoldNameUnit(b); });
}

// The components are views, so path must outlive them. After an error the vector still holds the
// components found before the bad one.
LONG SplitKeyPath(LPCWSTR path, std::vector<std::u16string_view>* components) {
    components->clear();
    if (path == nullptr || *path == 0) {
        return ERROR_SUCCESS;
    }
    std::u16string_view rest(path);
    // Only one backslash goes: a path of A and two backslashes keeps one, and the empty component
    // after it gives ERROR_BAD_PATHNAME. A lone backslash leaves an empty rest and fails the same
    // way.
    if (rest.back() == u'\\') {
        rest.remove_suffix(1);
    }
    while (true) {
        // find returns npos when no backslash is left; min turns that into the size of rest, which
        // marks the last component.
        const std::size_t end = std::min(rest.find(u'\\'), rest.size());
        const std::u16string_view component = rest.substr(0, end);
        if (component.empty()) {
            return ERROR_BAD_PATHNAME;
        }
        if (component.size() > kMaxKeyNameUnits) {
            return ERROR_INVALID_PARAMETER;
        }
        components->push_back(component);
        if (end == rest.size()) {
            return ERROR_SUCCESS;
        }
        // Skips the component and its backslash: for A\B, end is 1, two units go and B remains,
        // whose end equals its size.
        rest.remove_prefix(end + 1);
    }
}

RegistryKey::RegistryKey(std::u16string name, FILETIME created)
    : RegistryKey(std::move(name), created, nullptr) {}

RegistryKey::RegistryKey(std::u16string name, FILETIME created, RegistryKey* parent)
    : m_name(std::move(name)),
      m_folded(FoldName(m_name)),
      m_parent(parent),
      m_depth(parent == nullptr ? 0 : parent->m_depth + 1),
      m_lastWrite(created) {}

std::vector<std::shared_ptr<RegistryKey>>::const_iterator RegistryKey::SubKeyPosition(
    std::u16string_view folded) const {
    // The binary search relies on m_subKeys being sorted by m_folded in plain unit order, so
    // folded must already be folded.
    return std::lower_bound(m_subKeys.begin(), m_subKeys.end(), folded,
                            [](const std::shared_ptr<RegistryKey>& key, std::u16string_view name) {
                                return key->m_folded < name;
                            });
}

std::shared_ptr<RegistryKey> RegistryKey::FindSubKey(std::u16string_view name) const {
    const std::u16string folded = FoldName(name);
    const auto position = SubKeyPosition(folded);
    // lower_bound gives the first key not less than folded, which may be another key: among ALPHA
    // and GAMMA, a search for beta stops at GAMMA and must return null.
    if (position == m_subKeys.end() || (*position)->m_folded != folded) {
        return nullptr;
    }
    return *position;
}

std::shared_ptr<RegistryKey> RegistryKey::AddSubKey(std::u16string name, FILETIME created) {
    // The constructor that links a key to its parent is private, so make_shared cannot reach it.
    std::shared_ptr<RegistryKey> key(new RegistryKey(std::move(name), created, this));
    // Inserting at the lower bound keeps the order that SubKeyPosition needs. Callers must have
    // ruled out an existing key of that name, since only the assert checks it.
    const auto position = SubKeyPosition(key->m_folded);
    assert(position == m_subKeys.end() || (*position)->m_folded != key->m_folded);
    m_subKeys.insert(position, key);
    return key;
}

void RegistryKey::RemoveSubKey(const RegistryKey& child) {
    assert(child.m_parent == this && child.m_subKeys.empty());
    const auto position = SubKeyPosition(child.m_folded);
    assert(position != m_subKeys.end() && position->get() == &child);
    // Keep the key alive past the erase: the handles open on it may be its only owners left.
    const std::shared_ptr<RegistryKey> removed = *position;
    m_subKeys.erase(position);
    // A handle can keep the removed key alive longer than its parent, so the raw pointer must not
    // stay.
    removed->m_parent = nullptr;
    removed->m_deleted = true;
}

// The pointer leads into m_values, so it must not be used after a SetValue that appends or after a
// DeleteValue.
const RegistryValue* RegistryKey::FindValue(std::u16string_view name) const {
    const auto found = FindNamedValue(m_values, name);
    return found == m_values.end() ? nullptr : &*found;
}

void RegistryKey::SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data) {
    if (const auto found = FindNamedValue(m_values, name); found != m_values.end()) {
        found->type = type;
        found->data = std::move(data);
        return;
    }
    m_values.push_back(RegistryValue{std::u16string(name), type, std::move(data)});
}

bool RegistryKey::DeleteValue(std::u16string_view name) {
    const auto found = FindNamedValue(m_values, name);
    if (found == m_values.end()) {
        return false;
    }
    m_values.erase(found);
    return true;
}

}  // namespace host
