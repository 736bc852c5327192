// The tree model of the host registry: key and value names, key paths, values and keys.
// Internal to platform/: the registry's store is its user, and the hive code compares names with
// NamesEqual, as the plans of tools/plan/ do.
//
// Costs: finding, adding and removing a sub-key take time logarithmic in the number of the key's
// sub-keys; finding, adding and removing a value take constant time on average. Look-ups allocate
// nothing. Adding a sub-key allocates the key with its name (and a key's first sub-key its
// sub-key table); setting a value allocates nothing for a lone value of up to
// ValueTable::kInlineBytes of name and data, else the value with its name and data (and a key's
// second value its value list). A sub-key is first looked
// for next to the one found last, so that looking up, adding and removing sub-keys in name order,
// ascending or descending, or the same sub-key again, take constant time. Reading an entry by
// index walks from the nearest of the first entry, the last entry and the entry read last by
// index, so that reading indices in sequence (up or down), or the same index again (as a deletion
// that always reads index 0 does), takes constant time per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/intrusive/set_hook.hpp>

#include "platform/windows/registry_api.h"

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

// Compares two names as their folded units compare, unit by unit: negative when first sorts
// before second, 0 for the same registry name, positive after. Sub-keys enumerate in this order.
int CompareNames(std::u16string_view first, std::u16string_view second);

// A key path ("A\B\C") checked whole, whose components are then taken one at a time. A null or
// empty path has none, and one trailing backslash is allowed. Points into the path's text.
class KeyPath {
public:
    // Checks path: ERROR_BAD_PATHNAME for an empty component (a leading or doubled backslash) and
    // ERROR_INVALID_PARAMETER for a component longer than kMaxKeyNameUnits, whichever comes
    // first; the path is then empty.
    LONG Parse(LPCWSTR path);

    // Components not taken yet.
    std::size_t size() const { return m_components; }
    bool empty() const { return m_components == 0; }
    // Takes the next component; the path must not be empty.
    std::u16string_view Take();

private:
    std::u16string_view m_rest;
    std::size_t m_components = 0;
};

// Where the latest read by index in a sequence ended: the index and the position of its entry,
// or nothing. Position is the sequence's iterator or entry pointer.
template <typename Position>
struct IndexCursor {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t index = kNone;
    Position position{};

    bool valid() const { return index != kNone; }
    void Forget() { index = kNone; }
};

// A value as a ValueTable hands it out: its name as created, its type and its bytes. Points into
// the table, valid until the table changes.
struct ValueView {
    std::u16string_view name;
    DWORD type = REG_NONE;
    const BYTE* data = nullptr;
    std::size_t size = 0;
};

// One named value held apart from its table: its name, its type and its bytes, in one block.
class RegistryValue {
public:
    struct Deleter {
        void operator()(RegistryValue* value) const;
    };
    using Owner = std::unique_ptr<RegistryValue, Deleter>;

    // A value called name holding bytes of data (which may be null when bytes is 0). Throws
    // std::bad_alloc.
    static Owner Make(std::u16string_view name, DWORD type, const BYTE* data, std::size_t bytes);
    static Owner Make(const ValueView& value) {
        return Make(value.name, value.type, value.data, value.size);
    }

    RegistryValue(const RegistryValue&) = delete;
    RegistryValue& operator=(const RegistryValue&) = delete;

    std::u16string_view name() const { return {Name(), m_nameUnits}; }
    ValueView view() const {
        return {name(), m_type, reinterpret_cast<const BYTE*>(Name() + m_nameUnits), m_bytes};
    }

private:
    RegistryValue(DWORD type, std::size_t nameUnits, std::size_t bytes)
        : m_type(type),
          m_bytes(static_cast<DWORD>(bytes)),
          m_nameUnits(static_cast<std::uint32_t>(nameUnits)) {}
    ~RegistryValue() = default;

    // The name's units follow the header, the data follows the name.
    const char16_t* Name() const { return reinterpret_cast<const char16_t*>(this + 1); }

    DWORD m_type;
    DWORD m_bytes;
    std::uint32_t m_nameUnits;
};

// The values of one key: found by name, enumerated in the order they were created. A lone value
// is held within the table when its name and data take at most kInlineBytes, else apart; a
// key that gains a second value keeps them in a list: up to kFewValues values in a vector
// searched in turn, more, from then on, in a hash table by folded name through which they are
// linked in creation order.
class ValueTable {
public:
    static constexpr std::size_t kFewValues = 8;
    static constexpr std::size_t kInlineBytes = 16;

    ValueTable() = default;
    ~ValueTable();
    ValueTable(const ValueTable&) = delete;
    ValueTable& operator=(const ValueTable&) = delete;

    std::size_t size() const;
    // The value called name (empty for the default value), or nothing.
    std::optional<ValueView> Find(std::u16string_view name) const;
    // Replaces the type and data of the value called name, which keeps its place and the case of
    // its name, or appends a new value. data may be null when bytes is 0. Changes no value when
    // it throws.
    void Set(std::u16string_view name, DWORD type, const BYTE* data, std::size_t bytes);
    // Removes the value called name; false when there is none.
    bool Erase(std::u16string_view name);
    // The value at index in creation order, or nothing past the last.
    std::optional<ValueView> At(std::size_t index);

    // The longest value name and the largest data, in units and bytes; 0 without values. Take
    // time linear in the number of values.
    std::size_t LongestName() const;
    std::size_t LargestData() const;

private:
    class Index;
    struct List;

