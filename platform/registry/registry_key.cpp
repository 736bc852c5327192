// The tree model of the host registry.
#include "platform/registry/registry_key.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <unordered_set>
#include <utility>

#include <unicode/uchar.h>
#include <boost/intrusive/parent_from_member.hpp>
#include <boost/intrusive/set.hpp>

namespace host {

namespace {

// Every key holds these; a larger one costs every key of a large tree.
static_assert(sizeof(ValueTable) <= 24, "a lone small value within 24 bytes");
static_assert(sizeof(RegistryKey) <= 72, "a key's header within 72 bytes");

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
    return std::find_if(values.begin(), values.end(), [name](const RegistryValue::Owner& value) {
        return NamesEqual(value->name(), name);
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

void RegistryValue::Deleter::operator()(RegistryValue* value) const {
    value->~RegistryValue();
    ::operator delete(static_cast<void*>(value));
}

RegistryValue::Owner RegistryValue::Make(std::u16string_view name, DWORD type, const BYTE* data,
                                         std::size_t bytes) {
    assert(name.size() <= UINT32_MAX && bytes <= UINT32_MAX);
    void* const storage =
        ::operator new(sizeof(RegistryValue) + name.size() * sizeof(char16_t) + bytes);
    Owner value(new (storage) RegistryValue(type, name.size(), bytes));
    char16_t* const units = reinterpret_cast<char16_t*>(value.get() + 1);
    std::copy(name.begin(), name.end(), units);
    if (bytes != 0) {
        std::memcpy(units + name.size(), data, bytes);
    }
    return value;
}

// The values of a ValueTable that has had more than a few: found through a hash table by their
// folded names, in constant time on average however many there are (an ordered tree would take a
// comparison of names per level), and linked in creation order for reading by index.
class ValueTable::Index {
public:
    std::size_t size() const { return m_byName.size(); }

    // The value called name that is in the index, or null.
    RegistryValue::Owner* Find(std::u16string_view name) const {
        const auto found = m_byName.find(name);
        return found == m_byName.end() ? nullptr : &found->value;
    }

    // Appends value, whose name must not be in the index yet. Leaves value as it was when it
    // throws.
    void Append(RegistryValue::Owner&& value) {
        // Room is made first: a rehash within the insertion could throw after value has moved
        // into its node, and lose it. Doubling keeps the rehashes to a constant share per value.
        if (m_byName.size() + 1 > m_room) {
            const std::size_t room = 2 * (m_byName.size() + 1);
            m_byName.reserve(room);
            m_room = room;
        }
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
        return Seek(m_cursor, index, size(), m_first, m_last, next, previous)->value.get();
    }

    template <typename Function>
    void ForEach(Function function) const {
        for (const Node& node : m_byName) {
            function(*node.value);
        }
    }

    // Moves each value back to values at the index of its creation order; the index, whose
    // values are then gone, must be discarded.
    void MoveBack(std::vector<RegistryValue::Owner>& values) {
        for (const Node& node : m_byName) {
            if (node.value != nullptr) {
                values[node.order] = std::move(node.value);
            }
        }
    }

private:
    struct Node {
        Node(RegistryValue::Owner&& moved, std::uint64_t created)
            : value(std::move(moved)), order(created) {}

        // The table finds its nodes by name alone, so the rest may change in place.
        mutable RegistryValue::Owner value;
        // Creation order: larger is later.
        std::uint64_t order;
        // The values in creation order.
        mutable const Node* previous = nullptr;
        mutable const Node* next = nullptr;
    };

    // Hashes the folded units, so that names equal regardless of case hash alike.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::u16string_view name) const {
            // FNV-1a over the folded units.
            std::uint64_t hash = 0xcbf29ce484222325;
            for (const char16_t unit : name) {
                hash = (hash ^ FoldUnit(unit)) * 0x100000001b3;
            }
            return static_cast<std::size_t>(hash);
        }
        std::size_t operator()(const Node& node) const { return (*this)(node.value->name()); }
    };
    struct NameEqual {
        using is_transparent = void;
        static std::u16string_view NameOf(const Node& node) { return node.value->name(); }
        static std::u16string_view NameOf(std::u16string_view name) { return name; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return NamesEqual(NameOf(a), NameOf(b));
        }
    };

    std::unordered_set<Node, NameHash, NameEqual> m_byName;
    // The values m_byName holds without a rehash.
    std::size_t m_room = 0;
    const Node* m_first = nullptr;
    const Node* m_last = nullptr;
    std::uint64_t m_nextOrder = 0;
    IndexCursor<const Node*> m_cursor;
};

// The values of a ValueTable that has had two at once: few in creation order, or, once there
// were more than kFewValues, index with few empty.
struct ValueTable::List {
    std::vector<RegistryValue::Owner> few;
    std::unique_ptr<Index> index;
};

ValueTable::~ValueTable() {
    Clear();
}

void ValueTable::Clear() {
    if (m_held == Held::One) {
        RegistryValue::Deleter()(m_one);
    } else if (m_held == Held::List) {
        delete m_list;
    }
    m_held = Held::Nothing;
}

ValueView ValueTable::Lone() const {
    if (m_held == Held::One) {
        return m_one->view();
    }
    const char16_t* const units = reinterpret_cast<const char16_t*>(m_inline);
    return {std::u16string_view(units, m_inlineNameUnits), m_inlineType,
            reinterpret_cast<const BYTE*>(units + m_inlineNameUnits), m_inlineBytes};
}

void ValueTable::SetLone(std::u16string_view name, DWORD type, const BYTE* data,
                         std::size_t bytes) {
    const std::size_t nameBytes = name.size() * sizeof(char16_t);
    if (nameBytes + bytes > kInlineBytes) {
        RegistryValue::Owner value = RegistryValue::Make(name, type, data, bytes);
        Clear();
        m_one = value.release();
        m_held = Held::One;
        return;
    }
    // The name may be the inline one already, or lie in the heap value freed below.
    BYTE units[kInlineBytes];
    if (nameBytes != 0) {
        std::memcpy(units, name.data(), nameBytes);
    }
    if (bytes != 0) {
        std::memcpy(units + nameBytes, data, bytes);
    }
    Clear();
    std::memcpy(m_inline, units, nameBytes + bytes);
    m_inlineType = type;
    m_inlineNameUnits = static_cast<std::uint8_t>(name.size());
    m_inlineBytes = static_cast<std::uint8_t>(bytes);
    m_held = Held::Inline;
}

std::size_t ValueTable::size() const {
    switch (m_held) {
        case Held::Nothing:
            return 0;
        case Held::Inline:
        case Held::One:
            return 1;
        case Held::List:
            break;
    }
    return m_list->index != nullptr ? m_list->index->size() : m_list->few.size();
}

std::optional<ValueView> ValueTable::Find(std::u16string_view name) const {
    if (m_held == Held::Nothing) {
        return std::nullopt;
    }
    if (m_held != Held::List) {
        const ValueView lone = Lone();
        return NamesEqual(lone.name, name) ? std::optional(lone) : std::nullopt;
    }
    if (m_list->index != nullptr) {
        const RegistryValue::Owner* found = m_list->index->Find(name);
        return found != nullptr ? std::optional((*found)->view()) : std::nullopt;
    }
    const auto found = FindNamedValue(m_list->few, name);
    return found == m_list->few.end() ? std::nullopt : std::optional((*found)->view());
}

void ValueTable::Set(std::u16string_view name, DWORD type, const BYTE* data, std::size_t bytes) {
    if (m_held == Held::Nothing) {
        SetLone(name, type, data, bytes);
        return;
    }
    if (m_held != Held::List) {
        const ValueView lone = Lone();
        if (NamesEqual(lone.name, name)) {
            // The replacement keeps the name as it was created.
            SetLone(lone.name, type, data, bytes);
            return;
        }
        // A second value: both move to a list, made whole before the lone value leaves.
        auto list = std::make_unique<List>();
        list->few.reserve(2);
        RegistryValue::Owner first = m_held == Held::One ? nullptr : RegistryValue::Make(lone);
        RegistryValue::Owner second = RegistryValue::Make(name, type, data, bytes);
        if (m_held == Held::One) {
            first.reset(m_one);
        }
        list->few.push_back(std::move(first));
        list->few.push_back(std::move(second));
        m_list = list.release();
        m_held = Held::List;
        return;
    }
    List& list = *m_list;
    RegistryValue::Owner* existing = nullptr;
    if (list.index != nullptr) {
        existing = list.index->Find(name);
    } else if (const auto found = FindNamedValue(list.few, name); found != list.few.end()) {
        existing = &*found;
    }
    if (existing != nullptr) {
        // The replacement keeps the name as it was created.
        *existing = RegistryValue::Make((*existing)->name(), type, data, bytes);
        return;
    }
    RegistryValue::Owner value = RegistryValue::Make(name, type, data, bytes);
    if (list.index != nullptr) {
        list.index->Append(std::move(value));
    } else if (list.few.size() < kFewValues) {
        list.few.push_back(std::move(value));
    } else {
        // The values outgrow the vector and move to an index, back again if that fails.
        auto index = std::make_unique<Index>();
        try {
            for (RegistryValue::Owner& few : list.few) {
                index->Append(std::move(few));
            }
            index->Append(std::move(value));
        } catch (...) {
            index->MoveBack(list.few);
            throw;
        }
        list.index = std::move(index);
        std::vector<RegistryValue::Owner>().swap(list.few);
    }
}

bool ValueTable::Erase(std::u16string_view name) {
    if (m_held == Held::Nothing) {
        return false;
    }
    if (m_held != Held::List) {
        if (!NamesEqual(Lone().name, name)) {
            return false;
        }
        Clear();
        return true;
    }
    if (m_list->index != nullptr) {
        return m_list->index->Erase(name);
    }
    const auto found = FindNamedValue(m_list->few, name);
    if (found == m_list->few.end()) {
        return false;
    }
    m_list->few.erase(found);
    return true;
}

std::optional<ValueView> ValueTable::At(std::size_t index) {
    if (m_held == Held::Nothing) {
        return std::nullopt;
    }
    if (m_held != Held::List) {
        return index == 0 ? std::optional(Lone()) : std::nullopt;
    }
    if (m_list->index != nullptr) {
        const RegistryValue* value = m_list->index->At(index);
        return value != nullptr ? std::optional(value->view()) : std::nullopt;
    }
    return index < m_list->few.size() ? std::optional(m_list->few[index]->view()) : std::nullopt;
}

// Calls function with a view of every value.
template <typename Function>
void ValueTable::ForEach(Function function) const {
    if (m_held == Held::Inline || m_held == Held::One) {
        function(Lone());
    } else if (m_held == Held::List) {
        if (m_list->index != nullptr) {
            m_list->index->ForEach(
                [&function](const RegistryValue& value) { function(value.view()); });
        } else {
            for (const RegistryValue::Owner& value : m_list->few) {
                function(value->view());
            }
        }
    }
}

std::size_t ValueTable::LongestName() const {
    std::size_t longest = 0;
    ForEach([&longest](const ValueView& value) { longest = std::max(longest, value.name.size()); });
    return longest;
}

std::size_t ValueTable::LargestData() const {
    std::size_t largest = 0;
    ForEach([&largest](const ValueView& value) { largest = std::max(largest, value.size); });
    return largest;
}

// The sub-keys of a key that has had one, ordered by CompareNames, in an intrusive red-black tree
// linked through the sub-keys' m_link; the tree's header, which its top links up to, lies in the
// table, and the table knows its owner. Owns the sub-keys: frees those still attached when it
// goes. Looks a name up next to the finger first, and reads by index from the cursor.
struct RegistryKey::SubKeyTable {
    // A sub-key's name is its key in the tree.
    struct NameOf {
        using type = std::u16string_view;
        type operator()(const RegistryKey& key) const { return key.name(); }
    };
    struct NameLess {
        bool operator()(std::u16string_view first, std::u16string_view second) const {
            return CompareNames(first, second) < 0;
        }
    };
    using Keys = boost::intrusive::set<
        RegistryKey, boost::intrusive::member_hook<RegistryKey, SubKeyLink, &RegistryKey::m_link>,
        boost::intrusive::key_of_value<NameOf>, boost::intrusive::compare<NameLess>,
        boost::intrusive::constant_time_size<true>>;
    using Position = Keys::iterator;

