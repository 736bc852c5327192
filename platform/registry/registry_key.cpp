// The tree model of the host registry.
#include "platform/registry/registry_key.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <set>
#include <utility>

#include <unicode/uchar.h>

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

// The values of a ValueTable that has had more than a few.
class ValueTable::Tree {
public:
    std::size_t size() const { return m_byName.size(); }

    // The value called name that is in the tree, or null.
    RegistryValue::Owner* Find(std::u16string_view name) const {
        const auto found = m_byName.find(name);
        return found == m_byName.end() ? nullptr : &found->value;
    }

    // Appends value, whose name must not be in the tree yet. Leaves value as it was when it
    // throws.
    void Append(RegistryValue::Owner&& value) {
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

    // Moves each value back to values at the index of its creation order; the tree, whose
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

        // The tree orders its nodes by name alone, so the rest may change in place.
        mutable RegistryValue::Owner value;
        // Creation order: larger is later.
        std::uint64_t order;
        // The values in creation order.
        mutable const Node* previous = nullptr;
        mutable const Node* next = nullptr;
    };

    struct ByName {
        using is_transparent = void;
        bool operator()(const Node& a, const Node& b) const {
            return CompareNames(a.value->name(), b.value->name()) < 0;
        }
        bool operator()(const Node& a, std::u16string_view b) const {
            return CompareNames(a.value->name(), b) < 0;
        }
        bool operator()(std::u16string_view a, const Node& b) const {
            return CompareNames(a, b.value->name()) < 0;
        }
    };

    std::set<Node, ByName> m_byName;
    const Node* m_first = nullptr;
    const Node* m_last = nullptr;
    std::uint64_t m_nextOrder = 0;
    IndexCursor<const Node*> m_cursor;
};

// The values of a ValueTable that has had two at once: few in creation order, or, once there
// were more than kFewValues, tree with few empty.
struct ValueTable::List {
    std::vector<RegistryValue::Owner> few;
    std::unique_ptr<Tree> tree;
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
    return m_list->tree != nullptr ? m_list->tree->size() : m_list->few.size();
}

