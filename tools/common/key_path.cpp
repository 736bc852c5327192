/*
 * Replaces a short registry root name at the start of a key and passes other keys through
 * unchanged.
 */
#include "tools/common/key_path.h"

#include <algorithm>
#include <cctype>

namespace tools {

namespace {

struct RootName {
    std::string_view shortName;
    std::string_view fullName;
};

constexpr RootName kRootNames[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKCU", "HKEY_CURRENT_USER"},   {"HKCR", "HKEY_CLASSES_ROOT"},
    {"HKU", "HKEY_USERS"},          {"HKCC", "HKEY_CURRENT_CONFIG"},
};

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // With both ends given, std::equal is false for different lengths, so HKLMX does not match
    // HKLM.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) ==
               std::toupper(static_cast<unsigned char>(y));
    });
}

}  // namespace

std::string ExpandRootName(std::string_view key) {
    // Without a backslash the whole key is the root: "hku" becomes "HKEY_USERS".
    const std::string_view root = key.substr(0, key.find('\\'));
    for (const RootName& name : kRootNames) {
        if (EqualIgnoringAsciiCase(root, name.shortName)) {
            return std::string(name.fullName) + std::string(key.substr(root.size()));
        }
    }
    return std::string(key);
}

}  // namespace tools