    explicit SubKeyTable(RegistryKey* owningKey) : owner(owningKey) {
        // A key with sub-keys holds one, as every sub-key holds a link of three pointers.
        static_assert(sizeof(SubKeyTable) <= 64, "a sub-key table within 64 bytes");
        static_assert(sizeof(SubKeyLink) == 3 * sizeof(void*), "a sub-key's colour within a link");
    }
    SubKeyTable(const SubKeyTable&) = delete;
    SubKeyTable& operator=(const SubKeyTable&) = delete;
    ~SubKeyTable() {
        keys.clear_and_dispose([](RegistryKey* key) { Free(key); });
    }

    // The table whose tree holds key, which must be attached; takes time logarithmic in the
    // number of sub-keys, climbing to the tree's header.
    static const SubKeyTable& Holding(const RegistryKey& key) {
        const Keys& keys = Keys::container_from_iterator(Keys::s_iterator_to(key));
        return *boost::intrusive::get_parent_from_member(&keys, &SubKeyTable::keys);
    }

    // The last sub-key; there must be one. Read from the header's link to it, in constant time:
    // stepping back from the end would walk down from the top.
    Position Last() {
        const Keys::node_ptr last = Keys::node_traits::get_right(keys.end().pointed_node());
        return keys.iterator_to(*Keys::value_traits::to_value_ptr(last));
    }
    // The sub-key after at (at must not be the end), or the end. Constant time after the last,
    // where stepping would climb the tree.
    Position Next(Position at) { return at == Last() ? keys.end() : std::next(at); }
    // The sub-key before at (the end stands after the last); at must not be the first.
    Position Previous(Position at) { return at == keys.end() ? Last() : std::prev(at); }
    // Attaches key just before place, without comparing names: after the last in constant time,
    // elsewhere through the predecessor of place.
    Position InsertBefore(Position place, RegistryKey& key) {
        if (place != keys.end()) {
            return keys.insert_before(place, key);
        }
        keys.push_back(key);
        return keys.iterator_to(key);
    }

