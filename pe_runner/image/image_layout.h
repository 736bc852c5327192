// The layout of a PE32+ image as its headers give it: the base, the sizes, the data directories
// and the sections; and the base relocations. Plain data, filled by ReadHeaders and
// ReadSectionTable (image_parts.h) and read by the other parts of the parser and by the mapping.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pe_runner {

enum ImageDirectory : std::uint32_t {
    kExportDirectory = 0,
    kImportDirectory = 1,
    kResourceDirectory = 2,
    kExceptionDirectory = 3,
    kSecurityDirectory = 4,
    kRelocationDirectory = 5,
    kTlsDirectory = 9,
    kDirectoryCount = 16,
};

struct DataDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
    bool Present() const { return rva != 0; }
};

struct ImageSection {
    std::string name;  // a long name ("/123") already looked up in the string table
    std::uint32_t rva = 0;
    std::uint32_t virtualBytes = 0;  // extent in the image
    std::uint32_t fileOffset = 0;
    std::uint32_t fileBytes = 0;  // bytes copied from the file (the rest is zero)
    std::uint32_t characteristics = 0;
};

// A base relocation that moves with the image: a 64-bit (DIR64) or 32-bit (HIGHLOW) address.
struct ImageRelocation {
    std::uint32_t rva = 0;
    std::uint8_t type = 0;
};

struct ImageLayout {
    std::uint64_t preferredBase = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;
    std::uint32_t entryPointRva = 0;
    std::uint32_t sectionAlignment = 0;
    std::uint16_t operatingSystemVersion = 0;  // major << 8 | minor, as the header says
    std::uint16_t subsystemVersion = 0;        // major << 8 | minor
    std::uint16_t dllCharacteristics = 0;
    bool relocatable = false;  // the file header does not say its relocations were stripped
    std::uint32_t sectionCount = 0;
    std::uint64_t sectionTable = 0;  // file offset
    std::uint32_t symbolTable = 0;   // file offset of the COFF symbols, 0: none
    std::uint32_t symbolCount = 0;
    DataDirectory directories[kDirectoryCount];
    std::vector<ImageSection> sections;
};

}  // namespace pe_runner
