// The export directory of a PE32+ image: its named exports and their RVAs.
#include <string>
#include <utility>

#include "pe_runner/image/image_parts.h"

namespace pe_runner {

namespace {

// Bounds the function count and, through it, the number of names the loop walks.
constexpr std::uint32_t kMaxExports = 65536;

}  // namespace

// Walks the name table, so functions exported by ordinal alone do not appear in the result. An
// image without an export directory succeeds with no exports; a refusal can leave earlier entries
// in the list.
bool ReadExports(const ImageReader& reader, std::vector<ImageExport>& exports) {
    const ImageLayout& layout = reader.Layout();
    const DataDirectory& directory = layout.directories[kExportDirectory];
    if (!directory.Present()) {
        return true;
    }
    std::uint32_t fields[10] = {};
    if (!reader.ImageBytes(std::uint64_t{directory.rva} + 0, fields, sizeof(fields))) {
        return reader.Refuse("the export directory lies outside the sections");
    }
    const std::uint32_t ordinalBase = fields[4];
    const std::uint32_t functionCount = fields[5];
    const std::uint32_t nameCount = fields[6];
    const std::uint32_t functionsRva = fields[7];
    const std::uint32_t namesRva = fields[8];
    const std::uint32_t ordinalsRva = fields[9];
    if (functionCount > kMaxExports || nameCount > functionCount) {
        return reader.Refuse("the export directory's counts are out of range");
    }
    // Name i pairs with entry i of the 16-bit ordinal table, and that entry, not i, indexes the
    // function table.
    for (std::uint32_t i = 0; i < nameCount; ++i) {
        std::uint32_t nameRva = 0;
        std::uint16_t index = 0;
        std::uint32_t functionRva = 0;
        ImageExport entry;
        if (!reader.ImageValue(std::uint64_t{namesRva} + 4ull * i, nameRva) ||
            !reader.ImageValue(std::uint64_t{ordinalsRva} + 2ull * i, index) ||
            !reader.ImageString(nameRva, entry.name)) {
            return reader.Refuse("an export name lies outside the sections");
        }
        // The index is checked before it is used, and the name is already read here, so the error
        // can give it.
        if (index >= functionCount ||
            !reader.ImageValue(std::uint64_t{functionsRva} + 4ull * index, functionRva) ||
            functionRva >= layout.sizeOfImage) {
            return reader.Refuse("export " + entry.name + " lies outside the image");
        }
        entry.rva = functionRva;
        // The table holds indexes without the base: base 1 and index 2 give ordinal 3.
        entry.ordinal = static_cast<std::uint16_t>(ordinalBase + index);
        // An RVA inside the export directory itself points to a forwarder string. With the
        // directory at 0x5000 and size 0x200, 0x51FF is forwarded and 0x5200 is not.
        entry.forwarded = functionRva >= directory.rva &&
                          functionRva - directory.rva < std::uint64_t{directory.size};
        exports.push_back(std::move(entry));
    }
    return true;
}

}  // namespace pe_runner
