/*
 * Decides whether raw registry bytes fit one of the plain forms, and spells out types and bytes
 * for the rest. AsText, AsTextList and AsNumber each test the type first, so at most one of them
 * accepts a given value, and each returns nothing when the layout is off.
 */
#include "tools/plan/registry_data_forms.h"

#include <cstring>

namespace plan {

namespace {

std::u16string Units(const std::vector<BYTE>& bytes) {
    // An odd last byte would be dropped here, so callers test for an even size first.
    std::u16string units(bytes.size() / 2, u'\0');
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    return units;
}

}  // namespace

std::optional<std::u16string> AsText(const RegistryData& data) {
    if ((data.type != REG_SZ && data.type != REG_EXPAND_SZ) || data.bytes.size() % 2 != 0) {
        return std::nullopt;
    }
    const std::u16string units = Units(data.bytes);
    // The first NUL must be the last unit: "AB" NUL passes with 2 == 3 - 1, a second NUL fails.
    // Without the empty test, no units would pass, as npos equals 0 - 1.
    if (units.empty() || units.find(u'\0') != units.size() - 1) {
        return std::nullopt;
    }
    return units.substr(0, units.size() - 1);
}

std::optional<std::vector<std::u16string>> AsTextList(const RegistryData& data) {
    if (data.type != REG_MULTI_SZ || data.bytes.size() % 2 != 0) {
        return std::nullopt;
    }
    const std::u16string units = Units(data.bytes);
    if (units.empty() || units.back() != u'\0') {
        return std::nullopt;
    }
    // This takes off the list's closing NUL. "a" NUL "b" NUL NUL leaves "a" NUL "b" NUL, which
    // gives a and b; a single NUL leaves nothing and gives an empty list.
    const std::u16string_view items(units.data(), units.size() - 1);
    if (!items.empty() && items.back() != u'\0') {
        return std::nullopt;
    }
    std::vector<std::u16string> list;
    for (std::size_t start = 0; start < items.size();) {
        const std::size_t end = items.find(u'\0', start);
        list.emplace_back(items.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

std::optional<DWORD> AsNumber(const RegistryData& data) {
    if (data.type != REG_DWORD || data.bytes.size() != 4) {
        return std::nullopt;
    }
    const std::vector<BYTE>& b = data.bytes;
    // The top byte is widened first, since shifting it as an int could reach the sign bit.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<DWORD>(b[3]) << 24);
}

std::optional<std::string> TypeName(DWORD type) {
    // The position is the type's number, from 0 for REG_NONE to 11 for REG_QWORD, so the order
    // must stay.
    static const char* const kNames[] = {
        "REG_NONE",
        "REG_SZ",
        "REG_EXPAND_SZ",
        "REG_BINARY",
        "REG_DWORD",
        "REG_DWORD_BIG_ENDIAN",
        "REG_LINK",
        "REG_MULTI_SZ",
        "REG_RESOURCE_LIST",
        "REG_FULL_RESOURCE_DESCRIPTOR",
        "REG_RESOURCE_REQUIREMENTS_LIST",
        "REG_QWORD",
    };
    if (type >= std::size(kNames)) {
        return std::nullopt;
    }
    return kNames[type];
}

std::string HexDigits(const std::vector<BYTE>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const BYTE byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

}  // namespace plan
