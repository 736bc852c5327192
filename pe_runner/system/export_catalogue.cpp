/*
 * Looks up system DLLs and translates between their function names and ordinals. A DLL listed in
 * kFixedOrdinals is answered from that table alone; for others the ordinal is the position in the
 * sorted export list, counted from 1.
 */
#include "pe_runner/system/export_catalogue.h"

#include <algorithm>

#include "pe_runner/system/import_table.h"

namespace pe_runner {

namespace {

struct FixedOrdinal {
    std::string_view dll;
    std::uint16_t ordinal;
    std::string_view function;
};

// OLEAUT32 exports by the same ordinals on every Windows; programs import by them.
constexpr FixedOrdinal kFixedOrdinals[] = {
    {"OLEAUT32.dll", 277, "VarUI4FromStr"},
};

// Compares exactly, so the table must spell a DLL as the catalogue does.
bool HasFixedOrdinals(const CatalogueDll& dll) {
    return std::any_of(std::begin(kFixedOrdinals), std::end(kFixedOrdinals),
                       [&](const FixedOrdinal& fixed) { return fixed.dll == dll.name; });
}

}  // namespace

const CatalogueDll* FindCatalogueDll(std::string_view name) {
    for (const CatalogueDll& dll : CatalogueDlls()) {
        if (SameDll(dll.name, name)) {
            return &dll;
        }
    }
    return nullptr;
}

bool Exports(const CatalogueDll& dll, std::string_view function) {
    // Binary search works only while the exports stay in byte order.
    return std::binary_search(dll.exports.begin(), dll.exports.end(), function);
}

std::optional<std::string_view> FunctionAtOrdinal(const CatalogueDll& dll, std::uint16_t ordinal) {
    if (HasFixedOrdinals(dll)) {
        for (const FixedOrdinal& fixed : kFixedOrdinals) {
            if (fixed.dll == dll.name && fixed.ordinal == ordinal) {
                return fixed.function;
            }
        }
        // Does not fall back to positions, which would give a wrong function: for OLEAUT32.dll,
        // 277 gives VarUI4FromStr and an unlisted ordinal gives nothing.
        return std::nullopt;
    }
    // Ordinal 0 would index before the list. With three exports, 3 gives the last and 4 is
    // refused.
    if (ordinal == 0 || ordinal > dll.exports.size()) {
        return std::nullopt;
    }
    return dll.exports[ordinal - 1];
}

std::optional<std::uint16_t> OrdinalOf(const CatalogueDll& dll, std::string_view function) {
    if (HasFixedOrdinals(dll)) {
        for (const FixedOrdinal& fixed : kFixedOrdinals) {
            if (fixed.dll == dll.name && fixed.function == function) {
                return fixed.ordinal;
            }
        }
        return std::nullopt;
    }
    const auto found = std::lower_bound(dll.exports.begin(), dll.exports.end(), function);
    // lower_bound may stop at a later name, so equality is checked too. A list longer than 0xFFFF
    // is refused because its positions may not fit an ordinal.
    if (found == dll.exports.end() || *found != function || dll.exports.size() > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(found - dll.exports.begin() + 1);
}

}  // namespace pe_runner
