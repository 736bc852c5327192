// The parts of the PE format that lead to the resources:
//
// - DOS header: "MZ" at 0, the offset of the PE signature at 0x3C.
// - "PE\0\0", then the 20-byte file header (section count at 2, optional header size at 16),
//   then the optional header: magic 0x10B (PE32) or 0x20B (PE32+), the count of data directory
//   entries at 92 (PE32) or 108 (PE32+), the entries (address and size) right after it.
// - Section table after the optional header, 40 bytes a section: virtual size at 8, virtual
//   address at 12, raw data size at 16, raw data offset at 20.
// - Resource directory: a tree of tables, each 16 bytes (named entry count at 12, numbered entry
//   count at 14) and 8-byte entries (name or identifier, then the offset of a sub-table with bit
//   31 set, or of a 16-byte data entry: address and size of the resource's bytes). Offsets of
//   tables, names and data entries count from the root; the resource bytes are at an address.
#include "platform/images/pe_resources.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace host {

namespace {

constexpr WORD kPe32Magic = 0x10B;
constexpr WORD kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kResourceDirectoryEntry = 2;
constexpr std::uint32_t kHighBit = 0x80000000;
constexpr std::uint64_t kTableHeaderBytes = 16;
constexpr std::uint64_t kTableEntryBytes = 8;
constexpr std::uint64_t kDataEntryBytes = 16;
constexpr std::uint64_t kSectionBytes = 40;

// One section: where its bytes are in memory and in the file.
struct Section {
    std::uint32_t virtualAddress;
    // The bytes that are both in the image and in the file.
    std::uint32_t extent;
    std::uint32_t fileOffset;
};

// One entry of a resource table.
struct TableEntry {
    std::uint32_t name;
    std::uint32_t target;
};

// Reads the resource tree of one PE image into an index, checking every offset and size.
class PeResourceReader {
public:
    PeResourceReader(const ByteView& file, ResourceIndex* index) : m_file(file), m_index(index) {}

    bool Read();

private:
    // Reads the headers of an image that IsPeImage accepted, and its section table; sets the two
    // values to the resource directory entry's address and size (0 when there is none).
    bool ReadHeaders(std::uint32_t* resourceAddress, std::uint32_t* resourceSize);
    // The bytes from address to the end of the section that holds it, or nothing when no section
    // does or the section's bytes pass the end of the file.
    std::optional<ByteView> FromAddress(std::uint64_t address) const;
    // The size bytes at address, or nothing when they are not all in one section and the file.
    std::optional<ByteView> Map(std::uint64_t address, std::uint64_t size) const {
        const std::optional<ByteView> rest = FromAddress(address);
        return rest ? rest->Sub(0, size) : std::nullopt;
    }
    // The entries of the table at offset from the root; nothing when it passes the end or was
    // read before.
    std::optional<std::vector<TableEntry>> ReadTable(std::uint32_t offset);
    // The type or name that entry's name field gives.
    std::optional<ResourceKey> ReadKey(std::uint32_t name) const;
    // Adds the resources of one type's table, or one name's table, to the index.
    bool ReadNames(const ResourceKey& type, std::uint32_t offset);
    bool ReadLanguages(const ResourceKey& type, const ResourceKey& name, std::uint32_t offset);

