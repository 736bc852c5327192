// The resources of one file image, as the resource functions look them up. Internal to
// platform/; the readers of PE images and .res images fill it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/images/byte_view.h"
#include "platform/windows/library_api.h"

namespace host {

class ResourceKeyView;

// A resource type or name: an integer identifier, or a string kept in its folded form (each
// unit upper-cased by its simple mapping) so that equal keys are names that compare equal
// without regard to case.
class ResourceKey {
public:
    static ResourceKey Id(WORD id) { return ResourceKey(id); }
    static ResourceKey Name(std::u16string_view name);
    // The key that a FindResourceW argument names: an integer below 0x10000 (null is 0), "#"
    // and a decimal number up to 65535, or any other string.
    static ResourceKey FromArgument(LPCWSTR argument);

    bool operator==(const ResourceKey& other) const = default;

private:
    friend class ResourceKeyView;

    explicit ResourceKey(WORD id) : m_id(id) {}
    explicit ResourceKey(std::u16string folded) : m_named(true), m_folded(std::move(folded)) {}

    bool m_named = false;
    WORD m_id = 0;            // 0 for a name
    std::u16string m_folded;  // empty for an identifier
};

// A resource key as a look-up names it, without owning a name: an integer identifier, or a folded
// name that lives elsewhere (a ResourceKey or an ArgumentKey) at least as long as the view.
class ResourceKeyView {
public:
    // Implicit: every key is a view of itself.
    ResourceKeyView(const ResourceKey& key)
        : m_named(key.m_named), m_id(key.m_id), m_folded(key.m_folded) {}
    static ResourceKeyView Id(WORD id) { return ResourceKeyView(false, id, {}); }
    static ResourceKeyView Folded(std::u16string_view folded) {
        return ResourceKeyView(true, 0, folded);
    }

    bool operator==(const ResourceKeyView& other) const {
        // Names compared as memory: a string_view compares unit by unit.
        return m_named == other.m_named && m_id == other.m_id &&
               std::equal(m_folded.begin(), m_folded.end(), other.m_folded.begin(),
                          other.m_folded.end());
    }

private:
    ResourceKeyView(bool named, WORD id, std::u16string_view folded)
        : m_named(named), m_id(id), m_folded(folded) {}

    // As in ResourceKey.
    bool m_named;
    WORD m_id;
    std::u16string_view m_folded;
};

// The key that a FindResourceW argument names, as ResourceKey::FromArgument gives it, with a
// short name folded in place, so that a look-up needs no heap block. Belongs to one look-up.
class ArgumentKey {
public:
    explicit ArgumentKey(LPCWSTR argument);
    ArgumentKey(const ArgumentKey&) = delete;
    ArgumentKey& operator=(const ArgumentKey&) = delete;

    ResourceKeyView view() const;

private:
    static constexpr std::size_t kInlineUnits = 64;

    std::optional<WORD> m_id;
    char16_t m_folded[kInlineUnits];
    std::size_t m_length = 0;
    // A name longer than kInlineUnits.
    std::optional<ResourceKey> m_long;
};

// One resource: its type, name and language and its bytes, which lie in the image.
struct ResourceRecord {
    ResourceKey type;
    ResourceKey name;
    WORD language = 0;
    ByteView data;
};

// The resources of an image, in the order the image lists them. Records keep their addresses
// once the index is complete.
class ResourceIndex {
public:
    void Add(ResourceRecord record) { m_records.push_back(std::move(record)); }
    bool empty() const { return m_records.empty(); }
    std::span<const ResourceRecord> records() const { return m_records; }

    // The resource of type and name in the preferred language (LANG_NEUTRAL, then English
    // (United States), then the first listed), or null with *error set to
    // ERROR_RESOURCE_DATA_NOT_FOUND (no resources at all), ERROR_RESOURCE_TYPE_NOT_FOUND or
    // ERROR_RESOURCE_NAME_NOT_FOUND.
    const ResourceRecord* Find(const ResourceKeyView& type, const ResourceKeyView& name,
                               LONG* error) const;

    // As Find, but only the resource in language; ERROR_RESOURCE_LANG_NOT_FOUND when type and
    // name are there in other languages only.
    const ResourceRecord* FindExact(const ResourceKeyView& type, const ResourceKeyView& name,
                                    WORD language, LONG* error) const;

    // True when record is the address of one of this index's records.
    bool Holds(const void* record) const;

private:
    // The records of type and name, in their order; *error as for Find when there is none.
    std::vector<const ResourceRecord*> Candidates(const ResourceKeyView& type,
                                                  const ResourceKeyView& name, LONG* error) const;

    std::vector<ResourceRecord> m_records;
};

}  // namespace host
