/*
 * Turns the bytes of an x64 DLL file into a PeImage, with its sections, page protections and
 * decoded directories, and lays that image out in memory at a chosen base. Parse and SymbolsOf
 * move the file into a new PeImage, and a Parser fills that object in place until a check fails.
 * The order matters: the headers give sizes and directories, the section table then makes RVAs
 * readable, and the directory readers need both. MapInto copies and relocates without testing
 * single offsets, because the parser has bounded them.
 */
#include "pe_runner/pe_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace pe_runner {

namespace {

// The unit of the protection ranges. The section alignment is read from the file and can differ
// from it.
constexpr std::uint32_t kPageBytes = 0x1000;

constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kOptionalMagicPe32Plus = 0x20B;
constexpr std::uint16_t kFileRelocsStripped = 0x0001;
constexpr std::uint16_t kFileDll = 0x2000;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionRead = 0x40000000;
constexpr std::uint32_t kSectionWrite = 0x80000000;

constexpr std::size_t kFileHeaderBytes = 20;
// The directory count at offset 108 takes the last four of these bytes, so data directory i starts
// at 112 + 8 * i.
constexpr std::size_t kOptionalHeaderFixedBytes = 112;  // up to NumberOfRvaAndSizes
constexpr std::size_t kSectionHeaderBytes = 40;
// The limits from here on bound the memory and the loops that counts in the file can cause. A file
// past most of them is refused; too many COFF symbols merely leave the symbols out.
constexpr std::uint32_t kMaxSections = 96;
constexpr std::uint32_t kMaxImports = 65536;
constexpr std::uint32_t kMaxExports = 65536;
constexpr std::uint32_t kMaxResources = 65536;
constexpr std::uint64_t kMaxResourceEntries = 1u << 20;
constexpr std::uint32_t kMaxTlsCallbacks = 1024;
constexpr std::uint32_t kMaxTlsBytes = 16u << 20;
constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::uint32_t kMaxSymbols = 1u << 20;
// The highest user-mode address of x64 Windows, plus one.
constexpr std::uint64_t kUserSpaceEnd = 0x00007FFF'FFFF0000;

// Positions in the data directory array of the optional header, used as indexes into
// m_directories.
enum Directory : std::uint32_t {
    kExportDirectory = 0,
    kImportDirectory = 1,
    kResourceDirectory = 2,
    kExceptionDirectory = 3,
    kRelocationDirectory = 5,
    kTlsDirectory = 9,
    kDirectoryCount = 16,
};

// Indexed by directory number, so the order has to follow the enum above: entry 9 is "TLS" because
// kTlsDirectory is 9. The names appear in the message of Directories.
constexpr const char* kDirectoryNames[kDirectoryCount] = {
    "export",         "import",       "resource", "exception", "security",    "relocation",
    "debug",          "copyright",    "global",   "TLS",       "load-config", "bound-import",
    "import-address", "delay-import", "runtime",  "reserved"};

enum RelocationType : std::uint8_t {
    kRelocationAbsolute = 0,
    kRelocationHighLow = 3,
    kRelocationDir64 = 10,
};

// Rounds up to a multiple: 0x1234 with alignment 0x1000 gives 0x2000, and 0x2000 stays 0x2000. The
// alignment must not be zero, and the result must fit in 32 bits, although the sum is formed in
// 64.
constexpr std::uint32_t AlignUp(std::uint64_t value, std::uint32_t alignment) {
    return static_cast<std::uint32_t>((value + alignment - 1) / alignment * alignment);
}

// The mask clears the lowest set bit, so just a single-bit value becomes zero: 0x200 & 0x1FF is 0,
// but 0x300 & 0x2FF is 0x200. Zero would pass that test and later serve as a divisor, so it is
// ruled out first.
constexpr bool IsPowerOfTwo(std::uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Translates the three protection bits of a section header and ignores the rest. A section with
// none of them gets kAccessNone.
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

// Presence goes by the RVA alone, so a present directory may still have size zero. Entries the
// file does not supply keep their zeros and count as absent.
struct DataDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
    bool Present() const { return rva != 0; }
};

}  // namespace

// Reads the file and the image it describes; every read is bounds-checked. A failed check sets
// the error and makes every later step give up.
class PeImage::Parser {
public:
    // The parser keeps references to the image and the error and a view of the name, so these must
    // outlive it. The image's m_file has to be filled before a run, because reads go through it.
    Parser(PeImage& image, std::string_view fileName, std::string& error)
        : m_image(image), m_fileName(fileName), m_error(error) {}

    bool Run() {
        // The short circuit keeps the order: later steps use what earlier ones stored. Directories
        // comes before the readers so that they may rely on their directory ending inside the
        // image.
        if (!Headers() || !SectionTable() || !Directories() || !Relocations() || !Imports() ||
            !Exports() || !Tls() || !Resources() || !ExceptionTable()) {
            return false;
        }
        // These two give no result to test. Damaged symbols or a damaged debug link leave their
        // part empty and do not fail the load.
        Symbols();
        FindDebugLink();
        return true;
    }

    // Only what naming code needs: the headers, the section table and the symbols.
    bool RunForSymbols() {
        // Symbols takes the table's position and count from Headers and the section RVAs from
        // SectionTable. The checks of both still apply, so a file that is not an x64 DLL gives no
        // symbols either.
        if (!Headers() || !SectionTable()) {
            return false;
        }
        Symbols();
        return true;
    }

private:
    // Returns false so that a failed check can be written as one return statement. The message
    // reads like "NAME: the file has no PE signature".
    bool Refuse(const std::string& what) {
        m_error = std::string(m_fileName) + ": " + what;
        return false;
    }

    // A view of the bytes the image owns; it stays usable while m_file is not changed.
    std::span<const std::uint8_t> File() const { return m_image.m_file; }

