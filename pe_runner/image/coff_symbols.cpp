// The COFF symbol table of a PE32+ image, for naming code addresses, and the ".gnu_debuglink"
// section that names a stripped image's separate debug file.
#include <cstring>
#include <string>
#include <utility>

#include "pe_runner/image/image_parts.h"

namespace pe_runner {

namespace {

constexpr std::uint32_t kMaxSymbols = 1u << 20;
// Records are packed at 18 bytes, so fields are read by offset; a plain struct would be padded.
constexpr std::uint64_t kSymbolBytes = 18;

}  // namespace

void ReadCoffSymbols(const ImageReader& reader, std::vector<ImageSymbol>& symbols) {
    const ImageLayout& layout = reader.Layout();
    const std::span<const std::uint8_t> file = reader.File();
    if (layout.symbolTable == 0 || layout.symbolCount == 0 || layout.symbolCount > kMaxSymbols) {
        return;
    }
    // The string table directly follows the last record, and its first four bytes hold its size.
    // Ten symbols at 0x400 put it at 0x400 + 180 = 0x4B4.
    const std::uint64_t strings = layout.symbolTable + kSymbolBytes * layout.symbolCount;
    std::uint32_t stringBytes = 0;
    if (!reader.FileValue(strings, stringBytes) || strings + stringBytes > file.size()) {
        return;
    }
    // The records end where the string table starts, which was just found to be inside the file,
    // so the field reads below stay in bounds and their results go unchecked.
    for (std::uint64_t i = 0; i < layout.symbolCount; ++i) {
        const std::uint64_t symbol = layout.symbolTable + kSymbolBytes * i;
        std::uint32_t value = 0;
        std::int16_t sectionNumber = 0;
        std::uint16_t type = 0;
        std::uint8_t auxiliary = 0;
        reader.FileValue(symbol + 8, value);
        reader.FileValue(symbol + 12, sectionNumber);
        reader.FileValue(symbol + 14, type);
        reader.FileValue(symbol + 17, auxiliary);
        // Auxiliary records take slots of their own and must be skipped even when the symbol is
        // dropped below: at i = 5 with two of them, i becomes 7 and the loop resumes at 8.
        i += auxiliary;
        // Functions only: the derived type "function" is 0x20.
        if (sectionNumber <= 0 || static_cast<std::uint32_t>(sectionNumber) > layout.sectionCount ||
            (type & 0x30) != 0x20) {
            continue;
        }
        std::string name;
        std::uint32_t zeros = 0;
        reader.FileValue(symbol, zeros);
        // Four zero bytes mark a long name, kept at an offset from the start of the string table.
        if (zeros == 0) {
            std::uint32_t at = 0;
            reader.FileValue(symbol + 4, at);
            // An offset past the table yields an empty name, which is dropped below.
            for (std::uint64_t c = strings + at; c < strings + stringBytes && file[c] != 0 &&
                                                 name.size() < ImageReader::kMaxNameBytes;
                 ++c) {
                name += static_cast<char>(file[c]);
            }
        } else {
            const char* raw = reinterpret_cast<const char*>(file.data() + symbol);
            // A name of exactly eight bytes has no NUL.
            name.assign(raw, strnlen(raw, 8));
        }
        // The 64-bit sum cannot wrap, so the check against sizeOfImage also makes the narrowing
        // lossless.
        const std::uint64_t rva = std::uint64_t{layout.sections[sectionNumber - 1].rva} + value;
        if (!name.empty() && rva < layout.sizeOfImage) {
            symbols.push_back({std::move(name), static_cast<std::uint32_t>(rva)});
        }
    }
}

// The section holds the debug file's name, a NUL, padding to a multiple of four bytes and the
// file's CRC-32.
void ReadDebugLink(const ImageReader& reader, std::optional<ImageDebugLink>& result) {
    for (const ImageSection& section : reader.Layout().sections) {
        if (section.name != ".gnu_debuglink" || section.fileBytes == 0) {
            continue;
        }
        const char* data = reinterpret_cast<const char*>(reader.File().data() + section.fileOffset);
        const std::size_t length = strnlen(data, section.fileBytes);
        // Rounds name and NUL up to four bytes: nine characters give 13 / 4 * 4 = 12. Without a
        // NUL the name fills the section and crcAt falls past its end.
        const std::uint64_t crcAt = (length + 1 + 3) / 4 * 4;
        if (length == 0 || crcAt + 4 > section.fileBytes) {
            return;
        }
        ImageDebugLink link;
        link.fileName.assign(data, length);
        std::memcpy(&link.crc, data + crcAt, 4);
        result = std::move(link);
        return;
    }
}

}  // namespace pe_runner
