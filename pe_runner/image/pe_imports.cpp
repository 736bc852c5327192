// The import directory of a PE32+ image: a descriptor per DLL, each with its lookup table and
// its import address table.
#include <string>
#include <utility>

#include "pe_runner/image/image_parts.h"

namespace pe_runner {

namespace {

// Counts imports over all DLLs together, not per descriptor.
constexpr std::uint32_t kMaxImports = 65536;

}  // namespace

// Appends one entry per imported function, in table order. A refusal can leave the entries read so
// far in the list.
bool ReadImports(const ImageReader& reader, std::vector<ImageImport>& imports) {
    const ImageLayout& layout = reader.Layout();
    const DataDirectory& directory = layout.directories[kImportDirectory];
    if (!directory.Present()) {
        return true;
    }
    // The directory's size is not used: the walk ends at a descriptor whose name and address table
    // are both zero, or is refused when it runs out of the sections.
    for (std::uint64_t descriptor = directory.rva;; descriptor += 20) {
        std::uint32_t fields[5] = {};
        if (!reader.ImageBytes(descriptor, fields, sizeof(fields))) {
            return reader.Refuse("the import descriptors pass the end of the sections");
        }
        // Without a lookup table, the address table is read instead, as in the file it holds the
        // same entries.
        const std::uint32_t lookupRva = fields[0] != 0 ? fields[0] : fields[4];
        const std::uint32_t nameRva = fields[3];
        const std::uint32_t slotsRva = fields[4];
        if (nameRva == 0 && slotsRva == 0) {
            return true;
        }
        std::string dll;
        if (!reader.ImageString(nameRva, dll) || dll.empty()) {
            return reader.Refuse("an import descriptor's DLL name lies outside the sections");
        }
        // One index steps through both tables, so each function gets its own slot: with slots at
        // 0x3000, index 2 gives 0x3010. A zero entry ends the table.
        for (std::uint64_t index = 0;; ++index) {
            std::uint64_t thunk = 0;
            if (!reader.ImageValue(lookupRva + 8 * index, thunk)) {
                return reader.Refuse("the import lookup table of " + dll +
                                     " passes the end of the sections");
            }
            if (thunk == 0) {
                break;
            }
            if (imports.size() == kMaxImports) {
                return reader.Refuse("the image has too many imports");
            }
            ImageImport import;
            import.dll = dll;
            const std::uint64_t slot = std::uint64_t{slotsRva} + 8 * index;
            if (slot + 8 > layout.sizeOfImage) {
                return reader.Refuse("the import address table of " + dll +
                                     " passes the end of the image");
            }
            import.slotRva = static_cast<std::uint32_t>(slot);
            // The top bit marks an import by ordinal, held in the low 16 bits: 0x8000000000000010
            // is ordinal 16.
            if ((thunk >> 63) != 0) {
                import.byOrdinal = true;
                import.ordinal = static_cast<std::uint16_t>(thunk);
            } else {
                // Otherwise the entry is a 31-bit RVA, and higher bits are refused before the cast
                // could drop them. It points to a 16-bit hint followed by the name: entry 0x2500
                // has its name at 0x2502. The hint is stored in ordinal, so that field is an
                // import ordinal only when byOrdinal is set.
                if ((thunk >> 31) != 0 ||
                    !reader.ImageValue(static_cast<std::uint32_t>(thunk), import.ordinal) ||
                    !reader.ImageString(thunk + 2, import.function)) {
                    return reader.Refuse("an import name of " + dll + " lies outside the sections");
                }
            }
            imports.push_back(std::move(import));
        }
    }
}

}  // namespace pe_runner