    // Little-endian integers from the file at offset; false when they pass its end.
    template <typename T>
    bool FileValue(std::uint64_t offset, T& value) const {
        // Comparing the bytes left, instead of offset plus size, keeps a huge offset from wrapping
        // past the check.
        if (offset > File().size() || File().size() - offset < sizeof(T)) {
            return false;
        }
        // The offset need not be aligned for T, so the bytes are copied and not read through a
        // cast pointer.
        std::memcpy(&value, File().data() + offset, sizeof(T));
        return true;
    }

    // Copies bytes of the image at rva as the loader maps it: from the headers or from one
    // section (zero past its file data). False when any byte lies outside those.
    bool ImageBytes(std::uint64_t rva, void* out, std::size_t bytes) const {
        auto* target = static_cast<std::uint8_t*>(out);
        // One turn copies up to the end of the headers or of one section, so a read may run on
        // into a section that follows directly. At least one byte is taken per turn, which ends
        // the loop. A read of zero bytes succeeds at any rva.
        while (bytes > 0) {
            std::size_t taken = 0;
            if (rva < m_image.m_sizeOfHeaders) {
                taken = std::min<std::uint64_t>(bytes, m_image.m_sizeOfHeaders - rva);
                std::memcpy(target, File().data() + rva, taken);
            } else {
                const Section* section = SectionAt(rva);
                if (section == nullptr) {
                    return false;
                }
                const std::uint64_t into = rva - section->rva;
                // For a section at 0x1000 with 0x300 virtual and 0x200 file bytes, a 16-byte read
                // at 0x11F8 has into 0x1F8: eight bytes come from the file and eight are zero.
                taken = std::min<std::uint64_t>(bytes, section->virtualBytes - into);
                const std::uint64_t fromFile =
                    into < section->fileBytes
                        ? std::min<std::uint64_t>(taken, section->fileBytes - into)
                        : 0;
                if (fromFile != 0) {
                    std::memcpy(target, File().data() + section->fileOffset + into, fromFile);
                }
                std::memset(target + fromFile, 0, taken - fromFile);
            }
            target += taken;
            rva += taken;
            bytes -= taken;
        }
        return true;
    }

    template <typename T>
    bool ImageValue(std::uint64_t rva, T& value) const {
        return ImageBytes(rva, &value, sizeof(T));
    }

    // SectionTable lets no sections overlap, so at most one can match. The test goes by
    // virtualBytes: the padding up to the next aligned address belongs to no section, and a
    // section of zero bytes matches nothing.
    const Section* SectionAt(std::uint64_t rva) const {
        for (const Section& section : m_image.m_sections) {
            if (rva >= section.rva && rva - section.rva < section.virtualBytes) {
                return &section;
            }
        }
        return nullptr;
    }

    // A NUL-terminated string of the image at rva, at most kMaxNameBytes long.
    bool ImageString(std::uint64_t rva, std::string& text) const {
        // Reads byte by byte, so a string may end close to the end of a section without the read
        // passing it. The NUL must come within 4096 bytes, which allows 4095 characters. After a
        // failure text may hold the part read so far.
        text.clear();
        for (std::size_t i = 0; i < kMaxNameBytes; ++i) {
            char unit = 0;
            if (!ImageValue(rva + i, unit)) {
                return false;
            }
            if (unit == 0) {
                return true;
            }
            text += unit;
        }
        return false;
    }

    // An address of the image (relative to the preferred base) as an RVA below SizeOfImage.
    bool RvaOfAddress(std::uint64_t address, std::uint32_t& rva) const {
        // The lower bound is tested first so that the subtraction cannot wrap. With the preferred
        // base 0x180000000, the address 0x180003010 becomes RVA 0x3010, while the address just
        // past the image is refused.
        if (address < m_image.m_preferredBase ||
            address - m_image.m_preferredBase >= m_image.m_sizeOfImage) {
            return false;
        }
        rva = static_cast<std::uint32_t>(address - m_image.m_preferredBase);
        return true;
    }