    // What the table holds: no value, a lone value within m_inline or at m_one, or a list.
    enum class Held : std::uint8_t { Nothing, Inline, One, List };

    // The lone value; m_held must be Inline or One.
    ValueView Lone() const;
    // Makes the lone value the one described, whose name may lie within the table; Nothing
    // or a lone value must be held. Changes nothing when it throws.
    void SetLone(std::u16string_view name, DWORD type, const BYTE* data, std::size_t bytes);
    // Frees what the table holds; it then holds nothing.
    void Clear();
    template <typename Function>
    void ForEach(Function function) const;

    union {
        // The lone value's name units, then its data.
        alignas(8) BYTE m_inline[kInlineBytes];
        RegistryValue* m_one;
        List* m_list;
    };
    // The lone value's type, name units and bytes when it is held inline.
    DWORD m_inlineType = REG_NONE;
    Held m_held = Held::Nothing;
    std::uint8_t m_inlineNameUnits = 0;
    std::uint8_t m_inlineBytes = 0;
};

// One key of the registry, allocated with its name. Owns its values, in creation order, and its
// sub-keys, in the order of CompareNames, linked through the sub-keys themselves into an
// intrusive red-black tree. A root belongs to whoever made it, a sub-key to its parent. A handle
// open on a key holds a KeyReference, so that a handle open on a deleted key still finds the key
// and sees that it was deleted; a deleted key is detached from the tree, never attached again, and
// freed when the last reference goes.
class RegistryKey {
public:
    struct Deleter {
        void operator()(RegistryKey* key) const { Free(key); }
    };
    using Owner = std::unique_ptr<RegistryKey, Deleter>;

    // A root key: depth 0, no parent. Throws std::bad_alloc.
    static Owner MakeRoot(std::u16string_view name, FILETIME created);

    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    std::u16string_view name() const {
        return {reinterpret_cast<const char16_t*>(this + 1), m_nameUnits};
    }
    // The key that owns this one; null for a root and for a deleted key. Takes time logarithmic
    // in the number of the owner's sub-keys.
    RegistryKey* parent() const;
    // Levels below the root: 0 for a root.
    unsigned depth() const { return m_depth; }
    bool deleted() const { return (m_flags & kDeleted) != 0; }
    FILETIME lastWriteTime() const { return m_lastWrite; }
    void SetLastWriteTime(FILETIME time) { m_lastWrite = time; }

    std::size_t SubKeyCount() const;
    // The sub-key called name, or null. The pointer stays valid while the sub-key is attached.
    RegistryKey* FindSubKey(std::u16string_view name) const;
    // Adds a sub-key called name, which must not exist yet, and returns it.
    RegistryKey& AddSubKey(std::u16string_view name, FILETIME created);
    // Detaches child, which must be a sub-key of this key without sub-keys, and marks it deleted;
    // frees it unless a reference holds it.
    void RemoveSubKey(RegistryKey& child);
    // The sub-key at index in enumeration order, or null past the last.
    RegistryKey* SubKeyAt(std::size_t index);
    // The longest sub-key name in units, 0 without sub-keys; takes time linear in their number.
    std::size_t LongestSubKeyName() const;

    ValueTable& values() { return m_values; }
    const ValueTable& values() const { return m_values; }

private:
    friend class KeyReference;
    struct SubKeyTable;

    // The links among the owner's sub-keys: the tree parent, with the colour in its low bit, and
    // the two children; three pointers. Unlinked for a root and a deleted key.
    using SubKeyLink = boost::intrusive::set_member_hook<boost::intrusive::optimize_size<true>>;

    static constexpr std::uint8_t kDeleted = 1;

    RegistryKey(std::u16string_view name, FILETIME created, RegistryKey* parent);
    ~RegistryKey();

    // Allocates a key with room for its name. Throws std::bad_alloc.
    static RegistryKey* Make(std::u16string_view name, FILETIME created, RegistryKey* parent);
    static void Free(RegistryKey* key);

    // The top of the tree links up to the owner's SubKeyTable.
    SubKeyLink m_link;
    FILETIME m_lastWrite;
    // Made when the first sub-key is added.
    std::unique_ptr<SubKeyTable> m_subKeys;
    ValueTable m_values;
    // The references held on this key.
    std::uint32_t m_references = 0;
    std::uint16_t m_depth;
    std::uint8_t m_nameUnits;
    std::uint8_t m_flags = 0;
    // The name's units follow.
};

// One reference to a key, as an open handle holds it: keeps the key alive once deleted, and frees
// a deleted key when its last reference goes. Move-only; an empty reference holds nothing.
class KeyReference {
public:
    KeyReference() = default;
    explicit KeyReference(RegistryKey* key) : m_key(key) {
        if (m_key != nullptr) {
            ++m_key->m_references;
        }
    }
    KeyReference(KeyReference&& other) noexcept : m_key(std::exchange(other.m_key, nullptr)) {}
    KeyReference& operator=(KeyReference&& other) noexcept {
        if (this != &other) {
            Reset();
            m_key = std::exchange(other.m_key, nullptr);
        }
        return *this;
    }
    ~KeyReference() { Reset(); }

    RegistryKey* get() const { return m_key; }
    explicit operator bool() const { return m_key != nullptr; }
    void Reset();

private:
    RegistryKey* m_key = nullptr;
};

}  // namespace host