    const ByteView m_file;
    ResourceIndex* const m_index;
    std::vector<Section> m_sections;
    // The resource directory, from its root to the end of its section.
    ByteView m_tree;
    std::set<std::uint32_t> m_tablesRead;
};

bool PeResourceReader::Read() {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    if (!ReadHeaders(&address, &size)) {
        return false;
    }
    if (address == 0 || size == 0) {
        return true;
    }
    // The tree is read up to the end of its section, which holds it whole whatever its size says.
    const std::optional<ByteView> tree = FromAddress(address);
    if (!tree) {
        return false;
    }
    m_tree = *tree;
    const std::optional<std::vector<TableEntry>> types = ReadTable(0);
    if (!types) {
        return false;
    }
    for (const TableEntry& entry : *types) {
        const std::optional<ResourceKey> type = ReadKey(entry.name);
        if (!type || (entry.target & kHighBit) == 0 ||
            !ReadNames(*type, entry.target & ~kHighBit)) {
            return false;
        }
    }
    return true;
}

bool PeResourceReader::ReadHeaders(std::uint32_t* resourceAddress, std::uint32_t* resourceSize) {
    const std::uint32_t peOffset = *m_file.Read<std::uint32_t>(0x3C);
    const std::uint64_t fileHeader = std::uint64_t{peOffset} + 4;
    const std::uint64_t optionalHeader = fileHeader + 20;
    const std::optional<WORD> sectionCount = m_file.Read<WORD>(fileHeader + 2);
    const std::optional<WORD> optionalSize = m_file.Read<WORD>(fileHeader + 16);
    if (!sectionCount || !optionalSize) {
        return false;
    }
    const std::optional<ByteView> optional = m_file.Sub(optionalHeader, *optionalSize);
    if (!optional) {
        return false;
    }
    const std::optional<WORD> magic = optional->Read<WORD>(0);
    std::uint64_t countOffset = 0;
    if (magic == kPe32Magic) {
        countOffset = 92;
    } else if (magic == kPe32PlusMagic) {
        countOffset = 108;
    } else {
        return false;
    }
    const std::optional<std::uint32_t> directoryCount = optional->Read<std::uint32_t>(countOffset);
    if (!directoryCount) {
        return false;
    }
    *resourceAddress = 0;
    *resourceSize = 0;
    if (*directoryCount > kResourceDirectoryEntry) {
        const std::uint64_t entry = countOffset + 4 + 8 * kResourceDirectoryEntry;
        const std::optional<std::uint32_t> address = optional->Read<std::uint32_t>(entry);
        const std::optional<std::uint32_t> size = optional->Read<std::uint32_t>(entry + 4);
        if (!address || !size) {
            return false;
        }
        *resourceAddress = *address;
        *resourceSize = *size;
    }
    const std::optional<ByteView> table =
        m_file.Sub(optionalHeader + *optionalSize, *sectionCount * kSectionBytes);
    if (!table) {
        return false;
    }
    m_sections.reserve(*sectionCount);
    for (std::uint64_t offset = 0; offset < table->size(); offset += kSectionBytes) {
        const std::uint32_t virtualSize = *table->Read<std::uint32_t>(offset + 8);
        const std::uint32_t rawSize = *table->Read<std::uint32_t>(offset + 16);
        m_sections.push_back({*table->Read<std::uint32_t>(offset + 12),
                              virtualSize != 0 ? std::min(virtualSize, rawSize) : rawSize,
                              *table->Read<std::uint32_t>(offset + 20)});
    }
    return true;
}

std::optional<ByteView> PeResourceReader::FromAddress(std::uint64_t address) const {
    // An address just past a section's bytes holds only empty resources; a section that holds
    // it inside comes first.
    const Section* atEnd = nullptr;
    for (const Section& section : m_sections) {
        if (address < section.virtualAddress) {
            continue;
        }
        const std::uint64_t within = address - section.virtualAddress;
        if (within < section.extent) {
            return m_file.Sub(std::uint64_t{section.fileOffset} + within, section.extent - within);
        }
        if (within == section.extent && atEnd == nullptr) {
            atEnd = &section;
        }
    }
    if (atEnd == nullptr) {
        return std::nullopt;
    }
    return m_file.Sub(std::uint64_t{atEnd->fileOffset} + atEnd->extent, 0);
}

std::optional<std::vector<TableEntry>> PeResourceReader::ReadTable(std::uint32_t offset) {
    if (!m_tablesRead.insert(offset).second) {
        return std::nullopt;
    }
    const std::optional<WORD> named = m_tree.Read<WORD>(std::uint64_t{offset} + 12);
    const std::optional<WORD> numbered = m_tree.Read<WORD>(std::uint64_t{offset} + 14);
    if (!named || !numbered) {
        return std::nullopt;
    }
    const std::uint64_t count = std::uint64_t{*named} + *numbered;
    const std::optional<ByteView> entries =
        m_tree.Sub(std::uint64_t{offset} + kTableHeaderBytes, count * kTableEntryBytes);
    if (!entries) {
        return std::nullopt;
    }
    std::vector<TableEntry> table;
    table.reserve(count);
    for (std::uint64_t entry = 0; entry < entries->size(); entry += kTableEntryBytes) {
        table.push_back(
            {*entries->Read<std::uint32_t>(entry), *entries->Read<std::uint32_t>(entry + 4)});
    }
    return table;
}

std::optional<ResourceKey> PeResourceReader::ReadKey(std::uint32_t name) const {
    if ((name & kHighBit) == 0) {
        return ResourceKey::Id(static_cast<WORD>(name));
    }
    const std::uint64_t offset = name & ~kHighBit;
    const std::optional<WORD> length = m_tree.Read<WORD>(offset);
    if (!length || !m_tree.Contains(offset + 2, std::uint64_t{*length} * 2)) {
        return std::nullopt;
    }
    std::u16string text(*length, u'\0');
    for (std::uint64_t i = 0; i < *length; ++i) {
        text[i] = static_cast<char16_t>(*m_tree.Read<WORD>(offset + 2 + 2 * i));
    }
    return ResourceKey::Name(text);
}

bool PeResourceReader::ReadNames(const ResourceKey& type, std::uint32_t offset) {
    const std::optional<std::vector<TableEntry>> names = ReadTable(offset);
    if (!names) {
        return false;
    }
    for (const TableEntry& entry : *names) {
        const std::optional<ResourceKey> name = ReadKey(entry.name);
        if (!name || (entry.target & kHighBit) == 0 ||
            !ReadLanguages(type, *name, entry.target & ~kHighBit)) {
            return false;
        }
    }
    return true;
}

bool PeResourceReader::ReadLanguages(const ResourceKey& type, const ResourceKey& name,
                                     std::uint32_t offset) {
    const std::optional<std::vector<TableEntry>> languages = ReadTable(offset);
    if (!languages) {
        return false;
    }
    for (const TableEntry& entry : *languages) {
        // A language is a number, and its entry leads to the resource's data entry.
        if ((entry.name & kHighBit) != 0 || (entry.target & kHighBit) != 0) {
            return false;
        }
        const std::optional<ByteView> dataEntry = m_tree.Sub(entry.target, kDataEntryBytes);
        if (!dataEntry) {
            return false;
        }
        const std::optional<ByteView> data =
            Map(*dataEntry->Read<std::uint32_t>(0), *dataEntry->Read<std::uint32_t>(4));
        if (!data) {
            return false;
        }
        m_index->Add({type, name, static_cast<WORD>(entry.name), *data});
    }
    return true;
}

}  // namespace

bool IsPeImage(const ByteView& file) {
    const std::optional<WORD> dosMagic = file.Read<WORD>(0);
    const std::optional<std::uint32_t> peOffset = file.Read<std::uint32_t>(0x3C);
    return dosMagic == 0x5A4D && peOffset && file.Read<std::uint32_t>(*peOffset) == 0x00004550;
}

bool ReadPeResources(const ByteView& file, ResourceIndex* index) {
    return IsPeImage(file) && PeResourceReader(file, index).Read();
}

}  // namespace host
