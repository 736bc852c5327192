// Bounds-checked reads of a PE file and of the image it describes, for the parts of the parser.
//
// ImageReader lends the file's bytes and the layout read so far (it owns neither) and the error
// text of the parse. Every read checks its offset and size and reports false instead of reading
// outside the bytes; Refuse records why the file is refused.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "pe_runner/image/image_layout.h"

namespace pe_runner {

class ImageReader {
public:
    // Longest string read from the image.
    static constexpr std::size_t kMaxNameBytes = 4096;

    ImageReader(std::span<const std::uint8_t> file, const ImageLayout& layout,
                std::string_view fileName, std::string& error)
        : m_file(file), m_layout(layout), m_fileName(fileName), m_error(&error) {}

    // Sets the error to "FILE: what"; always false.
    bool Refuse(const std::string& what) const;

    std::span<const std::uint8_t> File() const { return m_file; }
    const ImageLayout& Layout() const { return m_layout; }

    // Little-endian integers from the file at offset; false when they pass its end.
    template <typename T>
    bool FileValue(std::uint64_t offset, T& value) const {
        if (offset > m_file.size() || m_file.size() - offset < sizeof(T)) {
            return false;
        }
        std::memcpy(&value, m_file.data() + offset, sizeof(T));
        return true;
    }

    // Copies bytes of the image at rva as the loader maps it: from the headers or from one
    // section (zero past its file data). False when any byte lies outside those.
    bool ImageBytes(std::uint64_t rva, void* out, std::size_t bytes) const;

    template <typename T>
    bool ImageValue(std::uint64_t rva, T& value) const {
        return ImageBytes(rva, &value, sizeof(T));
    }

    // A NUL-terminated string of the image at rva, at most kMaxNameBytes long.
    bool ImageString(std::uint64_t rva, std::string& text) const;

    // An address of the image (relative to the preferred base) as an RVA below SizeOfImage.
    bool RvaOfAddress(std::uint64_t address, std::uint32_t& rva) const;

private:
    const ImageSection* SectionAt(std::uint64_t rva) const;

    std::span<const std::uint8_t> m_file;
    const ImageLayout& m_layout;
    std::string_view m_fileName;
    std::string* m_error;
};

}  // namespace pe_runner
