/*
 * Builds a PeImage by running the part readers over one file and one shared layout, then serves
 * lookups and the mapping from the results. Headers come first, then sections, then the
 * directories that are addressed by RVA. MapInto and FileOffsetOf repeat none of the file checks;
 * they rely on the limits that parsing enforced.
 */
#include "pe_runner/image/pe_image.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pe_runner/image/image_parts.h"
#include "pe_runner/image/image_reader.h"

namespace pe_runner {

std::optional<PeImage> PeImage::Parse(std::vector<std::uint8_t> file, std::string_view fileName,
                                      std::string& error) {
    PeImage image;
    image.m_file = std::move(file);
    // The reader refers to the image's own bytes and layout, so the file must be moved in first;
    // the layout it sees fills up as the steps below run.
    const ImageReader reader(image.m_file, image.m_layout, fileName, error);
    // The chain stops at the first failure, so the error tells the earliest problem.
    if (!ReadHeaders(reader, image.m_layout) ||
        !ReadSectionTable(reader, image.m_layout, image.m_ranges) ||
        !CheckDirectories(reader, image.m_layout) ||
        !ReadRelocations(reader, image.m_layout, image.m_relocations) ||
        !ReadImports(reader, image.m_imports) || !ReadExports(reader, image.m_exports) ||
        !ReadTls(reader, image.m_tls) || !ReadResources(reader, image.m_resources) ||
        !ReadExceptionDirectory(reader, image.m_exceptionRva, image.m_exceptionBytes)) {
        return std::nullopt;
    }
    // Symbols and the debug link are extras: nothing they report can refuse the image.
    ReadCoffSymbols(reader, image.m_symbols);
    ReadDebugLink(reader, image.m_debugLink);
    return image;
}

std::vector<ImageSymbol> PeImage::SymbolsOf(std::vector<std::uint8_t> file) {
    ImageLayout layout;
    std::string ignored;
    const ImageReader reader(file, layout, "", ignored);
    std::vector<ImageRange> ranges;
    std::vector<ImageSymbol> symbols;
    // The error text is dropped, so a malformed file and one without symbols both give an empty
    // list.
    if (ReadHeaders(reader, layout) && ReadSectionTable(reader, layout, ranges)) {
        ReadCoffSymbols(reader, symbols);
    }
    return symbols;
}

void PeImage::AddSymbols(const std::vector<ImageSymbol>& symbols) {
    for (const ImageSymbol& symbol : symbols) {
        if (symbol.rva < m_layout.sizeOfImage) {
            m_symbols.push_back(symbol);
        }
    }
}

const ImageExport* PeImage::FindExport(std::string_view name) const {
    const auto found =
        std::find_if(m_exports.begin(), m_exports.end(),
                     [name](const ImageExport& entry) { return entry.name == name; });
    return found != m_exports.end() ? &*found : nullptr;
}

std::optional<std::uint32_t> PeImage::FileOffsetOf(std::uint32_t rva) const {
    if (rva < m_layout.sizeOfHeaders) {
        return rva;
    }
    for (const ImageSection& section : m_layout.sections) {
        // Tests the file bytes, not the virtual size, so zero-filled tails have no offset. For a
        // section at 0x1000 with file offset 0x400 and 0x200 file bytes, 0x1010 gives 0x410 and
        // 0x1200 gives nullopt.
        if (rva >= section.rva && rva - section.rva < section.fileBytes) {
            return section.fileOffset + (rva - section.rva);
        }
    }
    return std::nullopt;
}

const ImageExport* PeImage::FindExport(std::uint16_t ordinal) const {
    const auto found =
        std::find_if(m_exports.begin(), m_exports.end(),
                     [ordinal](const ImageExport& entry) { return entry.ordinal == ordinal; });
    return found != m_exports.end() ? &*found : nullptr;
}

bool PeImage::MapInto(std::span<std::uint8_t> memory, std::uint64_t base) const {
    // Checked before anything is written, so a refusal leaves the memory untouched.
    if (memory.size() < m_layout.sizeOfImage ||
        (base != m_layout.preferredBase && !m_layout.relocatable)) {
        return false;
    }
    std::memcpy(memory.data(), m_file.data(), m_layout.sizeOfHeaders);
    for (const ImageSection& section : m_layout.sections) {
        std::memcpy(memory.data() + section.rva, m_file.data() + section.fileOffset,
                    section.fileBytes);
    }
    // Relocating comes last, since the copies would overwrite patched bytes. The difference is
    // unsigned and wraps for a lower base: 0x170000000 against 0x180000000 gives
    // 0xFFFFFFFFF0000000.
    ApplyRelocations(memory, base - m_layout.preferredBase, m_relocations);
    return true;
}

}  // namespace pe_runner
