// Making a mapped file a resource image: telling its kind and reading its resources.
#include "platform/images/resource_image.h"

#include "platform/images/elf_sections.h"
#include "platform/images/pe_resources.h"
#include "platform/images/res_file.h"

namespace host {

namespace {

// Fills index from the resources of file; false when file is of no accepted kind or malformed.
bool ReadResources(const ByteView& file, ResourceIndex* index) {
    if (IsPeImage(file)) {
        return ReadPeResources(file, index);
    }
    if (IsElfImage(file)) {
        std::optional<ByteView> section;
        if (!FindElfSection(file, ".rsrc", &section)) {
            return false;
        }
        return !section || section->size() == 0 || ReadResImage(*section, index);
    }
    return IsResImage(file) && ReadResImage(file, index);
}

}  // namespace

std::optional<ResourceImage> ResourceImage::FromFile(FileBytes file, const FileIdentity& identity) {
    ResourceIndex resources;
    if (!ReadResources(ByteView(file.bytes()), &resources)) {
        return std::nullopt;
    }
    return ResourceImage(std::move(file), std::move(resources), identity);
}

}  // namespace host