    // Where a sub-key called name is or would be placed: the first sub-key whose name does not
    // sort before name, and whether it is called name. Looks next to the finger first, and
    // leaves the finger there.
    std::pair<Position, bool> Locate(std::u16string_view name);

    Keys keys;
    RegistryKey* const owner;
    // The sub-key found, added or read by index last, or the one after the sub-key removed
    // last; the end when there is none.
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
        return found(place, place != keys.end() && CompareNames(name, place->name()) == 0);
    };
    // name lies at, just after or just before the finger, or the search starts from the root.
    const Position at = finger;
    if (at != keys.end()) {
        const int order = CompareNames(name, at->name());
        if (order == 0) {
            return found(at, true);
        }
        if (order > 0) {
            const Position next = Next(at);
            const int nextOrder = next == keys.end() ? -1 : CompareNames(name, next->name());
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
    const Position previous = Previous(at);
    if (const int order = CompareNames(name, previous->name()); order >= 0) {
        return order == 0 ? found(previous, true) : found(at, false);
    }
    return search();
}

RegistryKey::RegistryKey(std::u16string_view name, FILETIME created, RegistryKey* parent)
    : m_lastWrite(created),
      m_depth(static_cast<std::uint16_t>(parent != nullptr ? parent->m_depth + 1 : 0)),
      m_nameUnits(static_cast<std::uint8_t>(name.size())) {}

RegistryKey::~RegistryKey() = default;

RegistryKey* RegistryKey::Make(std::u16string_view name, FILETIME created, RegistryKey* parent) {
    assert(name.size() <= UINT8_MAX);
    void* const storage = ::operator new(sizeof(RegistryKey) + name.size() * sizeof(char16_t));
    RegistryKey* const key = new (storage) RegistryKey(name, created, parent);
    std::copy(name.begin(), name.end(), reinterpret_cast<char16_t*>(key + 1));
    return key;
}

void RegistryKey::Free(RegistryKey* key) {
    key->~RegistryKey();
    ::operator delete(static_cast<void*>(key));
}

RegistryKey::Owner RegistryKey::MakeRoot(std::u16string_view name, FILETIME created) {
    return Owner(Make(name, created, nullptr));
}

void KeyReference::Reset() {
    RegistryKey* const key = std::exchange(m_key, nullptr);
    if (key != nullptr && --key->m_references == 0 && key->deleted()) {
        RegistryKey::Free(key);
    }
}

RegistryKey* RegistryKey::parent() const {
    return m_link.is_linked() ? SubKeyTable::Holding(*this).owner : nullptr;
}

std::size_t RegistryKey::SubKeyCount() const {
    return m_subKeys != nullptr ? m_subKeys->keys.size() : 0;
}

// Looking up moves the table's finger, which is no part of the key's state.
RegistryKey* RegistryKey::FindSubKey(std::u16string_view name) const {
    if (m_subKeys == nullptr) {
        return nullptr;
    }
    const auto [place, exists] = m_subKeys->Locate(name);
    return exists ? &*place : nullptr;
}

RegistryKey& RegistryKey::AddSubKey(std::u16string_view name, FILETIME created) {
    if (m_subKeys == nullptr) {
        m_subKeys = std::make_unique<SubKeyTable>(this);
    }
    SubKeyTable& table = *m_subKeys;
    const auto [place, exists] = table.Locate(name);
    assert(!exists);
    (void)exists;
    RegistryKey* const added = Make(name, created, this);
    // The new key goes just before place, which makes the insertion take constant time.
    table.finger = table.InsertBefore(place, *added);
    if (table.cursor.valid() && CompareNames(added->name(), table.cursor.position->name()) < 0) {
        ++table.cursor.index;
    }
    return *added;
}

void RegistryKey::RemoveSubKey(RegistryKey& child) {
    assert(child.parent() == this && child.SubKeyCount() == 0);
    SubKeyTable& table = *m_subKeys;
    const SubKeyTable::Position position = table.keys.iterator_to(child);
    const SubKeyTable::Position next = table.Next(position);
    if (table.cursor.valid()) {
        if (table.cursor.position == position) {
            // The next sub-key takes the index.
            if (next != table.keys.end()) {
                table.cursor.position = next;
            } else {
                table.cursor.Forget();
            }
        } else if (CompareNames(position->name(), table.cursor.position->name()) < 0) {
            --table.cursor.index;
        }
    }
    table.keys.erase(position);
    table.finger = next;
    child.m_flags |= kDeleted;
    // The handles open on the key may hold it past its detachment.
    if (child.m_references == 0) {
        Free(&child);
    }
}

RegistryKey* RegistryKey::SubKeyAt(std::size_t index) {
    if (index >= SubKeyCount()) {
        return nullptr;
    }
    SubKeyTable& table = *m_subKeys;
    const auto next = [](SubKeyTable::Position at) { return std::next(at); };
    const auto previous = [](SubKeyTable::Position at) { return std::prev(at); };
    const SubKeyTable::Position found = Seek(table.cursor, index, table.keys.size(),
                                             table.keys.begin(), table.Last(), next, previous);
    table.finger = found;
    return &*found;
}

std::size_t RegistryKey::LongestSubKeyName() const {
    std::size_t longest = 0;
    if (m_subKeys != nullptr) {
        for (const RegistryKey& key : m_subKeys->keys) {
            longest = std::max(longest, key.name().size());
        }
    }
    return longest;
}

}  // namespace host
