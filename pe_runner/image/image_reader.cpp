/*
 * Reads the image as it would lie in memory, straight from the file's bytes and without building a
 * mapping. ImageBytes does the work: it finds the headers or section that holds an RVA and copies
 * from there, and ImageString fetches through it one character at a time. The layout is shared by
 * reference and filled in by the header readers, so RVA reads work only once the section table has
 * been read.
 */
#include "pe_runner/image/image_reader.h"

#include <algorithm>

namespace pe_runner {

bool ImageReader::Refuse(const std::string& what) const {
    *m_error = std::string(m_fileName) + ": " + what;
    return false;
}

// A read may cross from one region into the next, so each turn copies up to the end of the current
// region. On failure, the bytes of earlier turns are already in out.
bool ImageReader::ImageBytes(std::uint64_t rva, void* out, std::size_t bytes) const {
    auto* target = static_cast<std::uint8_t*>(out);
    while (bytes > 0) {
        std::size_t taken = 0;
        if (rva < m_layout.sizeOfHeaders) {
            taken = std::min<std::uint64_t>(bytes, m_layout.sizeOfHeaders - rva);
            std::memcpy(target, m_file.data() + rva, taken);
        } else {
            const ImageSection* section = SectionAt(rva);
            if (section == nullptr) {
                return false;
            }
            const std::uint64_t into = rva - section->rva;
            taken = std::min<std::uint64_t>(bytes, section->virtualBytes - into);
            // With 0x200 file bytes, a 16-byte read at 0x1F8 into the section copies 8 bytes and
            // zeroes 8.
            const std::uint64_t fromFile =
                into < section->fileBytes
                    ? std::min<std::uint64_t>(taken, section->fileBytes - into)
                    : 0;
            if (fromFile != 0) {
                std::memcpy(target, m_file.data() + section->fileOffset + into, fromFile);
            }
            std::memset(target + fromFile, 0, taken - fromFile);
        }
        target += taken;
        rva += taken;
        bytes -= taken;
    }
    return true;
}

const ImageSection* ImageReader::SectionAt(std::uint64_t rva) const {
    for (const ImageSection& section : m_layout.sections) {
        if (rva >= section.rva && rva - section.rva < section.virtualBytes) {
            return &section;
        }
    }
    return nullptr;
}

bool ImageReader::ImageString(std::uint64_t rva, std::string& text) const {
    text.clear();
    // The terminator must be among the first 4096 bytes, so the longest text is 4095 characters.
    for (std::size_t i = 0; i < kMaxNameBytes; ++i) {
        char unit = 0;
        if (!ImageValue(rva + i, unit)) {
            return false;
        }
        if (unit == 0) {
            return true;
        }
        text += unit;
    }
    return false;
}

bool ImageReader::RvaOfAddress(std::uint64_t address, std::uint32_t& rva) const {
    if (address < m_layout.preferredBase ||
        address - m_layout.preferredBase >= m_layout.sizeOfImage) {
        return false;
    }
    rva = static_cast<std::uint32_t>(address - m_layout.preferredBase);
    return true;
}

}  // namespace pe_runner
