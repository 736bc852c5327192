// The resources of one file image, as the resource functions look them up. Internal to
// platform/; the readers of PE images and .res images fill it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/images/byte_view.h"
#include "platform/windows/library_api.h"

namespace host {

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
    explicit ResourceKey(WORD id) : m_value(id) {}
    explicit ResourceKey(std::u16string folded) : m_value(std::move(folded)) {}

    std::variant<WORD, std::u16string> m_value;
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
    const ResourceRecord* Find(const ResourceKey& type, const ResourceKey& name, LONG* error) const;

    // As Find, but only the resource in language; ERROR_RESOURCE_LANG_NOT_FOUND when type and
    // name are there in other languages only.
    const ResourceRecord* FindExact(const ResourceKey& type, const ResourceKey& name, WORD language,
                                    LONG* error) const;

    // True when record is the address of one of this index's records.
    bool Holds(const void* record) const;

private:
    // The records of type and name, in their order; *error as for Find when there is none.
    std::vector<const ResourceRecord*> Candidates(const ResourceKey& type, const ResourceKey& name,
                                                  LONG* error) const;

    std::vector<ResourceRecord> m_records;
};

}  // namespace host