    // Follows the chain from the DOS header to the NT headers and the optional header, and stores
    // the sizes that bound later reads. It works with FileValue alone, because ImageBytes needs
    // the header size and the sections first.
    bool Headers() {
        std::uint16_t magic = 0;
        if (!FileValue(0, magic) || magic != 0x5A4D) {
            return Refuse("the file is no Windows image (no MZ signature)");
        }
        // The field at 0x3C holds the file offset of the PE signature, which may lie anywhere in
        // the file.
        std::uint32_t newHeader = 0;
        if (!FileValue(0x3C, newHeader)) {
            return Refuse("the DOS header passes the end of the file");
        }
        std::uint32_t signature = 0;
        if (!FileValue(newHeader, signature)) {
            return Refuse("the NT headers pass the end of the file");
        }
        if (signature != 0x00004550) {
            return Refuse("the file has no PE signature");
        }
        // Widened to 64 bits before adding, so an offset near 4 GiB cannot wrap back to the start
        // of the file.
        const std::uint64_t fileHeader = std::uint64_t{newHeader} + 4;
        std::uint16_t machine = 0;
        std::uint16_t sectionCount = 0;
        std::uint32_t symbolTable = 0;
        std::uint32_t symbolCount = 0;
        std::uint16_t optionalBytes = 0;
        std::uint16_t characteristics = 0;
        if (!FileValue(fileHeader, machine) || !FileValue(fileHeader + 2, sectionCount) ||
            !FileValue(fileHeader + 8, symbolTable) || !FileValue(fileHeader + 12, symbolCount) ||
            !FileValue(fileHeader + 16, optionalBytes) ||
            !FileValue(fileHeader + 18, characteristics)) {
            return Refuse("the file header passes the end of the file");
        }
        if (machine != kMachineAmd64) {
            char text[64];
            std::snprintf(text, sizeof(text), "the image is not for x64 (machine 0x%x)", machine);
            return Refuse(text);
        }
        if ((characteristics & kFileDll) == 0) {
            return Refuse("the image is not a DLL");
        }
        // Kept for SectionTable, SectionName and Symbols. The symbol fields are not checked yet;
        // their users do that.
        m_sectionCount = sectionCount;
        m_symbolTable = symbolTable;
        m_symbolCount = symbolCount;

        const std::uint64_t optional = fileHeader + kFileHeaderBytes;
        // From here on the first 112 bytes of the optional header are known to be in the file.
        // That is why the FileValue calls below ignore their results.
        if (optionalBytes < kOptionalHeaderFixedBytes || optional + optionalBytes > File().size()) {
            return Refuse("the optional header passes the end of the file");
        }
        std::uint16_t optionalMagic = 0;
        FileValue(optional, optionalMagic);
        if (optionalMagic != kOptionalMagicPe32Plus) {
            return Refuse("the image is not PE32+ (optional header magic " +
                          std::to_string(optionalMagic) + ")");
        }
        std::uint32_t sectionAlignment = 0;
        std::uint32_t fileAlignment = 0;
        std::uint32_t directoryCount = 0;
        // Offsets from the start of the PE32+ optional header, where the preferred base is eight
        // bytes wide.
        FileValue(optional + 16, m_image.m_entryPointRva);
        FileValue(optional + 24, m_image.m_preferredBase);
        FileValue(optional + 32, sectionAlignment);
        FileValue(optional + 36, fileAlignment);
        FileValue(optional + 56, m_image.m_sizeOfImage);
        FileValue(optional + 60, m_image.m_sizeOfHeaders);
        FileValue(optional + 108, directoryCount);
        // The section alignment is later used as a divisor, in SectionTable and in AlignUp, so
        // zero must not get through.
        if (!IsPowerOfTwo(sectionAlignment) || !IsPowerOfTwo(fileAlignment) ||
            fileAlignment > sectionAlignment) {
            return Refuse("the section and file alignments are no valid powers of two");
        }
        m_sectionAlignment = sectionAlignment;
        if (m_image.m_sizeOfImage == 0 || m_image.m_sizeOfImage > kMaxImageBytes) {
            return Refuse("SizeOfImage " + std::to_string(m_image.m_sizeOfImage) +
                          " is out of range");
        }
        // The base is compared with the end of user space before the subtraction, which therefore
        // cannot wrap. The last test then makes the whole image fit below that end.
        if (m_image.m_preferredBase % 0x10000 != 0 || m_image.m_preferredBase == 0 ||
            m_image.m_preferredBase >= kUserSpaceEnd ||
            kUserSpaceEnd - m_image.m_preferredBase < m_image.m_sizeOfImage) {
            return Refuse("the preferred base is no 64 KiB-aligned user-mode address");
        }
        // ImageBytes and MapInto copy this many bytes straight from the start of the file, so the
        // size must fit both the file and the image.
        if (m_image.m_sizeOfHeaders > m_image.m_sizeOfImage ||
            m_image.m_sizeOfHeaders > File().size() || m_image.m_sizeOfHeaders < optional) {
            return Refuse("SizeOfHeaders passes the end of the file or of the image");
        }
        if (m_image.m_entryPointRva >= m_image.m_sizeOfImage) {
            return Refuse("the entry point lies outside the image");
        }
        // A larger count is cut to the 16 slots of m_directories. With a smaller one the remaining
        // slots stay zero and count as absent.
        if (directoryCount > kDirectoryCount) {
            directoryCount = kDirectoryCount;
        }
        // With 16 directories the header must have at least 112 + 128 = 240 bytes.
        if (kOptionalHeaderFixedBytes + 8ull * directoryCount > optionalBytes) {
            return Refuse("the data directories pass the end of the optional header");
        }
        for (std::uint32_t i = 0; i < directoryCount; ++i) {
            FileValue(optional + kOptionalHeaderFixedBytes + 8 * i, m_directories[i].rva);
            FileValue(optional + kOptionalHeaderFixedBytes + 8 * i + 4, m_directories[i].size);
        }
        // The section headers start after the size the file header states, which may exceed the
        // part read here.
        m_sectionTable = optional + optionalBytes;
        // A first answer from the file header. Relocations clears it when there is no relocation
        // data to apply.
        m_image.m_relocatable = (characteristics & kFileRelocsStripped) == 0;
        return true;
    }

    bool SectionTable() {
        if (m_sectionCount > kMaxSections) {
            return Refuse("the image has more than 96 sections");
        }
        // One check for the whole table lets the loop read its fields, and SectionName the raw
        // name, without testing the file size again.
        const std::uint64_t end = m_sectionTable + kSectionHeaderBytes * m_sectionCount;
        if (end > File().size()) {
            return Refuse("the section table passes the end of the file");
        }
        if (end > m_image.m_sizeOfHeaders) {
            return Refuse("the section table passes the end of the headers");
        }
        // Sections must come in ascending order and start at or after the end of the headers.
        // previousEnd carries that rule from one section to the next.
        std::uint64_t previousEnd = m_image.m_sizeOfHeaders;
        for (std::uint32_t i = 0; i < m_sectionCount; ++i) {
            const std::uint64_t header = m_sectionTable + kSectionHeaderBytes * i;
            // Names sit in a list parallel to m_sections, and FindDebugLink uses one index for
            // both. A refused section leaves them unequal, but then the parse ends.
            m_sectionNames.push_back(SectionName(header));
            const std::string name =
                "section " + std::to_string(i + 1) + " (" + m_sectionNames.back() + ")";
            std::uint32_t virtualSize = 0;
            std::uint32_t rva = 0;
            std::uint32_t rawSize = 0;
            std::uint32_t rawOffset = 0;
            std::uint32_t characteristics = 0;
            FileValue(header + 8, virtualSize);
            FileValue(header + 12, rva);
            FileValue(header + 16, rawSize);
            FileValue(header + 20, rawOffset);
            FileValue(header + 36, characteristics);
            Section section;
            section.rva = rva;
            // A virtual size of zero means the raw size is used for the section in memory.
            section.virtualBytes = virtualSize != 0 ? virtualSize : rawSize;
            // With no raw data the offset field was not checked against the file, so it is
            // replaced by 0 and pointer sums in MapInto stay inside the file.
            section.fileOffset = rawSize != 0 ? rawOffset : 0;
            // Raw data is padded to the file alignment and may be longer than the section: raw
            // 0x400 with virtual 0x3A0 gives 0x3A0 bytes to copy. Without the cut, padding could
            // run past the section in memory.
            section.fileBytes = std::min(rawSize, section.virtualBytes);
            section.characteristics = characteristics;
            if (rva % m_sectionAlignment != 0 || rva < previousEnd) {
                return Refuse(name + " overlaps the headers or the section before it");
            }
            if (std::uint64_t{rva} + section.virtualBytes > m_image.m_sizeOfImage) {
                return Refuse(name + " passes the end of the image");
            }
            // Tests the full raw size, not the cut fileBytes, so any later read of the section's
            // file data is covered.
            if (rawSize != 0 && std::uint64_t{rawOffset} + rawSize > File().size()) {
                return Refuse(name + " passes the end of the file");
            }
            previousEnd = std::uint64_t{rva} + section.virtualBytes;
            m_image.m_sections.push_back(section);
        }
        // Needs the complete section list, since neighbouring sections may share a page.
        BuildRanges();
        return true;
    }

