// Building resource files byte by byte for tests: little-endian fields, resource keys and the
// compiled-resource (.res) format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/windows_api.h"

namespace testing_support {

inline void PatchU16(std::string& bytes, std::size_t offset, std::uint16_t value) {
    bytes.at(offset) = static_cast<char>(value & 0xFF);
    bytes.at(offset + 1) = static_cast<char>(value >> 8);
}
inline void PatchU32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    PatchU16(bytes, offset, static_cast<std::uint16_t>(value & 0xFFFF));
    PatchU16(bytes, offset + 2, static_cast<std::uint16_t>(value >> 16));
}
inline void PatchU64(std::string& bytes, std::size_t offset, std::uint64_t value) {
    PatchU32(bytes, offset, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
    PatchU32(bytes, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

// Little-endian bytes appended one field at a time.
class ByteWriter {
public:
    void U16(std::uint16_t value) {
        m_bytes.append(2, '\0');
        PatchU16(m_bytes, m_bytes.size() - 2, value);
    }
    void U32(std::uint32_t value) {
        m_bytes.append(4, '\0');
        PatchU32(m_bytes, m_bytes.size() - 4, value);
    }
    void Bytes(std::string_view bytes) { m_bytes += bytes; }
    void AlignTo(std::size_t alignment) {
        m_bytes.resize((m_bytes.size() + alignment - 1) / alignment * alignment, '\0');
    }
    std::size_t size() const { return m_bytes.size(); }
    std::string& bytes() { return m_bytes; }

private:
    std::string m_bytes;
};

inline std::size_t AlignUp(std::size_t value, std::size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// A resource type or name as a file holds it: an identifier, or a string when name is set.
struct Key {
    WORD id = 0;
    std::u16string name;

    bool named() const { return !name.empty(); }
    bool operator==(const Key&) const = default;
};
inline Key Id(WORD id) {
    return {id, {}};
}
inline Key Named(std::u16string name) {
    return {0, std::move(name)};
}

struct Resource {
    Key type;
    Key name;
    WORD language;
    std::string data;
};

// A .res image of resources, in their order.
inline std::string ResImage(const std::vector<Resource>& resources) {
    ByteWriter out;
    // The opening record: no data, a 32-byte header, type 0 and name 0.
    out.U32(0);
    out.U32(32);
    for (const std::uint32_t field : {0x0000FFFFu, 0x0000FFFFu, 0u, 0u, 0u, 0u}) {
        out.U32(field);
    }
    const auto writeKey = [&out](const Key& key) {
        if (key.named()) {
            for (const char16_t unit : key.name) {
                out.U16(unit);
            }
            out.U16(0);
        } else {
            out.U16(0xFFFF);
            out.U16(key.id);
        }
    };
    for (const Resource& resource : resources) {
        const std::size_t start = out.size();
        out.U32(static_cast<std::uint32_t>(resource.data.size()));
        out.U32(0);  // The header size, set below.
        writeKey(resource.type);
        writeKey(resource.name);
        out.AlignTo(4);
        out.U32(0);       // Data version.
        out.U16(0x1030);  // Memory flags.
        out.U16(resource.language);
        out.U32(0);  // Version.
        out.U32(0);  // Characteristics.
        PatchU32(out.bytes(), start + 4, static_cast<std::uint32_t>(out.size() - start));
        out.Bytes(resource.data);
        out.AlignTo(4);
    }
    return out.bytes();
}

}  // namespace testing_support
