// The headers and the section table of a PE32+ DLL.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pe_runner/image/image_parts.h"

namespace pe_runner {

namespace {

// Protections are kept per page of this size, whatever section alignment the image has.
constexpr std::uint32_t kPageBytes = 0x1000;

constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kOptionalMagicPe32Plus = 0x20B;
constexpr std::uint16_t kFileRelocsStripped = 0x0001;
constexpr std::uint16_t kFileDll = 0x2000;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionRead = 0x40000000;
constexpr std::uint32_t kSectionWrite = 0x80000000;

constexpr std::size_t kFileHeaderBytes = 20;
constexpr std::size_t kOptionalHeaderFixedBytes = 112;  // up to NumberOfRvaAndSizes
constexpr std::size_t kSectionHeaderBytes = 40;
constexpr std::uint32_t kMaxSections = 96;
// The highest user-mode address of x64 Windows, plus one.
constexpr std::uint64_t kUserSpaceEnd = 0x00007FFF'FFFF0000;

// Indexed by directory number, so the order must match the directory constants; the names appear
// only in error texts.
constexpr const char* kDirectoryNames[kDirectoryCount] = {
    "export",         "import",       "resource", "exception", "security",    "relocation",
    "debug",          "copyright",    "global",   "TLS",       "load-config", "bound-import",
    "import-address", "delay-import", "runtime",  "reserved"};

// The sum is made in 64 bits so that it cannot wrap before the division. 0x1234 aligned to 0x1000
// gives 0x2233 / 0x1000 = 2 pages, or 0x2000. The alignment must not be zero.
constexpr std::uint32_t AlignUp(std::uint64_t value, std::uint32_t alignment) {
    return static_cast<std::uint32_t>((value + alignment - 1) / alignment * alignment);
}

// Subtracting one flips the lowest set bit and those below it, so the AND is zero only when a
// single bit was set: 0x1000 & 0xFFF is 0, but 0x1800 & 0x17FF is 0x1000. Zero is excluded because
// alignments are used as divisors.
constexpr bool IsPowerOfTwo(std::uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

std::uint8_t AccessOf(std::uint32_t characteristics) {
    std::uint8_t access = kAccessNone;
    if ((characteristics & kSectionRead) != 0) {
        access |= kAccessRead;
    }
    if ((characteristics & kSectionWrite) != 0) {
        access |= kAccessWrite;
    }
    if ((characteristics & kSectionExecute) != 0) {
        access |= kAccessExecute;
    }
    return access;
}

// The name in the section header at offset; a long name ("/123") is read from the string table
// that follows the COFF symbols.
std::string SectionName(const ImageReader& reader, std::uint64_t header) {
    // The caller must have checked that the whole section header lies in the file, since the name
    // is read here without a bounds check.
    const std::span<const std::uint8_t> file = reader.File();
    const ImageLayout& layout = reader.Layout();
    const char* raw = reinterpret_cast<const char*>(file.data() + header);
    // A name that fills all eight bytes has no terminator, hence the bounded length.
    std::string name(raw, strnlen(raw, 8));
    // A lone "/" or a name such as "/4a" is no string table offset and is kept as it stands.
    if (name.size() < 2 || name[0] != '/' ||
        name.find_first_not_of("0123456789", 1) != std::string::npos) {
        return name;
    }
    // Symbol records take 18 bytes each. With the table at 4096, 10 symbols and the name "/4", the
    // text starts at 4096 + 180 + 4 = 4280. At most seven digits can follow the slash, so the
    // conversion cannot overflow.
    const std::uint64_t at =
        std::uint64_t{layout.symbolTable} + 18ull * layout.symbolCount + std::stoul(name.substr(1));
    // A name that cannot be resolved does not refuse the image; the raw "/123" form is kept.
    if (layout.symbolTable == 0 || at >= file.size()) {
        return name;
    }
    std::string text;
    for (std::uint64_t c = at; c < file.size() && file[c] != 0 && text.size() < 256; ++c) {
        text += static_cast<char>(file[c]);
    }
    return text;
}

// Each page takes the protections of the headers or sections that cover it; a page no part of
// the image covers stays inaccessible.
std::vector<ImageRange> RangesOf(const ImageLayout& layout) {
    const std::uint32_t pages = AlignUp(layout.sizeOfImage, kPageBytes) / kPageBytes;
    std::vector<std::uint8_t> access(pages, kAccessNone);
    // Bits are ORed in because sections aligned to less than a page can share one. With alignment
    // 0x800, a read-execute section at 0x1000 and a read-write one at 0x1800 leave page 1 with all
    // three rights. The end is clipped to the image, which keeps the page index inside the vector.
    const auto cover = [&](std::uint64_t start, std::uint64_t bytes, std::uint8_t bits) {
        const std::uint64_t end = std::min<std::uint64_t>(start + bytes, layout.sizeOfImage);
        for (std::uint64_t page = start / kPageBytes; page * kPageBytes < end; ++page) {
            access[page] |= bits;
        }
    };
    cover(0, layout.sizeOfHeaders, kAccessRead);
    for (const ImageSection& section : layout.sections) {
        // The size is rounded up to the section alignment, so the tail of a section's last
        // alignment unit gets its access too: at alignment 0x2000, a section of 0x800 bytes at
        // 0x2000 covers pages 2 and 3.
        cover(section.rva, AlignUp(section.virtualBytes, layout.sectionAlignment),
              AccessOf(section.characteristics));
    }
    std::vector<ImageRange> ranges;
    // Joins neighbouring pages of equal access into one range. Pages R, RX, RX, RW give three
    // ranges, the second of size 0x2000. The ranges follow each other without gaps, and
    // inaccessible pages get ranges as well.
    for (std::uint32_t page = 0; page < pages;) {
        std::uint32_t next = page + 1;
        while (next < pages && access[next] == access[page]) {
            ++next;
        }
        ranges.push_back({page * kPageBytes, (next - page) * kPageBytes, access[page]});
        page = next;
    }
    return ranges;
}

}  // namespace

// Goes through the headers from front to back, checking each offset before the next one is derived
// from it. Fields are stored in the layout along the way, so after a refusal the layout is only
// partly filled.
bool ReadHeaders(const ImageReader& reader, ImageLayout& layout) {
    std::uint16_t magic = 0;
    if (!reader.FileValue(0, magic) || magic != 0x5A4D) {
        return reader.Refuse("the file is no Windows image (no MZ signature)");
    }
    std::uint32_t newHeader = 0;
    // The DOS header holds the file offset of the PE signature at 0x3C.
    if (!reader.FileValue(0x3C, newHeader)) {
        return reader.Refuse("the DOS header passes the end of the file");
    }
    std::uint32_t signature = 0;
    if (!reader.FileValue(newHeader, signature)) {
        return reader.Refuse("the NT headers pass the end of the file");
    }
    if (signature != 0x00004550) {
        return reader.Refuse("the file has no PE signature");
    }
    // Widened to 64 bits so that a header offset near 4 GiB cannot wrap to the start of the file.
    const std::uint64_t fileHeader = std::uint64_t{newHeader} + 4;
    std::uint16_t machine = 0;
    std::uint16_t sectionCount = 0;
    std::uint32_t symbolTable = 0;
    std::uint32_t symbolCount = 0;
    std::uint16_t optionalBytes = 0;
    std::uint16_t characteristics = 0;
    if (!reader.FileValue(fileHeader, machine) || !reader.FileValue(fileHeader + 2, sectionCount) ||
        !reader.FileValue(fileHeader + 8, symbolTable) ||
        !reader.FileValue(fileHeader + 12, symbolCount) ||
        !reader.FileValue(fileHeader + 16, optionalBytes) ||
        !reader.FileValue(fileHeader + 18, characteristics)) {
        return reader.Refuse("the file header passes the end of the file");
    }
    if (machine != kMachineAmd64) {
        char text[64];
        std::snprintf(text, sizeof(text), "the image is not for x64 (machine 0x%x)", machine);
        return reader.Refuse(text);
    }
    if ((characteristics & kFileDll) == 0) {
        return reader.Refuse("the image is not a DLL");
    }
    // SectionName needs the symbol table's place and count later, to find the string table.
    layout.sectionCount = sectionCount;
    layout.symbolTable = symbolTable;
    layout.symbolCount = symbolCount;

    const std::uint64_t optional = fileHeader + kFileHeaderBytes;
    // The fixed 112 bytes are now known to lie in the file. The reads of fixed fields below
    // therefore cannot fail, and their results are ignored.
    if (optionalBytes < kOptionalHeaderFixedBytes ||
        optional + optionalBytes > reader.File().size()) {
        return reader.Refuse("the optional header passes the end of the file");
    }
    std::uint16_t optionalMagic = 0;
    reader.FileValue(optional, optionalMagic);
    if (optionalMagic != kOptionalMagicPe32Plus) {
        // The magic is printed in decimal, so a 32-bit PE32 image (0x10B) shows as 267.
        return reader.Refuse("the image is not PE32+ (optional header magic " +
                             std::to_string(optionalMagic) + ")");
    }
    std::uint32_t sectionAlignment = 0;
    std::uint32_t fileAlignment = 0;
    std::uint32_t directoryCount = 0;
    reader.FileValue(optional + 16, layout.entryPointRva);
    reader.FileValue(optional + 24, layout.preferredBase);
    reader.FileValue(optional + 32, sectionAlignment);
    reader.FileValue(optional + 36, fileAlignment);
    // A major and minor version as major << 8 | minor, each part capped at 255.
    const auto version = [&](std::uint64_t at) {
        // Version 6.1 becomes 0x0601 and 10.0 becomes 0x0A00. Without the cap, a minor version of
        // 256 would spill into the major byte.
        std::uint16_t major = 0;
        std::uint16_t minor = 0;
        reader.FileValue(at, major);
        reader.FileValue(at + 2, minor);
        return static_cast<std::uint16_t>(std::min<unsigned>(major, 0xFF) << 8 |
                                          std::min<unsigned>(minor, 0xFF));
    };
    layout.operatingSystemVersion = version(optional + 40);
    layout.subsystemVersion = version(optional + 48);
    reader.FileValue(optional + 70, layout.dllCharacteristics);
    reader.FileValue(optional + 56, layout.sizeOfImage);
    reader.FileValue(optional + 60, layout.sizeOfHeaders);
    reader.FileValue(optional + 108, directoryCount);
    // ReadSectionTable takes remainders by the section alignment and RangesOf divides by it, so
    // zero must be refused here.
    if (!IsPowerOfTwo(sectionAlignment) || !IsPowerOfTwo(fileAlignment) ||
        fileAlignment > sectionAlignment) {
        return reader.Refuse("the section and file alignments are no valid powers of two");
    }
    layout.sectionAlignment = sectionAlignment;
    // The upper limit also bounds the per-page table in RangesOf to 65536 entries, and keeps sizes
    // rounded up to the section alignment within 32 bits.
    if (layout.sizeOfImage == 0 || layout.sizeOfImage > PeImage::kMaxImageBytes) {
        return reader.Refuse("SizeOfImage " + std::to_string(layout.sizeOfImage) +
                             " is out of range");
    }
    // The base is compared with the end of user space before it is subtracted, so the room left
    // above it cannot wrap.
    if (layout.preferredBase % 0x10000 != 0 || layout.preferredBase == 0 ||
        layout.preferredBase >= kUserSpaceEnd ||
        kUserSpaceEnd - layout.preferredBase < layout.sizeOfImage) {
        return reader.Refuse("the preferred base is no 64 KiB-aligned user-mode address");
    }
    // Later copies of the headers take sizeOfHeaders bytes from the file and put them into the
    // image without checking again, so both limits must hold here.
    if (layout.sizeOfHeaders > layout.sizeOfImage || layout.sizeOfHeaders > reader.File().size() ||
        layout.sizeOfHeaders < optional) {
        return reader.Refuse("SizeOfHeaders passes the end of the file or of the image");
    }
    // Zero passes this test and stands for an image without an entry point.
    if (layout.entryPointRva >= layout.sizeOfImage) {
        return reader.Refuse("the entry point lies outside the image");
    }
    // Directories beyond the known ones are ignored rather than refused. When the image declares
    // fewer, the remaining entries keep their initial values.
    if (directoryCount > kDirectoryCount) {
        directoryCount = kDirectoryCount;
    }
    // Each directory takes 8 bytes, so 16 of them need an optional header of at least 112 + 128 =
    // 240 bytes.
    if (kOptionalHeaderFixedBytes + 8ull * directoryCount > optionalBytes) {
        return reader.Refuse("the data directories pass the end of the optional header");
    }
    for (std::uint32_t i = 0; i < directoryCount; ++i) {
        reader.FileValue(optional + kOptionalHeaderFixedBytes + 8 * i, layout.directories[i].rva);
        reader.FileValue(optional + kOptionalHeaderFixedBytes + 8 * i + 4,
                         layout.directories[i].size);
    }
    // The section table follows the optional header's declared size, which may be larger than the
    // directories read above.
    layout.sectionTable = optional + optionalBytes;
    layout.relocatable = (characteristics & kFileRelocsStripped) == 0;
    return true;
}

// Needs the layout ReadHeaders filled. Sections are appended one by one once they pass the checks,
// and the page ranges are set only when all have passed.
bool ReadSectionTable(const ImageReader& reader, ImageLayout& layout,
                      std::vector<ImageRange>& ranges) {
    if (layout.sectionCount > kMaxSections) {
        return reader.Refuse("the image has more than 96 sections");
    }
    // Checking the whole table at once lets the loop read each header without testing for failure,
    // and lets SectionName take its eight bytes directly.
    const std::uint64_t end = layout.sectionTable + kSectionHeaderBytes * layout.sectionCount;
    if (end > reader.File().size()) {
        return reader.Refuse("the section table passes the end of the file");
    }
    if (end > layout.sizeOfHeaders) {
        return reader.Refuse("the section table passes the end of the headers");
    }
    // Starting at the end of the headers keeps the first section clear of them. Sections must then
    // come in ascending order without overlap.
    std::uint64_t previousEnd = layout.sizeOfHeaders;
    for (std::uint32_t i = 0; i < layout.sectionCount; ++i) {
        const std::uint64_t header = layout.sectionTable + kSectionHeaderBytes * i;
        ImageSection section;
        section.name = SectionName(reader, header);
        const std::string name = "section " + std::to_string(i + 1) + " (" + section.name + ")";
        std::uint32_t virtualSize = 0;
        std::uint32_t rva = 0;
        std::uint32_t rawSize = 0;
        std::uint32_t rawOffset = 0;
        std::uint32_t characteristics = 0;
        reader.FileValue(header + 8, virtualSize);
        reader.FileValue(header + 12, rva);
        reader.FileValue(header + 16, rawSize);
        reader.FileValue(header + 20, rawOffset);
        reader.FileValue(header + 36, characteristics);
        section.rva = rva;
        // A zero virtual size falls back to the raw size, so the section still takes up room in
        // the image.
        section.virtualBytes = virtualSize != 0 ? virtualSize : rawSize;
        // The offset of a section without raw data is not checked below, so it is set to zero;
        // MapInto still forms a pointer from it for an empty copy.
        section.fileOffset = rawSize != 0 ? rawOffset : 0;
        // Raw data is often padded to the file alignment, and the padding past the virtual size is
        // not mapped. Virtual 0x1234 with raw 0x1400 keeps 0x1234 file bytes; virtual 0x3000 with
        // raw 0x200 keeps 0x200, and the rest reads as zero.
        section.fileBytes = std::min(rawSize, section.virtualBytes);
        section.characteristics = characteristics;
        if (rva % layout.sectionAlignment != 0 || rva < previousEnd) {
            return reader.Refuse(name + " overlaps the headers or the section before it");
        }
        if (std::uint64_t{rva} + section.virtualBytes > layout.sizeOfImage) {
            return reader.Refuse(name + " passes the end of the image");
        }
        if (rawSize != 0 && std::uint64_t{rawOffset} + rawSize > reader.File().size()) {
            return reader.Refuse(name + " passes the end of the file");
        }
        // The end is not rounded up, as the alignment test covers the remainder. At alignment
        // 0x1000, a section at 0x1000 with 0x1800 bytes ends at 0x2800, so the next may start at
        // 0x3000 but not at 0x2000.
        previousEnd = std::uint64_t{rva} + section.virtualBytes;
        layout.sections.push_back(std::move(section));
    }
    ranges = RangesOf(layout);
    return true;
}

// Tests only that each directory fits in the image. One may still lie in a gap between sections,
// which the directory readers find when ImageBytes fails.
bool CheckDirectories(const ImageReader& reader, const ImageLayout& layout) {
    for (std::uint32_t i = 0; i < kDirectoryCount; ++i) {
        const DataDirectory& directory = layout.directories[i];
        // The security directory holds a file offset, and is not mapped.
        if (i == kSecurityDirectory || !directory.Present()) {
            continue;
        }
        if (std::uint64_t{directory.rva} + directory.size > layout.sizeOfImage) {
            return reader.Refuse(std::string("the ") + kDirectoryNames[i] +
                                 " directory passes the end of the image");
        }
    }
    return true;
}

}  // namespace pe_runner