    // The name in the section header at offset; a long name ("/123") is read from the string
    // table that follows the COFF symbols.
    std::string SectionName(std::uint64_t header) const {
        // The field has eight bytes and no NUL when the name fills it, so the length has to be
        // bounded. The caller has checked that the header lies in the file.
        const char* raw = reinterpret_cast<const char*>(File().data() + header);
        std::string name(raw, strnlen(raw, 8));
        // Just a slash followed by digits is a reference; a name such as "/x" is taken literally.
        // At most seven digits fit the field, so the conversion below cannot overflow.
        if (name.size() < 2 || name[0] != '/' ||
            name.find_first_not_of("0123456789", 1) != std::string::npos) {
            return name;
        }
        // Symbols take 18 bytes each and the string table follows them: with the symbols at 0x5000
        // and a count of 10, "/4" is read at 0x5000 + 180 + 4 = 0x50B8.
        const std::uint64_t at =
            std::uint64_t{m_symbolTable} + 18ull * m_symbolCount + std::stoul(name.substr(1));
        // A reference that cannot be followed is no error; the section keeps its short form such
        // as "/123".
        if (m_symbolTable == 0 || at >= File().size()) {
            return name;
        }
        std::string text;
        for (std::uint64_t c = at; c < File().size() && File()[c] != 0 && text.size() < 256; ++c) {
            text += static_cast<char>(File()[c]);
        }
        return text;
    }

    // The ".gnu_debuglink" section, when there is one: the debug file's name, a NUL, padding to
    // a multiple of four bytes and the file's CRC-32.
    void FindDebugLink() {
        for (std::size_t i = 0; i < m_image.m_sections.size(); ++i) {
            const Section& section = m_image.m_sections[i];
            if (m_sectionNames[i] != ".gnu_debuglink" || section.fileBytes == 0) {
                continue;
            }
            const char* data = reinterpret_cast<const char*>(File().data() + section.fileOffset);
            // The name may lack its NUL, so the search stops at the end of the section's file
            // data.
            const std::size_t length = strnlen(data, section.fileBytes);
            // Rounds the name and its NUL up to four bytes: a name of 9 characters takes 10 bytes,
            // and the CRC lies at 12.
            const std::uint64_t crcAt = (length + 1 + 3) / 4 * 4;
            // An empty name or a missing CRC leaves the link unset. The first such section with
            // file data decides, and later ones are not tried.
            if (length == 0 || crcAt + 4 > section.fileBytes) {
                return;
            }
            ImageDebugLink link;
            link.fileName.assign(data, length);
            std::memcpy(&link.crc, data + crcAt, 4);
            m_image.m_debugLink = std::move(link);
            return;
        }
    }

    // Each page takes the protections of the headers or sections that cover it; a page no part
    // of the image covers stays inaccessible.
    void BuildRanges() {
        // A last page that the image fills partly still counts as a page.
        const std::uint32_t pages = AlignUp(m_image.m_sizeOfImage, kPageBytes) / kPageBytes;
        std::vector<std::uint8_t> access(pages, kAccessNone);
        const auto cover = [&](std::uint64_t start, std::uint64_t bytes, std::uint8_t bits) {
            // Cutting at SizeOfImage keeps the page index inside access, even when the aligned
            // size of the last section goes beyond the image.
            const std::uint64_t end = std::min<std::uint64_t>(start + bytes, m_image.m_sizeOfImage);
            for (std::uint64_t page = start / kPageBytes; page * kPageBytes < end; ++page) {
                // Bits are added, not replaced. With a section alignment below 0x1000, a readable
                // and a writable section can meet in one page, which then gets both rights.
                access[page] |= bits;
            }
        };
        cover(0, m_image.m_sizeOfHeaders, kAccessRead);
        for (const Section& section : m_image.m_sections) {
            // The rights reach to the aligned end of the section, while SectionAt stops at
            // virtualBytes. Padding is therefore accessible in memory, although ImageBytes refuses
            // it.
            cover(section.rva, AlignUp(section.virtualBytes, m_sectionAlignment),
                  AccessOf(section.characteristics));
        }
        for (std::uint32_t page = 0; page < pages;) {
            // Joins neighbouring pages of equal access: read, read, execute becomes one range of
            // 0x2000 bytes and one of 0x1000. The ranges are in order and leave no holes, because
            // inaccessible pages get ranges too.
            std::uint32_t next = page + 1;
            while (next < pages && access[next] == access[page]) {
                ++next;
            }
            m_image.m_ranges.push_back(
                {page * kPageBytes, (next - page) * kPageBytes, access[page]});
            page = next;
        }
    }

