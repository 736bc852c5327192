/*
 * Turns a code address of a loaded image into readable text. The constructor gathers exports and
 * COFF symbols into one list sorted by RVA, and Describe does a binary search in it for the
 * nearest entry at or below the address. The search depends on that sort. Names are stored raw and
 * demangled when an address is described.
 */
#include "pe_runner/image/symbol_table.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pe_runner {

namespace {

std::string Demangled(const std::string& name) {
    int status = 0;
    // The demangler allocates the text, which must go back through free. A name it cannot read
    // gives null and is used as it is.
    char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (readable == nullptr) {
        return name;
    }
    std::string text(readable);
    std::free(readable);
    return text;
}

std::string Offset(const std::string& name, std::uint64_t offset) {
    char text[32];
    std::snprintf(text, sizeof(text), "+0x%llx", static_cast<unsigned long long>(offset));
    return name + text;
}

}  // namespace

SymbolTable::SymbolTable(const PeImage& image, std::uint64_t base, std::string moduleName)
    : m_base(base), m_size(image.SizeOfImage()), m_moduleName(std::move(moduleName)) {
    for (const ImageExport& entry : image.Exports()) {
        // A forwarded export's RVA points at the forwarder's text, not at code.
        if (!entry.forwarded) {
            m_symbols.emplace_back(entry.rva, entry.name);
        }
    }
    for (const ImageSymbol& symbol : image.Symbols()) {
        m_symbols.emplace_back(symbol.rva, symbol.name);
    }
    // Exports first among equal addresses: the stable sort keeps their order.
    std::stable_sort(m_symbols.begin(), m_symbols.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::string SymbolTable::Describe(std::uint64_t address) const {
    if (address < m_base || address - m_base >= m_size) {
        return "";
    }
    const auto rva = static_cast<std::uint32_t>(address - m_base);
    // This finds the first symbol above the address, so the one before it is the nearest: with
    // symbols at 0x1000 and 0x1400, RVA 0x1410 gives 0x1400 and the offset 0x10.
    auto found = std::upper_bound(
        m_symbols.begin(), m_symbols.end(), rva,
        [](std::uint32_t value, const auto& entry) { return value < entry.first; });
    if (found == m_symbols.begin()) {
        return Offset(m_moduleName, rva);
    }
    // The first of the symbols at the nearest address.
    const std::uint32_t nearest = std::prev(found)->first;
    found = std::lower_bound(
        m_symbols.begin(), found, nearest,
        [](const auto& entry, std::uint32_t value) { return entry.first < value; });
    return Offset(Demangled(found->second), rva - nearest);
}

}  // namespace pe_runner