std::optional<ValueView> ValueTable::Find(std::u16string_view name) const {
    if (m_held == Held::Nothing) {
        return std::nullopt;
    }
    if (m_held != Held::List) {
        const ValueView lone = Lone();
        return NamesEqual(lone.name, name) ? std::optional(lone) : std::nullopt;
    }
    if (m_list->tree != nullptr) {
        const RegistryValue::Owner* found = m_list->tree->Find(name);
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
    if (list.tree != nullptr) {
        existing = list.tree->Find(name);
    } else if (const auto found = FindNamedValue(list.few, name); found != list.few.end()) {
        existing = &*found;
    }
    if (existing != nullptr) {
        // The replacement keeps the name as it was created.
        *existing = RegistryValue::Make((*existing)->name(), type, data, bytes);
        return;
    }
    RegistryValue::Owner value = RegistryValue::Make(name, type, data, bytes);
    if (list.tree != nullptr) {
        list.tree->Append(std::move(value));
    } else if (list.few.size() < kFewValues) {
        list.few.push_back(std::move(value));
    } else {
        // The values outgrow the vector and move to a tree, back again if that fails.
        auto tree = std::make_unique<Tree>();
        try {
            for (RegistryValue::Owner& few : list.few) {
                tree->Append(std::move(few));
            }
            tree->Append(std::move(value));
        } catch (...) {
            tree->MoveBack(list.few);
            throw;
        }
        list.tree = std::move(tree);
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
    if (m_list->tree != nullptr) {
        return m_list->tree->Erase(name);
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
    if (m_list->tree != nullptr) {
        const RegistryValue* value = m_list->tree->At(index);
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
        if (m_list->tree != nullptr) {
            m_list->tree->ForEach(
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

// The sub-keys of a key that has had one: a red-black tree linked through the sub-keys' m_up,
// m_left and m_right, ordered by CompareNames, whose top links up to the owner. A null position
// stands for the end.
struct RegistryKey::SubKeyTable {
    explicit SubKeyTable(RegistryKey* owningKey) : owner(owningKey) {}
    SubKeyTable(const SubKeyTable&) = delete;
    SubKeyTable& operator=(const SubKeyTable&) = delete;
    ~SubKeyTable() { FreeAll(root); }

    static bool IsRed(const RegistryKey* key) { return key != nullptr && (key->m_flags & kRed); }
    static void SetRed(RegistryKey* key, bool red) {
        key->m_flags = static_cast<std::uint8_t>(red ? key->m_flags | kRed : key->m_flags & ~kRed);
    }
    // The parent of key in the tree; null for the top.
    static RegistryKey* Up(const RegistryKey* key) {
        return (key->m_flags & kTreeTop) != 0 ? nullptr : key->m_up;
    }
    // Hangs key below up in the tree, or at the top when up is null.
    void SetUp(RegistryKey* key, RegistryKey* up) const {
        if (up == nullptr) {
            key->m_up = owner;
            key->m_flags |= kTreeTop;
        } else {
            key->m_up = up;
            key->m_flags &= static_cast<std::uint8_t>(~kTreeTop);
        }
    }
    static RegistryKey* Leftmost(RegistryKey* key) {
        while (key->m_left != nullptr) {
            key = key->m_left;
        }
        return key;
    }
    static RegistryKey* Rightmost(RegistryKey* key) {
        while (key->m_right != nullptr) {
            key = key->m_right;
        }
        return key;
    }
    // The sub-key after at in name order (at must not be the end), or the end.
    RegistryKey* Next(RegistryKey* at) const {
        if (at == last) {
            return nullptr;
        }
        if (at->m_right != nullptr) {
            return Leftmost(at->m_right);
        }
        RegistryKey* up = Up(at);
        while (at == up->m_right) {
            at = up;
            up = Up(up);
        }
        return up;
    }
    // The sub-key before at (the end stands after the last); at must not be the first.
    RegistryKey* Previous(RegistryKey* at) const {
        if (at == nullptr) {
            return last;
        }
        if (at->m_left != nullptr) {
            return Rightmost(at->m_left);
        }
        RegistryKey* up = Up(at);
        while (at == up->m_left) {
            at = up;
            up = Up(up);
        }
        return up;
    }

    // The first sub-key whose name does not sort before name, or the end.
    RegistryKey* LowerBound(std::u16string_view name) const {
        RegistryKey* place = nullptr;
        for (RegistryKey* at = root; at != nullptr;) {
            if (CompareNames(at->name(), name) < 0) {
                at = at->m_right;
            } else {
                place = at;
                at = at->m_left;
            }
        }
        return place;
    }

    // Where a sub-key called name is or would be placed: the first sub-key whose name does not
    // sort before name, and whether it is called name. Looks next to the finger first, and
    // leaves the finger there.
    std::pair<RegistryKey*, bool> Locate(std::u16string_view name);

    void InsertBefore(RegistryKey* place, RegistryKey* key);
    void Erase(RegistryKey* key);

    static void FreeAll(RegistryKey* key) {
        while (key != nullptr) {
            FreeAll(key->m_right);
            RegistryKey* const left = key->m_left;
            Free(key);
            key = left;
        }
    }

    // Puts replacement where at hangs from its tree parent.
    void Replace(RegistryKey* at, RegistryKey* replacement) {
        RegistryKey* const up = Up(at);
        if (up == nullptr) {
            root = replacement;
        } else if (at == up->m_left) {
            up->m_left = replacement;
        } else {
            up->m_right = replacement;
        }
        if (replacement != nullptr) {
            SetUp(replacement, up);
        }
    }
    void RotateLeft(RegistryKey* at) {
        RegistryKey* const right = at->m_right;
        at->m_right = right->m_left;
        if (right->m_left != nullptr) {
            SetUp(right->m_left, at);
        }
        Replace(at, right);
        right->m_left = at;
        SetUp(at, right);
    }
    void RotateRight(RegistryKey* at) {
        RegistryKey* const left = at->m_left;
        at->m_left = left->m_right;
        if (left->m_right != nullptr) {
            SetUp(left->m_right, at);
        }
        Replace(at, left);
        left->m_right = at;
        SetUp(at, left);
    }

    RegistryKey* const owner;
    RegistryKey* root = nullptr;
    RegistryKey* first = nullptr;
    RegistryKey* last = nullptr;
    std::size_t count = 0;
    // The sub-key found, added or read by index last, or the one after the sub-key removed
    // last; the end when there is none.
    RegistryKey* finger = nullptr;
    IndexCursor<RegistryKey*> cursor;
};

std::pair<RegistryKey*, bool> RegistryKey::SubKeyTable::Locate(std::u16string_view name) {
    const auto found = [this](RegistryKey* at, bool exists) {
        finger = at;
        return std::pair(at, exists);
    };
    const auto search = [&] {
        RegistryKey* const place = LowerBound(name);
        return found(place, place != nullptr && CompareNames(name, place->name()) == 0);
    };
    // name lies at, just after or just before the finger, or the search starts from the root.
    RegistryKey* const at = finger;
    if (at != nullptr) {
        const int order = CompareNames(name, at->name());
        if (order == 0) {
            return found(at, true);
        }
        if (order > 0) {
            RegistryKey* const next = Next(at);
            const int nextOrder = next == nullptr ? -1 : CompareNames(name, next->name());
            if (nextOrder <= 0) {
                return found(next, nextOrder == 0);
            }
            return search();
        }
    }
    // name sorts before at, or at is the end.
    if (at == first) {
        return found(at, false);
    }
    RegistryKey* const previous = Previous(at);
    if (const int order = CompareNames(name, previous->name()); order >= 0) {
        return order == 0 ? found(previous, true) : found(at, false);
    }
    return search();
}

void RegistryKey::SubKeyTable::InsertBefore(RegistryKey* place, RegistryKey* key) {
    key->m_left = nullptr;
    key->m_right = nullptr;
    SetRed(key, true);
    if (root == nullptr) {
        SetUp(key, nullptr);
        root = first = last = key;
    } else if (place == nullptr) {
        last->m_right = key;
        SetUp(key, last);
        last = key;
    } else if (place->m_left == nullptr) {
        place->m_left = key;
        SetUp(key, place);
        if (place == first) {
            first = key;
        }
    } else {
        RegistryKey* const before = Rightmost(place->m_left);
        before->m_right = key;
        SetUp(key, before);
    }
    ++count;
    // Restores the red-black rules: no red key has a red child, and every path down holds as
    // many black keys.
    RegistryKey* at = key;
    while (IsRed(Up(at))) {
        RegistryKey* up = Up(at);
        RegistryKey* const grand = Up(up);
        const bool left = up == grand->m_left;
        RegistryKey* const uncle = left ? grand->m_right : grand->m_left;
        if (IsRed(uncle)) {
            SetRed(up, false);
            SetRed(uncle, false);
            SetRed(grand, true);
            at = grand;
            continue;
        }
        if (at == (left ? up->m_right : up->m_left)) {
            at = up;
            left ? RotateLeft(at) : RotateRight(at);
            up = Up(at);
        }
        SetRed(up, false);
        SetRed(grand, true);
        left ? RotateRight(grand) : RotateLeft(grand);
    }
    SetRed(root, false);
}

void RegistryKey::SubKeyTable::Erase(RegistryKey* key) {
    RegistryKey* const newFirst = key == first ? Next(key) : first;
    RegistryKey* const newLast = key != last ? last : key == first ? nullptr : Previous(key);
    first = newFirst;
    last = newLast;
    // removedRed: the colour taken out of its place; child: what moved into that place, and up
    // its tree parent.
    bool removedRed = IsRed(key);
    RegistryKey* child = nullptr;
    RegistryKey* up = nullptr;
    if (key->m_left == nullptr || key->m_right == nullptr) {
        child = key->m_left != nullptr ? key->m_left : key->m_right;
        up = Up(key);
        Replace(key, child);
    } else {
        RegistryKey* const successor = Leftmost(key->m_right);
        removedRed = IsRed(successor);
        child = successor->m_right;
        if (Up(successor) == key) {
            up = successor;
        } else {
            up = Up(successor);
            Replace(successor, successor->m_right);
            successor->m_right = key->m_right;
            SetUp(successor->m_right, successor);
        }
        Replace(key, successor);
        successor->m_left = key->m_left;
        SetUp(successor->m_left, successor);
        SetRed(successor, IsRed(key));
    }
    --count;
    key->m_up = key->m_left = key->m_right = nullptr;
    key->m_flags &= static_cast<std::uint8_t>(~kTreeTop);
    if (removedRed) {
        return;
    }
    // child's paths lack one black key.
    while (child != root && !IsRed(child)) {
        const bool left = child == up->m_left;
        RegistryKey* sibling = left ? up->m_right : up->m_left;
        if (IsRed(sibling)) {
            SetRed(sibling, false);
            SetRed(up, true);
            left ? RotateLeft(up) : RotateRight(up);
            sibling = left ? up->m_right : up->m_left;
        }
        RegistryKey* const nearChild = left ? sibling->m_left : sibling->m_right;
        RegistryKey* const farChild = left ? sibling->m_right : sibling->m_left;
        if (!IsRed(nearChild) && !IsRed(farChild)) {
            SetRed(sibling, true);
            child = up;
            up = Up(child);
            continue;
        }
        if (!IsRed(farChild)) {
            SetRed(nearChild, false);
            SetRed(sibling, true);
            left ? RotateRight(sibling) : RotateLeft(sibling);
            sibling = left ? up->m_right : up->m_left;
        }
        SetRed(sibling, IsRed(up));
        SetRed(up, false);
        SetRed(left ? sibling->m_right : sibling->m_left, false);
        left ? RotateLeft(up) : RotateRight(up);
        child = root;
    }
    if (child != nullptr) {
        SetRed(child, false);
    }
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
    for (const RegistryKey* at = this; at->m_up != nullptr; at = at->m_up) {
        if ((at->m_flags & kTreeTop) != 0) {
            return at->m_up;
        }
    }
    return nullptr;
}

std::size_t RegistryKey::SubKeyCount() const {
    return m_subKeys != nullptr ? m_subKeys->count : 0;
}

// Looking up moves the table's finger, which is no part of the key's state.
RegistryKey* RegistryKey::FindSubKey(std::u16string_view name) const {
    if (m_subKeys == nullptr) {
        return nullptr;
    }
    const auto [place, exists] = m_subKeys->Locate(name);
    return exists ? place : nullptr;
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
    table.InsertBefore(place, added);
    table.finger = added;
    if (table.cursor.valid() && CompareNames(added->name(), table.cursor.position->name()) < 0) {
        ++table.cursor.index;
    }
    return *added;
}

void RegistryKey::RemoveSubKey(RegistryKey& child) {
    assert(child.parent() == this && child.SubKeyCount() == 0);
    SubKeyTable& table = *m_subKeys;
    const auto [position, exists] = table.Locate(child.name());
    assert(exists && position == &child);
    (void)exists;
    RegistryKey* const next = table.Next(position);
    if (table.cursor.valid()) {
        if (table.cursor.position == position) {
            // The next sub-key takes the index.
            if (next != nullptr) {
                table.cursor.position = next;
            } else {
                table.cursor.Forget();
            }
        } else if (CompareNames(position->name(), table.cursor.position->name()) < 0) {
            --table.cursor.index;
        }
    }
    table.Erase(position);
    table.finger = next;
    child.m_flags |= kDeleted;
    // The handles open on the key may hold it past its detachment.
    if (child.m_references == 0) {
        Free(&child);
    }
}

const RegistryKey* RegistryKey::SubKeyAt(std::size_t index) {
    if (index >= SubKeyCount()) {
        return nullptr;
    }
    SubKeyTable& table = *m_subKeys;
    const auto next = [&table](RegistryKey* at) { return table.Next(at); };
    const auto previous = [&table](RegistryKey* at) { return table.Previous(at); };
    RegistryKey* const found =
        Seek(table.cursor, index, table.count, table.first, table.last, next, previous);
    table.finger = found;
    return found;
}

std::size_t RegistryKey::LongestSubKeyName() const {
    std::size_t longest = 0;
    if (m_subKeys != nullptr) {
        const SubKeyTable& table = *m_subKeys;
        for (RegistryKey* at = table.first; at != nullptr; at = table.Next(at)) {
            longest = std::max(longest, at->name().size());
        }
    }
    return longest;
}

}  // namespace host