    bool Directories() {
        for (std::uint32_t i = 0; i < kDirectoryCount; ++i) {
            const DataDirectory& directory = m_directories[i];
            // The security directory holds a file offset, and is not mapped.
            if (i == 4 || !directory.Present()) {
                continue;
            }
            // The sum is formed in 64 bits and cannot wrap. This bounds a directory by the image,
            // not by its sections, so the readers can still meet a gap.
            if (std::uint64_t{directory.rva} + directory.size > m_image.m_sizeOfImage) {
                return Refuse(std::string("the ") + kDirectoryNames[i] +
                              " directory passes the end of the image");
            }
        }
        return true;
    }

    bool Relocations() {
        const DataDirectory& directory = m_directories[kRelocationDirectory];
        // With nothing to apply, the image can be mapped only at its preferred base. That is no
        // error, and MapInto enforces it.
        if (!directory.Present() || directory.size == 0) {
            m_image.m_relocatable = false;
            return true;
        }
        std::uint64_t offset = 0;
        while (offset < directory.size) {
            std::uint32_t pageRva = 0;
            std::uint32_t blockBytes = 0;
            // Blocks follow each other and state their own size, header included. The minimum of 8
            // keeps the loop moving, and the other limits keep the block inside the directory.
            if (directory.size - offset < 8 || !ImageValue(directory.rva + offset, pageRva) ||
                !ImageValue(directory.rva + offset + 4, blockBytes) || blockBytes < 8 ||
                blockBytes % 2 != 0 || blockBytes > directory.size - offset) {
                return Refuse("a relocation block passes the end of the relocation directory");
            }
            for (std::uint64_t entry = 8; entry < blockBytes; entry += 2) {
                std::uint16_t value = 0;
                if (!ImageValue(directory.rva + offset + entry, value)) {
                    return Refuse("a relocation block lies outside the sections");
                }
                // The high four bits are the type and the low twelve the place in the page: 0x3010
                // with pageRva 0x4000 is type 3 at 0x4010.
                const auto type = static_cast<std::uint8_t>(value >> 12);
                const std::uint64_t target = std::uint64_t{pageRva} + (value & 0xFFF);
                const std::uint64_t width = type == kRelocationDir64 ? 8 : 4;
                // Absolute entries are padding, so no bounds are applied to them and they are not
                // stored.
                if (type == kRelocationAbsolute) {
                    continue;
                }
                if (type != kRelocationDir64 && type != kRelocationHighLow) {
                    return Refuse("relocation type " + std::to_string(type) + " is not supported");
                }
                // MapInto writes the full width at the target with no check of its own, so all 4
                // or 8 bytes must lie in the image.
                if (target + width > m_image.m_sizeOfImage) {
                    return Refuse("a relocation passes the end of the image");
                }
                m_image.m_relocations.push_back({static_cast<std::uint32_t>(target), type});
            }
            offset += blockBytes;
        }
        return true;
    }

    bool Imports() {
        const DataDirectory& directory = m_directories[kImportDirectory];
        if (!directory.Present()) {
            return true;
        }
        // The list of 20-byte descriptors ends at one without name and slots. The directory's size
        // is not used here, so a list without that end is refused once it leaves the sections.
        for (std::uint64_t descriptor = directory.rva;; descriptor += 20) {
            std::uint32_t fields[5] = {};
            if (!ImageBytes(descriptor, fields, sizeof(fields))) {
                return Refuse("the import descriptors pass the end of the sections");
            }
            // Without a separate lookup table the address table itself still holds the lookup
            // values in the file, so it is read in its place.
            const std::uint32_t lookupRva = fields[0] != 0 ? fields[0] : fields[4];
            const std::uint32_t nameRva = fields[3];
            const std::uint32_t slotsRva = fields[4];
            // Tested before the name is read, since the closing descriptor has no name.
            if (nameRva == 0 && slotsRva == 0) {
                return true;
            }
            std::string dll;
            if (!ImageString(nameRva, dll) || dll.empty()) {
                return Refuse("an import descriptor's DLL name lies outside the sections");
            }
            for (std::uint64_t index = 0;; ++index) {
                std::uint64_t thunk = 0;
                // The table has no count; a zero entry closes it. The loop is also bounded by the
                // end of the sections and by kMaxImports.
                if (!ImageValue(lookupRva + 8 * index, thunk)) {
                    return Refuse("the import lookup table of " + dll +
                                  " passes the end of the sections");
                }
                if (thunk == 0) {
                    break;
                }
                if (m_image.m_imports.size() == kMaxImports) {
                    return Refuse("the image has too many imports");
                }
                ImageImport import;
                import.dll = dll;
                // Slot and lookup entry share the index: the entry at index 3 belongs to the slot
                // at slotsRva + 24. The slot is held against the image size but not read.
                const std::uint64_t slot = std::uint64_t{slotsRva} + 8 * index;
                if (slot + 8 > m_image.m_sizeOfImage) {
                    return Refuse("the import address table of " + dll +
                                  " passes the end of the image");
                }
                import.slotRva = static_cast<std::uint32_t>(slot);
                // The top bit selects import by number, with the ordinal in the low 16 bits:
                // 0x8000000000000007 is ordinal 7.
                if ((thunk >> 63) != 0) {
                    import.byOrdinal = true;
                    import.ordinal = static_cast<std::uint16_t>(thunk);
                } else {
                    // With bit 63 clear, the shift finds any bit from 31 to 62, so the thunk is a
                    // plain 31-bit RVA. A two-byte hint stands there, stored in ordinal, and the
                    // name follows it.
                    if ((thunk >> 31) != 0 ||
                        !ImageValue(static_cast<std::uint32_t>(thunk), import.ordinal) ||
                        !ImageString(thunk + 2, import.function)) {
                        return Refuse("an import name of " + dll + " lies outside the sections");
                    }
                }
                m_image.m_imports.push_back(std::move(import));
            }
        }
    }

