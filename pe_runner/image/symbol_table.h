// Names for code addresses of a loaded image, from its exports and, when the image has one, its
// COFF symbol table, so that errors can say where the emulated code was.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pe_runner/image/pe_image.h"

namespace pe_runner {

class SymbolTable {
public:
    SymbolTable() = default;
    // The symbols of image as it lies at base; moduleName names addresses no symbol covers.
    SymbolTable(const PeImage& image, std::uint64_t base, std::string moduleName);

    // The nearest symbol at or below address, as "NAME+0x1c" (C++ names demangled), or
    // "MODULE+0x1234" inside the image where no symbol precedes; empty outside the image.
    std::string Describe(std::uint64_t address) const;

private:
    std::uint64_t m_base = 0;
    std::uint64_t m_size = 0;
    std::string m_moduleName;
    std::vector<std::pair<std::uint32_t, std::string>> m_symbols;  // by RVA
};

}  // namespace pe_runner
