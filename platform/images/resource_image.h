// ResourceImage: a file mapped for its resources. Internal to platform/.
#pragma once

#include <optional>
#include <string>

#include "platform/images/file_bytes.h"
#include "platform/images/resource_index.h"

namespace host {

// Owns the mapped bytes of one file and the index of its resources, which lie in those bytes,
// and remembers the identity of the file that was mapped. Accepts PE images, ELF files (the
// resources of their ".rsrc" section, which holds a .res image; none without that section or
// with an empty one) and .res files; every structure is checked against the file's size when the
// image is made, so that the index only holds bytes of the file. Movable, not copyable; a move
// keeps the bytes and the records at their addresses.
class ResourceImage {
public:
    // The bytes of a file as a resource image, or nothing (the bytes released) when they are of
    // no accepted kind or malformed.
    static std::optional<ResourceImage> FromFile(FileBytes file, const FileIdentity& identity);

    const ResourceIndex& resources() const { return m_resources; }
    std::span<const std::byte> bytes() const { return m_file.bytes(); }
    const FileIdentity& identity() const { return m_identity; }

private:
    ResourceImage(FileBytes file, ResourceIndex resources, const FileIdentity& identity)
        : m_file(std::move(file)), m_resources(std::move(resources)), m_identity(identity) {}

    FileBytes m_file;
    ResourceIndex m_resources;
    FileIdentity m_identity;
};

}  // namespace host
