// The base relocations of a PE32+ image, and moving a mapped image by them.
#include <cstring>
#include <string>

#include "pe_runner/image/image_parts.h"

namespace pe_runner {

namespace {

// The high four bits of a relocation entry. The list handed to ApplyRelocations holds only the
// last two, since ReadRelocations drops absolute entries and refuses other types.
enum RelocationType : std::uint8_t {
    kRelocationAbsolute = 0,
    kRelocationHighLow = 3,
    kRelocationDir64 = 10,
};

}  // namespace

bool ReadRelocations(const ImageReader& reader, ImageLayout& layout,
                     std::vector<ImageRelocation>& relocations) {
    const DataDirectory& directory = layout.directories[kRelocationDirectory];
    // An image without relocations is still valid, but it fits only its preferred base; hence
    // success with relocatable cleared.
    if (!directory.Present() || directory.size == 0) {
        layout.relocatable = false;
        return true;
    }
    std::uint64_t offset = 0;
    while (offset < directory.size) {
        std::uint32_t pageRva = 0;
        std::uint32_t blockBytes = 0;
        // The loop keeps offset below the size, so the subtractions cannot wrap. A block of at
        // least 8 bytes makes the loop advance, and an even size keeps the last two-byte entry
        // inside its block.
        if (directory.size - offset < 8 || !reader.ImageValue(directory.rva + offset, pageRva) ||
            !reader.ImageValue(directory.rva + offset + 4, blockBytes) || blockBytes < 8 ||
            blockBytes % 2 != 0 || blockBytes > directory.size - offset) {
            return reader.Refuse("a relocation block passes the end of the relocation directory");
        }
        for (std::uint64_t entry = 8; entry < blockBytes; entry += 2) {
            std::uint16_t value = 0;
            if (!reader.ImageValue(directory.rva + offset + entry, value)) {
                return reader.Refuse("a relocation block lies outside the sections");
            }
            // With pageRva 0x2000, the entry 0xA123 splits into type 10 and target 0x2123.
            const auto type = static_cast<std::uint8_t>(value >> 12);
            const std::uint64_t target = std::uint64_t{pageRva} + (value & 0xFFF);
            const std::uint64_t width = type == kRelocationDir64 ? 8 : 4;
            // Absolute entries pad a block and move nothing, so they are skipped before their
            // target is checked.
            if (type == kRelocationAbsolute) {
                continue;
            }
            if (type != kRelocationDir64 && type != kRelocationHighLow) {
                return reader.Refuse("relocation type " + std::to_string(type) +
                                     " is not supported");
            }
            if (target + width > layout.sizeOfImage) {
                return reader.Refuse("a relocation passes the end of the image");
            }
            relocations.push_back({static_cast<std::uint32_t>(target), type});
        }
        offset += blockBytes;
    }
    return true;
}

// Adds delta in place with no range checks: memory must hold the whole image that ReadRelocations
// checked the targets against. For a lower base delta wraps, and the unsigned sum still comes out
// right.
void ApplyRelocations(std::span<std::uint8_t> memory, std::uint64_t delta,
                      const std::vector<ImageRelocation>& relocations) {
    for (const ImageRelocation& relocation : relocations) {
        std::uint8_t* target = memory.data() + relocation.rva;
        if (relocation.type == kRelocationDir64) {
            std::uint64_t value = 0;
            std::memcpy(&value, target, 8);
            value += delta;
            std::memcpy(target, &value, 8);
        } else {
            std::uint32_t value = 0;
            std::memcpy(&value, target, 4);
            value += static_cast<std::uint32_t>(delta);
            std::memcpy(target, &value, 4);
        }
    }
}

}  // namespace pe_runner