    bool Exports() {
        const DataDirectory& directory = m_directories[kExportDirectory];
        if (!directory.Present()) {
            return true;
        }
        std::uint32_t fields[10] = {};
        // The directory is read as ten 32-bit fields; the last five are the two counts and the
        // three table RVAs.
        if (!ImageBytes(std::uint64_t{directory.rva} + 0, fields, sizeof(fields))) {
            return Refuse("the export directory lies outside the sections");
        }
        const std::uint32_t functionCount = fields[5];
        const std::uint32_t nameCount = fields[6];
        const std::uint32_t functionsRva = fields[7];
        const std::uint32_t namesRva = fields[8];
        const std::uint32_t ordinalsRva = fields[9];
        if (functionCount > kMaxExports || nameCount > functionCount) {
            return Refuse("the export directory's counts are out of range");
        }
        // Walks the names, so functions exported by ordinal alone are not recorded.
        for (std::uint32_t i = 0; i < nameCount; ++i) {
            std::uint32_t nameRva = 0;
            std::uint16_t index = 0;
            std::uint32_t functionRva = 0;
            ImageExport entry;
            if (!ImageValue(std::uint64_t{namesRva} + 4ull * i, nameRva) ||
                !ImageValue(std::uint64_t{ordinalsRva} + 2ull * i, index) ||
                !ImageString(nameRva, entry.name)) {
                return Refuse("an export name lies outside the sections");
            }
            // The second table maps a name to a slot of the function table: if entry 2 holds 5,
            // name 2 has its RVA at functionsRva + 20. That value is the slot itself, without the
            // ordinal base, so it is compared with the function count.
            if (index >= functionCount ||
                !ImageValue(std::uint64_t{functionsRva} + 4ull * index, functionRva) ||
                functionRva >= m_image.m_sizeOfImage) {
                return Refuse("export " + entry.name + " lies outside the image");
            }
            entry.rva = functionRva;
            // An RVA inside the export directory points to the text of a forwarder and not to
            // code. SymbolTable leaves such entries out.
            entry.forwarded = functionRva >= directory.rva &&
                              functionRva - directory.rva < std::uint64_t{directory.size};
            m_image.m_exports.push_back(std::move(entry));
        }
        return true;
    }

    bool Tls() {
        const DataDirectory& directory = m_directories[kTlsDirectory];
        if (!directory.Present()) {
            return true;
        }
        // Apart from zeroFill these are full addresses, so each one in use has to pass
        // RvaOfAddress. Together the reads cover the first 36 bytes of the directory.
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::uint64_t index = 0;
        std::uint64_t callbacks = 0;
        std::uint32_t zeroFill = 0;
        if (!ImageValue(directory.rva, start) || !ImageValue(directory.rva + 8ull, end) ||
            !ImageValue(directory.rva + 16ull, index) ||
            !ImageValue(directory.rva + 24ull, callbacks) ||
            !ImageValue(directory.rva + 32ull, zeroFill)) {
            return Refuse("the TLS directory lies outside the sections");
        }
        ImageTls tls;
        std::uint32_t lastRva = 0;
        // Two zeros mean that there is no template. Testing end < start first keeps the size from
        // wrapping, and end - 1 is used because a template may finish exactly at the end of the
        // image.
        if ((start != 0 || end != 0) &&
            (end < start || end - start > kMaxTlsBytes || !RvaOfAddress(start, tls.templateRva) ||
             (end > start && !RvaOfAddress(end - 1, lastRva)))) {
            return Refuse("the TLS template lies outside the image");
        }
        tls.templateBytes = static_cast<std::uint32_t>(end - start);
        if (zeroFill > kMaxTlsBytes) {
            return Refuse("the TLS zero fill is out of range");
        }
        tls.zeroFillBytes = zeroFill;
        std::uint32_t indexEnd = 0;
        // The cell has four bytes, and the test of index + 3 covers the last of them.
        if (!RvaOfAddress(index, tls.indexRva) || !RvaOfAddress(index + 3, indexEnd)) {
            return Refuse("the TLS index lies outside the image");
        }
        // RvaOfAddress knows just the image size, so a template in a gap would get past it. This
        // trial read catches that; its bytes are dropped. An empty template reads nothing and
        // passes.
        std::vector<std::uint8_t> probe(tls.templateBytes);
        if (!ImageBytes(tls.templateRva, probe.data(), probe.size())) {
            return Refuse("the TLS template lies outside the sections");
        }
        if (callbacks != 0) {
            std::uint32_t arrayRva = 0;
            if (!RvaOfAddress(callbacks, arrayRva)) {
                return Refuse("the TLS callbacks lie outside the image");
            }
            for (std::uint32_t i = 0;; ++i) {
                std::uint64_t callback = 0;
                // The limit is tested before the read, so slot 1024 is not looked at and the
                // closing zero must be in an earlier one.
                if (i == kMaxTlsCallbacks ||
                    !ImageValue(std::uint64_t{arrayRva} + 8ull * i, callback)) {
                    return Refuse("the TLS callback array has no end inside the sections");
                }
                if (callback == 0) {
                    break;
                }
                std::uint32_t callbackRva = 0;
                if (!RvaOfAddress(callback, callbackRva)) {
                    return Refuse("a TLS callback lies outside the image");
                }
                tls.callbackRvas.push_back(callbackRva);
            }
        }
        // Stored after the last check, so m_tls is not left half filled.
        m_image.m_tls = std::move(tls);
        return true;
    }

    bool Resources() {
        const DataDirectory& directory = m_directories[kResourceDirectory];
        if (!directory.Present()) {
            return true;
        }
        // ResourceValue takes its base and its limit from these two, so they must be set before
        // the walk begins.
        m_resourceRva = directory.rva;
        m_resourceBytes = directory.size;
        ResourceKey path[2];
        return ResourceTable(0, 0, path);
    }

