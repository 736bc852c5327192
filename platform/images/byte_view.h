// ByteView: bounds-checked reading of the structures of a file image. Internal to platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace host {

// A view of bytes that it does not own, through which every read is checked against its end:
// a read that would pass the end gives nothing instead. Offsets and sizes are 64-bit so that
// sums of values read from a file cannot wrap.
class ByteView {
public:
    ByteView() = default;
    explicit ByteView(std::span<const std::byte> bytes) : m_bytes(bytes) {}

    std::uint64_t size() const { return m_bytes.size(); }
    const std::byte* data() const { return m_bytes.data(); }
    std::span<const std::byte> bytes() const { return m_bytes; }

    // True when the size bytes at offset lie inside the view.
    bool Contains(std::uint64_t offset, std::uint64_t size) const {
        return offset <= m_bytes.size() && size <= m_bytes.size() - offset;
    }

    // The size bytes at offset, or nothing when they pass the end.
    std::optional<ByteView> Sub(std::uint64_t offset, std::uint64_t size) const {
        if (!Contains(offset, size)) {
            return std::nullopt;
        }
        return ByteView(
            m_bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
    }

    // The bytes from offset to the end, or nothing when offset passes the end.
    std::optional<ByteView> From(std::uint64_t offset) const {
        return offset <= size() ? Sub(offset, size() - offset) : std::nullopt;
    }

    // The little-endian unsigned integer at offset, or nothing when it passes the end.
    template <typename Integer>
    std::optional<Integer> Read(std::uint64_t offset) const {
        static_assert(std::is_unsigned_v<Integer>);
        if (!Contains(offset, sizeof(Integer))) {
            return std::nullopt;
        }
        Integer value = 0;
        for (std::size_t i = sizeof(Integer); i-- > 0;) {
            value =
                static_cast<Integer>((value << 8) | std::to_integer<Integer>(m_bytes[offset + i]));
        }
        return value;
    }

    // The trivially copyable record at offset, copied out in the host's byte order, or nothing
    // when it passes the end.
    template <typename Record>
    std::optional<Record> Copy(std::uint64_t offset) const {
        static_assert(std::is_trivially_copyable_v<Record>);
        if (!Contains(offset, sizeof(Record))) {
            return std::nullopt;
        }
        Record record;
        std::memcpy(&record, m_bytes.data() + offset, sizeof(Record));
        return record;
    }

private:
    std::span<const std::byte> m_bytes;
};

}  // namespace host
