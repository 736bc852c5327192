// The tree model of the host registry.
#include "platform/registry/registry_key.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <utility>

#include <unicode/uchar.h>

namespace host {

namespace {

// FoldNameUnit, with the ASCII units folded here.
inline char16_t FoldUnit(char16_t unit) {
    if (unit < 0x80) {
        return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
    }
    return FoldNameUnit(unit);
}

// The entry at index (below size) of a sequence whose first and final entries are at first and
// last: walks with next or previous from whichever of first, last and cursor is nearest, and
// leaves cursor there.
template <typename Position, typename Next, typename Previous>
Position Seek(IndexCursor<Position>& cursor, std::size_t index, std::size_t size, Position first,
              Position last, Next next, Previous previous) {
    Position position = first;
    std::size_t at = 0;
    if (size - 1 - index < index) {
        position = last;
        at = size - 1;
    }
    if (cursor.valid()) {
        const std::size_t fromCursor =
            cursor.index > index ? cursor.index - index : index - cursor.index;
        if (fromCursor < (at > index ? at - index : index - at)) {
            position = cursor.position;
            at = cursor.index;
        }
    }
    for (; at < index; ++at) {
        position = next(position);
    }
    for (; at > index; --at) {
        position = previous(position);
    }
    cursor.index = index;
    cursor.position = position;
    return position;
}

// The value called name in values, or values.end().
template <typename Values>
auto FindNamedValue(Values& values, std::u16string_view name) {
    return std::find_if(values.begin(), values.end(), [name](const RegistryValue& value) {
        return NamesEqual(value.name, name);
    });
}

}  // namespace

char16_t FoldNameUnit(char16_t unit) {
    if (unit < 0x80) {
        return FoldUnit(unit);
    }
    // The registry folds one unit at a time, so a surrogate half stays as it is; no simple
    // upper-case mapping leads out of the Basic Multilingual Plane.
    const UChar32 upper = u_toupper(unit);
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

std::u16string FoldName(std::u16string_view name) {
    std::u16string folded(name);
    for (char16_t& unit : folded) {
        unit = FoldUnit(unit);
    }
    return folded;
}

int CompareNames(std::u16string_view first, std::u16string_view second) {
    const std::size_t common = std::min(first.size(), second.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (first[i] == second[i]) {
            continue;
        }
        const char16_t a = FoldUnit(first[i]);
        const char16_t b = FoldUnit(second[i]);
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    if (first.size() == second.size()) {
        return 0;
    }
    return first.size() < second.size() ? -1 : 1;
}

bool NamesEqual(std::u16string_view first, std::u16string_view second) {
    return first.size() == second.size() && CompareNames(first, second) == 0;
}

LONG KeyPath::Parse(LPCWSTR path) {
    m_rest = {};
    m_components = 0;
    if (path == nullptr || *path == 0) {
        return ERROR_SUCCESS;
    }
    std::u16string_view rest(path);
    if (rest.back() == u'\\') {
        rest.remove_suffix(1);
    }
    std::size_t components = 0;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(rest.find(u'\\', start), rest.size());
        if (end == start) {
            return ERROR_BAD_PATHNAME;
        }
        if (end - start > kMaxKeyNameUnits) {
            return ERROR_INVALID_PARAMETER;
        }
        ++components;
        if (end == rest.size()) {
            break;
        }
        start = end + 1;
    }
    m_rest = rest;
    m_components = components;
    return ERROR_SUCCESS;
}

std::u16string_view KeyPath::Take() {
    assert(m_components != 0);
    const std::size_t end = std::min(m_rest.find(u'\\'), m_rest.size());
    const std::u16string_view component = m_rest.substr(0, end);
    m_rest.remove_prefix(std::min(end + 1, m_rest.size()));
    --m_components;
    return component;
}

// The values of a ValueTable that has had more than a few.
class ValueTable::Tree {
public:
    std::size_t size() const { return m_byName.size(); }

    const RegistryValue* Find(std::u16string_view name) const {
        const auto found = m_byName.find(name);
        return found == m_byName.end() ? nullptr : &found->value;
    }

    // The value called name that is in the tree, or null.
    RegistryValue* FindForChange(std::u16string_view name) {
        const auto found = m_byName.find(name);
        return found == m_byName.end() ? nullptr : &found->value;
    }

    // Appends value, whose name must not be in the tree yet. Leaves value as it was when it
    // throws.
    void Append(RegistryValue&& value) {
        const Node& added = *m_byName.emplace(std::move(value), m_nextOrder).first;
        ++m_nextOrder;
        added.previous = m_last;
        (m_last != nullptr ? m_last->next : m_first) = &added;
        m_last = &added;
    }

    bool Erase(std::u16string_view name) {
        const auto found = m_byName.find(name);
        if (found == m_byName.end()) {
            return false;
        }
        const Node& node = *found;
        if (m_cursor.valid()) {
            if (m_cursor.position == &node) {
                // The next value takes the index.
                if (node.next != nullptr) {
                    m_cursor.position = node.next;
                } else {
                    m_cursor.Forget();
                }
            } else if (node.order < m_cursor.position->order) {
                --m_cursor.index;
            }
        }
        (node.previous != nullptr ? node.previous->next : m_first) = node.next;
        (node.next != nullptr ? node.next->previous : m_last) = node.previous;
        m_byName.erase(found);
        return true;
    }

    const RegistryValue* At(std::size_t index) {
        if (index >= size()) {
            return nullptr;
        }
        const auto next = [](const Node* node) { return node->next; };
        const auto previous = [](const Node* node) { return node->previous; };
        return &Seek(m_cursor, index, size(), m_first, m_last, next, previous)->value;
    }

    template <typename Function>
    void ForEach(Function function) const {
        for (const Node& node : m_byName) {
            function(node.value);
        }
    }

    // Moves each value back to values at the index of its creation order; the tree, whose
    // names are then gone, must be discarded.
    void MoveBack(std::vector<RegistryValue>& values) {
        for (const Node& node : m_byName) {
            values[node.order] = std::move(node.value);
        }
    }

private:
    struct Node {
        Node(RegistryValue&& moved, std::uint64_t created)
            : value(std::move(moved)), order(created) {}

        // The tree orders its nodes by name alone, so the rest may change in place.
        mutable RegistryValue value;
        // Creation order: larger is later.
        std::uint64_t order;
        // The values in creation order.
        mutable const Node* previous = nullptr;
        mutable const Node* next = nullptr;
    };

    struct ByName {
        using is_transparent = void;
        bool operator()(const Node& a, const Node& b) const {
            return CompareNames(a.value.name, b.value.name) < 0;
        }
        bool operator()(const Node& a, std::u16string_view b) const {
            return CompareNames(a.value.name, b) < 0;
        }
        bool operator()(std::u16string_view a, const Node& b) const {
            return CompareNames(a, b.value.name) < 0;
        }
    };

    std::set<Node, ByName> m_byName;
    const Node* m_first = nullptr;
    const Node* m_last = nullptr;
    std::uint64_t m_nextOrder = 0;
    IndexCursor<const Node*> m_cursor;
};

ValueTable::ValueTable() = default;
ValueTable::~ValueTable() = default;

std::size_t ValueTable::size() const {
    return m_tree != nullptr ? m_tree->size() : m_few.size();
}

const RegistryValue* ValueTable::Find(std::u16string_view name) const {
    if (m_tree != nullptr) {
        return m_tree->Find(name);
    }
    const auto found = FindNamedValue(m_few, name);
    return found == m_few.end() ? nullptr : &*found;
}

void ValueTable::Set(std::u16string_view name, DWORD type, const BYTE* data, std::size_t bytes) {
    const BYTE* const end = bytes == 0 ? data : data + bytes;
    RegistryValue* existing = nullptr;
    if (m_tree != nullptr) {
        existing = m_tree->FindForChange(name);
    } else if (const auto found = FindNamedValue(m_few, name); found != m_few.end()) {
        existing = &*found;
    }
    if (existing != nullptr) {
        existing->data.assign(data, end);
        existing->type = type;
        return;
    }
    RegistryValue value{std::u16string(name), type, std::vector<BYTE>(data, end)};
    if (m_tree != nullptr) {
        m_tree->Append(std::move(value));
    } else if (m_few.size() < kFewValues) {
        m_few.push_back(std::move(value));
    } else {
        // The values outgrow the vector and move to a tree, back again if that fails.
        auto tree = std::make_unique<Tree>();
        try {
            for (RegistryValue& few : m_few) {
                tree->Append(std::move(few));
            }
            tree->Append(std::move(value));
        } catch (...) {
            tree->MoveBack(m_few);
            throw;
        }
        m_tree = std::move(tree);
        std::vector<RegistryValue>().swap(m_few);
    }
}

bool ValueTable::Erase(std::u16string_view name) {
    if (m_tree != nullptr) {
        return m_tree->Erase(name);
    }
    const auto found = FindNamedValue(m_few, name);
    if (found == m_few.end()) {
        return false;
    }
    m_few.erase(found);
    return true;
}

const RegistryValue* ValueTable::At(std::size_t index) {
    if (m_tree != nullptr) {
        return m_tree->At(index);
    }
    return index < m_few.size() ? &m_few[index] : nullptr;
}

std::size_t ValueTable::LongestName() const {
    std::size_t longest = 0;
    const auto measure = [&longest](const RegistryValue& value) {
        longest = std::max(longest, value.name.size());
    };
    if (m_tree != nullptr) {
        m_tree->ForEach(measure);
    } else {
        std::for_each(m_few.begin(), m_few.end(), measure);
    }
    return longest;
}

std::size_t ValueTable::LargestData() const {
    std::size_t largest = 0;
    const auto measure = [&largest](const RegistryValue& value) {
        largest = std::max(largest, value.data.size());
    };
    if (m_tree != nullptr) {
        m_tree->ForEach(measure);
    } else {
        std::for_each(m_few.begin(), m_few.end(), measure);
    }
    return largest;
}

bool SubKeyOrder::operator()(const std::shared_ptr<RegistryKey>& a,
                             const std::shared_ptr<RegistryKey>& b) const {
    return CompareNames(a->name(), b->name()) < 0;
}

bool SubKeyOrder::operator()(const std::shared_ptr<RegistryKey>& a, std::u16string_view b) const {
    return CompareNames(a->name(), b) < 0;
}

bool SubKeyOrder::operator()(std::u16string_view a, const std::shared_ptr<RegistryKey>& b) const {
    return CompareNames(a, b->name()) < 0;
}

// The sub-keys of a key that has had one.
struct RegistryKey::SubKeyTable {
    using Keys = std::set<std::shared_ptr<RegistryKey>, SubKeyOrder>;
    using Position = Keys::const_iterator;

    // Where a sub-key called name is or would be placed: the first sub-key whose name does not
    // sort before name, and whether it is called name. Looks next to the finger first, and
    // leaves the finger there.
    std::pair<Position, bool> Locate(std::u16string_view name);

    // The sub-key after at, or end(). std::next of the last sub-key would climb the whole tree
    // to reach the end.
    Position Next(Position at) const {
        return at == std::prev(keys.end()) ? keys.end() : std::next(at);
    }

    Keys keys;
    // The sub-key found, added or read by index last, or the one after the sub-key removed
    // last; end() when there is none.
    Position finger = keys.end();
    IndexCursor<Position> cursor;
};

std::pair<RegistryKey::SubKeyTable::Position, bool> RegistryKey::SubKeyTable::Locate(
    std::u16string_view name) {
    const auto found = [this](Position at, bool exists) {
        finger = at;
        return std::pair(at, exists);
    };
    const auto search = [&] {
        const Position place = keys.lower_bound(name);
        return found(place, place != keys.end() && CompareNames(name, (*place)->name()) == 0);
    };
    // name lies at, just after or just before the finger, or the search starts from the root.
    const Position at = finger;
    if (at != keys.end()) {
        const int order = CompareNames(name, (*at)->name());
        if (order == 0) {
            return found(at, true);
        }
        if (order > 0) {
            const Position next = Next(at);
            const int nextOrder = next == keys.end() ? -1 : CompareNames(name, (*next)->name());
            if (nextOrder <= 0) {
                return found(next, nextOrder == 0);
            }
            return search();
        }
    }
    // name sorts before at, or at is the end.
    if (at == keys.begin()) {
        return found(at, false);
    }
    const Position previous = std::prev(at);
    if (const int order = CompareNames(name, (*previous)->name()); order >= 0) {
        return order == 0 ? found(previous, true) : found(at, false);
    }
    return search();
}

RegistryKey::RegistryKey(std::u16string_view name, FILETIME created)
    : m_name(name), m_parent(nullptr), m_lastWrite(created), m_depth(0) {}

RegistryKey::RegistryKey(SubKeyTag, std::u16string_view name, FILETIME created, RegistryKey* parent)
    : m_name(name), m_parent(parent), m_lastWrite(created), m_depth(parent->m_depth + 1) {}

RegistryKey::~RegistryKey() = default;

std::size_t RegistryKey::SubKeyCount() const {
    return m_subKeys != nullptr ? m_subKeys->keys.size() : 0;
}

// Looking up moves the table's finger, which is no part of the key's state.
const std::shared_ptr<RegistryKey>* RegistryKey::FindSubKey(std::u16string_view name) const {
    if (m_subKeys == nullptr) {
        return nullptr;
    }
    const auto [place, exists] = m_subKeys->Locate(name);
    return exists ? &*place : nullptr;
}

const std::shared_ptr<RegistryKey>& RegistryKey::AddSubKey(std::u16string_view name,
                                                           FILETIME created) {
    if (m_subKeys == nullptr) {
        m_subKeys = std::make_unique<SubKeyTable>();
    }
    SubKeyTable& table = *m_subKeys;
    const auto [place, exists] = table.Locate(name);
    assert(!exists);
    (void)exists;
    // The new key goes just before place, which makes the insertion take constant time.
    const SubKeyTable::Position added = table.keys.emplace_hint(
        place, std::make_shared<RegistryKey>(SubKeyTag(), name, created, this));
    table.finger = added;
    if (table.cursor.valid() && SubKeyOrder()(*added, *table.cursor.position)) {
        ++table.cursor.index;
    }
    return *added;
}

void RegistryKey::RemoveSubKey(const RegistryKey& child) {
    using Position = SubKeyTable::Position;
    assert(child.m_parent == this && child.SubKeyCount() == 0);
    SubKeyTable& table = *m_subKeys;
    const auto [position, exists] = table.Locate(child.m_name);
    assert(exists && position->get() == &child);
    (void)exists;
    const Position next = table.Next(position);
    if (table.cursor.valid()) {
        if (table.cursor.position == position) {
            // The next sub-key takes the index.
            if (next != table.keys.end()) {
                table.cursor.position = next;
            } else {
                table.cursor.Forget();
            }
        } else if (SubKeyOrder()(*position, *table.cursor.position)) {
            --table.cursor.index;
        }
    }
    // Keep the key alive past the erase: the handles open on it may be its only owners left.
    const std::shared_ptr<RegistryKey> removed = *position;
    // Unlike erase, extract does not look for the next sub-key again.
    table.keys.extract(position);
    table.finger = next;
    removed->m_parent = nullptr;
    removed->m_deleted = true;
}

const RegistryKey* RegistryKey::SubKeyAt(std::size_t index) {
    if (index >= SubKeyCount()) {
        return nullptr;
    }
    SubKeyTable& table = *m_subKeys;
    const auto next = [](SubKeyTable::Position at) { return std::next(at); };
    const auto previous = [](SubKeyTable::Position at) { return std::prev(at); };
    const SubKeyTable::Position found =
        Seek(table.cursor, index, table.keys.size(), table.keys.cbegin(),
             std::prev(table.keys.cend()), next, previous);
    table.finger = found;
    return found->get();
}

std::size_t RegistryKey::LongestSubKeyName() const {
    std::size_t longest = 0;
    if (m_subKeys != nullptr) {
        for (const std::shared_ptr<RegistryKey>& subKey : m_subKeys->keys) {
            longest = std::max(longest, subKey->name().size());
        }
    }
    return longest;
}

}  // namespace host