    // The directory table at offset (from the start of the resource directory) at depth 0
    // (types), 1 (names) or 2 (languages).
    bool ResourceTable(std::uint32_t offset, int depth, ResourceKey (&path)[2]) {
        std::uint16_t counts[2] = {};
        // The two counts, named entries and then numeric ones, stand at offsets 12 and 14 of the
        // 16-byte table header. Named and numeric entries look alike, so their sum drives one
        // loop.
        if (!ResourceValue(offset + 12ull, counts[0]) ||
            !ResourceValue(offset + 14ull, counts[1])) {
            return Refuse("a resource directory table passes the end of the resource directory");
        }
        const std::uint32_t entries = std::uint32_t{counts[0]} + counts[1];
        // Tables may share sub-tables; bounding the entries visited bounds the walk.
        m_resourceEntriesVisited += entries;
        // Counted over the whole walk, before the entries are read. Two parents that share a table
        // of 100 entries therefore add 200.
        if (m_resourceEntriesVisited > kMaxResourceEntries) {
            return Refuse("the resource directory has too many entries");
        }
        for (std::uint32_t i = 0; i < entries; ++i) {
            std::uint32_t name = 0;
            std::uint32_t target = 0;
            const std::uint64_t entry = offset + 16ull + 8ull * i;
            if (!ResourceValue(entry, name) || !ResourceValue(entry + 4, target)) {
                return Refuse(
                    "a resource directory entry passes the end of the resource directory");
            }
            ResourceKey key;
            // The high bit tells an offset from an id: 0x80000050 is the string at 0x50, and
            // 0x00000409 is the id 0x409.
            if ((name & 0x80000000u) != 0) {
                std::u16string text;
                if (!ResourceName(name & 0x7FFFFFFFu, text)) {
                    return Refuse("a resource name passes the end of the resource directory");
                }
                key = std::move(text);
            } else {
                key = static_cast<std::uint16_t>(name);
            }
            const bool subdirectory = (target & 0x80000000u) != 0;
            // A table is required at depths 0 and 1 and data at depth 2. Thus path, with its two
            // slots, is not indexed past its end, and a table pointing to itself cannot recurse
            // further.
            if (subdirectory != (depth < 2)) {
                return Refuse("the resource directory is not three levels deep");
            }
            if (subdirectory) {
                // Overwrites the key of the previous sibling, which is finished by now because the
                // walk goes depth first.
                path[depth] = std::move(key);
                if (!ResourceTable(target & 0x7FFFFFFFu, depth + 1, path)) {
                    return false;
                }
                continue;
            }
            if (!ResourceLeaf(target, path, key)) {
                return false;
            }
        }
        return true;
    }

    bool ResourceLeaf(std::uint32_t offset, const ResourceKey (&path)[2],
                      const ResourceKey& language) {
        std::uint32_t dataRva = 0;
        std::uint32_t size = 0;
        // Offset 8 and 12 are not read, but an entry cut off there is still refused.
        if (!ResourceValue(offset, dataRva) || !ResourceValue(offset + 4ull, size) ||
            offset + 16ull > m_resourceBytes) {
            return Refuse("a resource data entry passes the end of the resource directory");
        }
        if (std::uint64_t{dataRva} + size > m_image.m_sizeOfImage) {
            return Refuse("resource data passes the end of the image");
        }
        // Tested before adding, so exactly 65536 resources are still accepted.
        if (m_image.m_resources.size() == kMaxResources) {
            return Refuse("the image has too many resources");
        }
        ImageResource resource;
        // These are copies, because the walk keeps path for further languages of the same name.
        resource.type = path[0];
        resource.name = path[1];
        // A language key that is a string has no id, and 0 is stored instead.
        const auto* id = std::get_if<std::uint16_t>(&language);
        resource.language = id != nullptr ? *id : 0;
        resource.entryRva = m_resourceRva + offset;
        resource.dataRva = dataRva;
        resource.size = size;
        m_image.m_resources.push_back(std::move(resource));
        return true;
    }

    template <typename T>
    bool ResourceValue(std::uint64_t offset, T& value) const {
        // A value must end inside the directory and also be readable from the image. With a 64-bit
        // offset the sum cannot wrap.
        return offset + sizeof(T) <= m_resourceBytes && ImageValue(m_resourceRva + offset, value);
    }

    bool ResourceName(std::uint32_t offset, std::u16string& text) const {
        std::uint16_t length = 0;
        if (!ResourceValue(offset, length)) {
            return false;
        }
        // The length is a 16-bit count of UTF-16 units, so at most 65535 are set aside before the
        // reads confirm them.
        text.assign(length, u'\0');
        for (std::uint32_t i = 0; i < length; ++i) {
            if (!ResourceValue(offset + 2ull + 2ull * i, text[i])) {
                return false;
            }
        }
        return true;
    }

    bool ExceptionTable() {
        const DataDirectory& directory = m_directories[kExceptionDirectory];
        if (directory.Present()) {
            m_image.m_exceptionRva = directory.rva;
            // Entries have 12 bytes and a partial one at the end is dropped: 100 bytes become 96.
            // The entries are not read here, and Directories has already tested the range.
            m_image.m_exceptionBytes = directory.size - directory.size % 12;
        }
        return true;
    }

