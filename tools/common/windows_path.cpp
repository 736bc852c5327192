/*
 * Recognises absolute Windows paths by measuring their root, so that the boolean test only has to
 * compare that length with the whole path.
 */
#include "tools/common/windows_path.h"

namespace tools {

namespace {

bool IsDriveLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::size_t WindowsRootLength(std::string_view path) {
    if (path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == ':' && path[2] == '\\') {
        return 3;
    }
    if (!path.starts_with("\\\\")) {
        return 0;
    }
    const std::size_t serverEnd = path.find('\\', 2);
    // An empty server name, as in "\\\share\x", puts the next backslash at 2.
    if (serverEnd == std::string_view::npos || serverEnd == 2) {
        return 0;
    }
    const std::size_t shareEnd = path.find('\\', serverEnd + 1);
    if (shareEnd == std::string_view::npos || shareEnd == serverEnd + 1) {
        return 0;
    }
    // For "\\a\b\x" serverEnd is 3 and shareEnd 5, so the root is 6 long.
    return shareEnd + 1;
}

bool IsAbsoluteWindowsPath(std::string_view path) {
    const std::size_t root = WindowsRootLength(path);
    return root != 0 && root < path.size();
}

}  // namespace tools
