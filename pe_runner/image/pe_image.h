// A PE32+ (x64) DLL file, parsed and validated, and its mapping into memory.
//
// PeImage owns a copy of the file's bytes and what the loader needs of them: the sections and
// their protections, the base relocations, the imports, the exports, the TLS directory, the
// resource directory (as an index of its leaves), the exception directory and the COFF symbols.
// Parse checks every offset and size it follows against the file and the image, so a malformed
// file gives an error and never an access outside the bytes. Nothing here runs code or knows of
// an emulator: MapInto only copies and relocates bytes. The parser's parts, one for each thing
// the file holds, are declared in image_parts.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pe_runner/image/image_layout.h"

namespace pe_runner {

// Page protections, as the section characteristics give them.
enum PageAccess : std::uint8_t {
    kAccessNone = 0,
    kAccessRead = 1,
    kAccessWrite = 2,
    kAccessExecute = 4,
};

// A range of the image with one protection, page-aligned.
struct ImageRange {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
    std::uint8_t access = kAccessNone;  // PageAccess bits
};

struct ImageImport {
    std::string dll;       // as the import descriptor names it, e.g. "KERNEL32.dll"
    std::string function;  // empty when imported by ordinal alone
    std::uint16_t ordinal = 0;
    bool byOrdinal = false;
    std::uint32_t slotRva = 0;  // the 8-byte import address table slot
};

struct ImageExport {
    std::string name;
    std::uint16_t ordinal = 0;
    std::uint32_t rva = 0;
    bool forwarded = false;  // the RVA names another DLL's export; there is no code here
};

// A resource type or name: an integer identifier, or a string as the directory holds it.
using ResourceKey = std::variant<std::uint16_t, std::u16string>;

struct ImageResource {
    ResourceKey type;
    ResourceKey name;
    std::uint16_t language = 0;
    std::uint32_t entryRva = 0;  // its IMAGE_RESOURCE_DATA_ENTRY
    std::uint32_t dataRva = 0;
    std::uint32_t size = 0;
};

// The TLS directory with its addresses turned into RVAs.
struct ImageTls {
    std::uint32_t templateRva = 0;
    std::uint32_t templateBytes = 0;
    std::uint32_t zeroFillBytes = 0;
    std::uint32_t indexRva = 0;  // where the loader writes the module's TLS index
    std::vector<std::uint32_t> callbackRvas;
};

struct ImageSymbol {
    std::string name;
    std::uint32_t rva = 0;
};

// The separate debug file a stripped image names in its ".gnu_debuglink" section.
struct ImageDebugLink {
    std::string fileName;
    std::uint32_t crc = 0;  // CRC-32 of the debug file
};

class PeImage {
public:
    // Largest SizeOfImage accepted.
    static constexpr std::uint32_t kMaxImageBytes = 256u << 20;

    // Parses file; fileName names it in errors ("NAME: the section table passes the end of the
    // file"). Nullopt with error set when the file is no well-formed x64 DLL.
    static std::optional<PeImage> Parse(std::vector<std::uint8_t> file, std::string_view fileName,
                                        std::string& error);

    std::uint64_t PreferredBase() const { return m_layout.preferredBase; }
    std::uint32_t SizeOfImage() const { return m_layout.sizeOfImage; }
    std::uint32_t EntryPointRva() const { return m_layout.entryPointRva; }  // 0: none
    bool Relocatable() const { return m_layout.relocatable; }
    // The operating-system and subsystem versions the image requires, as major << 8 | minor
    // (each part capped at 255).
    std::uint16_t OperatingSystemVersion() const { return m_layout.operatingSystemVersion; }
    std::uint16_t SubsystemVersion() const { return m_layout.subsystemVersion; }
    // The image asks to be loaded at a random base (IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE).
    bool DynamicBase() const { return (m_layout.dllCharacteristics & 0x0040) != 0; }

    // The protections of the image, page by page, covering SizeOfImage rounded up to a page.
    const std::vector<ImageRange>& Ranges() const { return m_ranges; }
    const std::vector<ImageImport>& Imports() const { return m_imports; }
    const std::vector<ImageExport>& Exports() const { return m_exports; }
    const std::vector<ImageResource>& Resources() const { return m_resources; }
    const std::optional<ImageTls>& Tls() const { return m_tls; }
    const std::vector<ImageSymbol>& Symbols() const { return m_symbols; }
    std::uint32_t ExceptionRva() const { return m_exceptionRva; }
    std::uint32_t ExceptionBytes() const { return m_exceptionBytes; }

    const std::optional<ImageDebugLink>& DebugLink() const { return m_debugLink; }

    // The COFF symbols of file, an image with the same layout as this one (the separate debug
    // file of a stripped image): only its headers, section table and symbol table are read.
    // Empty when it has none or is malformed.
    static std::vector<ImageSymbol> SymbolsOf(std::vector<std::uint8_t> file);
    // Adds symbols to name code by; those outside the image are left out.
    void AddSymbols(const std::vector<ImageSymbol>& symbols);

    // The file's bytes, as Parse was given them.
    std::span<const std::uint8_t> File() const { return m_file; }
    // Where the byte at rva lies in the file, or nullopt when the file does not hold it (it is
    // outside the headers and the sections' file data).
    std::optional<std::uint32_t> FileOffsetOf(std::uint32_t rva) const;

    // The export name, or null.
    const ImageExport* FindExport(std::string_view name) const;
    // The named export with ordinal, or null.
    const ImageExport* FindExport(std::uint16_t ordinal) const;

    // Copies the headers and sections into memory (SizeOfImage bytes, zero-filled) as they lie
    // at base, applying the base relocations when base is not the preferred one. False when the
    // image must move and cannot (it has no relocations).
    bool MapInto(std::span<std::uint8_t> memory, std::uint64_t base) const;

private:
    std::vector<std::uint8_t> m_file;
    ImageLayout m_layout;
    std::vector<ImageRelocation> m_relocations;
    std::vector<ImageRange> m_ranges;
    std::vector<ImageImport> m_imports;
    std::vector<ImageExport> m_exports;
    std::vector<ImageResource> m_resources;
    std::optional<ImageTls> m_tls;
    std::vector<ImageSymbol> m_symbols;
    std::optional<ImageDebugLink> m_debugLink;
    std::uint32_t m_exceptionRva = 0;
    std::uint32_t m_exceptionBytes = 0;
};

}  // namespace pe_runner