    // The COFF symbol table, when the image has one, for naming code addresses; a table that
    // does not fit the file is left out, since the loader does not need it.
    void Symbols() {
        constexpr std::uint64_t kSymbolBytes = 18;
        if (m_symbolTable == 0 || m_symbolCount == 0 || m_symbolCount > kMaxSymbols) {
            return;
        }
        // The string table starts right after the symbols, with its own size in its first four
        // bytes. Once its end is inside the file, the symbol records before it are too, so the
        // reads in the loop ignore their results.
        const std::uint64_t strings = m_symbolTable + kSymbolBytes * m_symbolCount;
        std::uint32_t stringBytes = 0;
        if (!FileValue(strings, stringBytes) || strings + stringBytes > File().size()) {
            return;
        }
        for (std::uint64_t i = 0; i < m_symbolCount; ++i) {
            const std::uint64_t symbol = m_symbolTable + kSymbolBytes * i;
            std::uint32_t value = 0;
            std::int16_t sectionNumber = 0;
            std::uint16_t type = 0;
            std::uint8_t auxiliary = 0;
            FileValue(symbol + 8, value);
            FileValue(symbol + 12, sectionNumber);
            FileValue(symbol + 14, type);
            FileValue(symbol + 17, auxiliary);
            // Auxiliary records have the size of a symbol but another layout. They are stepped
            // over here, before the continue below, or they would be read as symbols.
            i += auxiliary;
            // Functions only: the derived type "function" is 0x20.
            if (sectionNumber <= 0 || static_cast<std::uint32_t>(sectionNumber) > m_sectionCount ||
                (type & 0x30) != 0x20) {
                continue;
            }
            std::string name;
            std::uint32_t zeros = 0;
            // Four zero bytes mean a long name, with its offset in the string table in the next
            // four. Otherwise the eight bytes are the name, without a NUL when it fills them.
            FileValue(symbol, zeros);
            if (zeros == 0) {
                std::uint32_t at = 0;
                FileValue(symbol + 4, at);
                for (std::uint64_t c = strings + at;
                     c < strings + stringBytes && File()[c] != 0 && name.size() < kMaxNameBytes;
                     ++c) {
                    name += static_cast<char>(File()[c]);
                }
            } else {
                const char* raw = reinterpret_cast<const char*>(File().data() + symbol);
                name.assign(raw, strnlen(raw, 8));
            }
            // Section numbers start at 1, and the value is an offset in the section: section 2 at
            // 0x3000 with value 0x40 gives 0x3040.
            const std::uint64_t rva =
                std::uint64_t{m_image.m_sections[sectionNumber - 1].rva} + value;
            // An unusable symbol is dropped and the rest are kept, as symbols serve just to name
            // addresses.
            if (!name.empty() && rva < m_image.m_sizeOfImage) {
                m_image.m_symbols.push_back({std::move(name), static_cast<std::uint32_t>(rva)});
            }
        }
    }

    PeImage& m_image;
    std::string_view m_fileName;
    std::string& m_error;
    std::uint32_t m_sectionCount = 0;
    std::uint32_t m_symbolTable = 0;
    std::uint32_t m_symbolCount = 0;
    std::uint32_t m_sectionAlignment = 0;
    std::uint64_t m_sectionTable = 0;
    DataDirectory m_directories[kDirectoryCount];
    // Parallel to the image's m_sections; used after the section table to find the debug link.
    std::vector<std::string> m_sectionNames;
    std::uint32_t m_resourceRva = 0;
    std::uint32_t m_resourceBytes = 0;
    std::uint64_t m_resourceEntriesVisited = 0;
};

std::optional<PeImage> PeImage::Parse(std::vector<std::uint8_t> file, std::string_view fileName,
                                      std::string& error) {
    PeImage image;
    // The bytes must be in the image before the parser runs, since it reads them from there. The
    // image keeps them, and MapInto copies from them.
    image.m_file = std::move(file);
    Parser parser(image, fileName, error);
    if (!parser.Run()) {
        // The partly filled image is discarded, and error says which check failed.
        return std::nullopt;
    }
    return image;
}

// Gives an empty list both when the file is refused and when it has no function symbols; the
// message is dropped, so the caller cannot tell these apart.
std::vector<ImageSymbol> PeImage::SymbolsOf(std::vector<std::uint8_t> file) {
    PeImage image;
    image.m_file = std::move(file);
    std::string ignored;
    Parser parser(image, "", ignored);
    if (!parser.RunForSymbols()) {
        return {};
    }
    return std::move(image.m_symbols);
}

void PeImage::AddSymbols(const std::vector<ImageSymbol>& symbols) {
    for (const ImageSymbol& symbol : symbols) {
        // The symbols can come from another file, so each RVA is held against this image's size.
        // Duplicates of symbols already present are kept.
        if (symbol.rva < m_sizeOfImage) {
            m_symbols.push_back(symbol);
        }
    }
}

// Compares names exactly, from first to last, and returns the first match or null. The pointer
// leads into m_exports, so it is good only while this image and that list stay as they are.
const ImageExport* PeImage::FindExport(std::string_view name) const {
    const auto found =
        std::find_if(m_exports.begin(), m_exports.end(),
                     [name](const ImageExport& entry) { return entry.name == name; });
    return found != m_exports.end() ? &*found : nullptr;
}

bool PeImage::MapInto(std::span<std::uint8_t> memory, std::uint64_t base) const {
    // An image without relocation data can go only where its delta is zero. Nothing has been
    // written yet when this fails.
    if (memory.size() < m_sizeOfImage || (base != m_preferredBase && !m_relocatable)) {
        return false;
    }
    std::memcpy(memory.data(), m_file.data(), m_sizeOfHeaders);
    for (const Section& section : m_sections) {
        // Copies just the file's part of a section. The rest of it and the gaps keep what memory
        // held, so memory must arrive zeroed for them to read as zero, as ImageBytes reports a
        // section's tail.
        std::memcpy(memory.data() + section.rva, m_file.data() + section.fileOffset,
                    section.fileBytes);
    }
    // For a lower base this wraps, and adding it wraps back: from 0x180000000 to 0x10000000, the
    // address 0x180001000 becomes 0x10001000. The sections must be copied first, since the sums
    // work on the bytes in memory.
    const std::uint64_t delta = base - m_preferredBase;
    for (const Relocation& relocation : m_relocations) {
        std::uint8_t* target = memory.data() + relocation.rva;
        if (relocation.type == kRelocationDir64) {
            std::uint64_t value = 0;
            std::memcpy(&value, target, 8);
            value += delta;
            std::memcpy(target, &value, 8);
        } else {
            // A 32-bit field takes the low half of delta, so the sum is kept modulo 2^32.
            std::uint32_t value = 0;
            std::memcpy(&value, target, 4);
            value += static_cast<std::uint32_t>(delta);
            std::memcpy(target, &value, 4);
        }
    }
    return true;
}

}  // namespace pe_runner
