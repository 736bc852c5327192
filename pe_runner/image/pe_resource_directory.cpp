// The resource directory of a PE32+ image: its three levels (types, names, languages) walked
// down to the data entries.
#include <string>
#include <utility>

#include "pe_runner/image/image_parts.h"

namespace pe_runner {

namespace {

// The first limit caps the leaves kept; the second caps the table entries visited, where a shared
// sub-table counts again on each visit.
constexpr std::uint32_t kMaxResources = 65536;
constexpr std::uint64_t kMaxResourceEntries = 1u << 20;

// One walk over the resource directory; offsets are from its start.
class ResourceDirectoryReader {
public:
    ResourceDirectoryReader(const ImageReader& reader, const DataDirectory& directory,
                            std::vector<ImageResource>& resources)
        : m_reader(reader), m_rva(directory.rva), m_bytes(directory.size), m_resources(resources) {}

    // path holds the type and name keys above the current leaf. It lives for the whole walk and is
    // overwritten as the walk moves on to the next sibling.
    bool Run() {
        ResourceKey path[2];
        return Table(0, 0, path);
    }

private:
    // The directory table at offset at depth 0 (types), 1 (names) or 2 (languages).
    bool Table(std::uint32_t offset, int depth, ResourceKey (&path)[2]) {
        std::uint16_t counts[2] = {};
        if (!Value(offset + 12ull, counts[0]) || !Value(offset + 14ull, counts[1])) {
            return m_reader.Refuse(
                "a resource directory table passes the end of the resource directory");
        }
        // Named entries come first, then those with numeric ids. Both have the same eight-byte
        // form, so one loop reads them together.
        const std::uint32_t entries = std::uint32_t{counts[0]} + counts[1];
        // Tables may share sub-tables; bounding the entries visited bounds the walk.
        m_entriesVisited += entries;
        // The counter runs over the whole walk, not one table, and is tested before the entries
        // are read.
        if (m_entriesVisited > kMaxResourceEntries) {
            return m_reader.Refuse("the resource directory has too many entries");
        }
        for (std::uint32_t i = 0; i < entries; ++i) {
            std::uint32_t name = 0;
            std::uint32_t target = 0;
            // The entries follow a 16-byte table header: entry 3 of a table at 0x40 lies at 0x68.
            const std::uint64_t entry = offset + 16ull + 8ull * i;
            if (!Value(entry, name) || !Value(entry + 4, target)) {
                return m_reader.Refuse(
                    "a resource directory entry passes the end of the resource directory");
            }
            ResourceKey key;
            // A set high bit marks a string: 0x80000120 means the name at offset 0x120, while
            // 0x00000010 is the id 16.
            if ((name & 0x80000000u) != 0) {
                std::u16string text;
                if (!Name(name & 0x7FFFFFFFu, text)) {
                    return m_reader.Refuse(
                        "a resource name passes the end of the resource directory");
                }
                key = std::move(text);
            } else {
                key = static_cast<std::uint16_t>(name);
            }
            const bool subdirectory = (target & 0x80000000u) != 0;
            // Types and names must lead to further tables and languages to data, which also ends
            // the recursion at depth 2.
            if (subdirectory != (depth < 2)) {
                return m_reader.Refuse("the resource directory is not three levels deep");
            }
            if (subdirectory) {
                path[depth] = std::move(key);
                if (!Table(target & 0x7FFFFFFFu, depth + 1, path)) {
                    return false;
                }
                continue;
            }
            if (!Leaf(target, path, key)) {
                return false;
            }
        }
        return true;
    }

    bool Leaf(std::uint32_t offset, const ResourceKey (&path)[2], const ResourceKey& language) {
        std::uint32_t dataRva = 0;
        std::uint32_t size = 0;
        // A data entry is 16 bytes long and must fit as a whole, although just its first two
        // fields are used.
        if (!Value(offset, dataRva) || !Value(offset + 4ull, size) || offset + 16ull > m_bytes) {
            return m_reader.Refuse(
                "a resource data entry passes the end of the resource directory");
        }
        // dataRva counts from the start of the image, unlike the offsets in the directory, so it
        // is held against sizeOfImage. The data itself is not read.
        if (std::uint64_t{dataRva} + size > m_reader.Layout().sizeOfImage) {
            return m_reader.Refuse("resource data passes the end of the image");
        }
        if (m_resources.size() == kMaxResources) {
            return m_reader.Refuse("the image has too many resources");
        }
        ImageResource resource;
        // path is copied, not moved, since other languages of the same resource still need it.
        resource.type = path[0];
        resource.name = path[1];
        // A language given as a string has no number and is stored as 0.
        const auto* id = std::get_if<std::uint16_t>(&language);
        resource.language = id != nullptr ? *id : 0;
        resource.entryRva = m_rva + offset;
        resource.dataRva = dataRva;
        resource.size = size;
        m_resources.push_back(std::move(resource));
        return true;
    }

    template <typename T>
    bool Value(std::uint64_t offset, T& value) const {
        // Two bounds apply: the directory's size and what the image reader can reach. The 64-bit
        // offset keeps the sum from wrapping.
        return offset + sizeof(T) <= m_bytes && m_reader.ImageValue(m_rva + offset, value);
    }

    // Reads a 16-bit length and then that many UTF-16 units; for a name at 0x120, unit 3 lies at
    // 0x128. A failure carries no message here, Table supplies it.
    bool Name(std::uint32_t offset, std::u16string& text) const {
        std::uint16_t length = 0;
        if (!Value(offset, length)) {
            return false;
        }
        text.assign(length, u'\0');
        for (std::uint32_t i = 0; i < length; ++i) {
            if (!Value(offset + 2ull + 2ull * i, text[i])) {
                return false;
            }
        }
        return true;
    }

    const ImageReader& m_reader;
    std::uint32_t m_rva;
    std::uint32_t m_bytes;
    std::vector<ImageResource>& m_resources;
    std::uint64_t m_entriesVisited = 0;
};

}  // namespace

// A missing directory succeeds and leaves resources as it was. After a failure the entries read so
// far remain in it.
bool ReadResources(const ImageReader& reader, std::vector<ImageResource>& resources) {
    const DataDirectory& directory = reader.Layout().directories[kResourceDirectory];
    if (!directory.Present()) {
        return true;
    }
    return ResourceDirectoryReader(reader, directory, resources).Run();
}

}  // namespace pe_runner
