// ResourceImage: a file read for its resources. Internal to platform/.
#pragma once

#include <optional>
#include <string>

#include "platform/file_bytes.h"
#include "platform/resource_index.h"

namespace host {

// Owns the bytes of one file and the index of its resources, which lie in those bytes.
// Accepts PE images, ELF files (the resources of their ".rsrc" section, which holds a .res
// image; none without that section or with an empty one) and .res files; every structure is checked
// against the file's size when the image is opened, so that the index only holds bytes of the file.
// Movable, not copyable; a move keeps the bytes and the records at their addresses.
class ResourceImage {
public:
    // The file at path, or nothing with *error set: as FileBytes::Read, and
    // ERROR_BAD_EXE_FORMAT for a file of no accepted kind or with a malformed structure.
    static std::optional<ResourceImage> Open(const std::string& path, LONG* error);
    // The bytes of a file as a resource image, or nothing (the bytes released) when they are of
    // no accepted kind or malformed.
    static std::optional<ResourceImage> FromFile(FileBytes file);

    const ResourceIndex& resources() const { return m_resources; }
    // The address of the file's bytes.
    const void* base() const { return m_file.bytes().data(); }

private:
    ResourceImage(FileBytes file, ResourceIndex resources)
        : m_file(std::move(file)), m_resources(std::move(resources)) {}

    FileBytes m_file;
    ResourceIndex m_resources;
};

}  // namespace host
