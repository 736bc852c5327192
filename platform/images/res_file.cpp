// The .res format: a sequence of records, each a header and the resource's bytes, every record
// starting on a 4-byte boundary. A header holds the data size and the header size (both 32-bit),
// the type and the name (each either 0xFFFF and a 16-bit identifier, or a NUL-terminated UTF-16
// string), padding to a 4-byte boundary, and then the data version (32-bit), memory flags
// (16-bit), language (16-bit), version and characteristics (32-bit each).
#include "platform/images/res_file.h"

#include <array>
#include <optional>
#include <string>

namespace host {

namespace {

constexpr std::uint64_t kFixedFieldsBytes = 16;
constexpr std::uint64_t kLanguageOffset = 6;  // Within the fixed fields.
constexpr WORD kIdMarker = 0xFFFF;

// The empty record that opens every 32-bit .res image.
constexpr std::array<std::uint32_t, 4> kOpeningRecord = {0, 32, 0x0000FFFF, 0x0000FFFF};

constexpr std::uint64_t AlignToFour(std::uint64_t offset) {
    return (offset + 3) & ~std::uint64_t{3};
}

// The type or name field at *offset within header, which *offset is moved past; nothing when
// the field passes the end of header.
std::optional<ResourceKey> ReadKey(const ByteView& header, std::uint64_t* offset) {
    const std::optional<WORD> first = header.Read<WORD>(*offset);
    if (!first) {
        return std::nullopt;
    }
    if (*first == kIdMarker) {
        const std::optional<WORD> id = header.Read<WORD>(*offset + 2);
        if (!id) {
            return std::nullopt;
        }
        *offset += 4;
        return ResourceKey::Id(*id);
    }
    std::u16string name;
    for (;;) {
        const std::optional<WORD> unit = header.Read<WORD>(*offset);
        if (!unit) {
            return std::nullopt;
        }
        *offset += 2;
        if (*unit == 0) {
            return ResourceKey::Name(name);
        }
        name.push_back(static_cast<char16_t>(*unit));
    }
}

}  // namespace

bool IsResImage(const ByteView& image) {
    for (std::size_t i = 0; i < kOpeningRecord.size(); ++i) {
        if (image.Read<std::uint32_t>(i * 4) != kOpeningRecord[i]) {
            return false;
        }
    }
    return true;
}

bool ReadResImage(const ByteView& image, ResourceIndex* index) {
    if (!IsResImage(image)) {
        return false;
    }
    // Each record is at least 28 bytes long, so the walk ends after at most size / 28 records.
    std::uint64_t offset = 0;
    bool opening = true;
    while (offset < image.size()) {
        const std::optional<std::uint32_t> dataSize = image.Read<std::uint32_t>(offset);
        const std::optional<std::uint32_t> headerSize = image.Read<std::uint32_t>(offset + 4);
        if (!dataSize || !headerSize) {
            return false;
        }
        const std::optional<ByteView> header = image.Sub(offset, *headerSize);
        if (!header) {
            return false;
        }
        std::uint64_t field = 8;
        std::optional<ResourceKey> type = ReadKey(*header, &field);
        std::optional<ResourceKey> name = type ? ReadKey(*header, &field) : std::nullopt;
        if (!name) {
            return false;
        }
        // The padding is relative to the image, where every record starts on a boundary.
        field = AlignToFour(offset + field) - offset;
        const std::optional<WORD> language = header->Read<WORD>(field + kLanguageOffset);
        if (!language || !header->Contains(field, kFixedFieldsBytes)) {
            return false;
        }
        const std::optional<ByteView> data = image.Sub(offset + *headerSize, *dataSize);
        if (!data) {
            return false;
        }
        if (!opening) {
            index->Add({std::move(*type), std::move(*name), *language, *data});
        }
        opening = false;
        offset = AlignToFour(offset + *headerSize + *dataSize);
    }
    return true;
}

}  // namespace host
