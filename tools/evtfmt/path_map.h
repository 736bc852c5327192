// Mapping the Windows paths of message files, as a hive registered on Windows holds them, to
// files on this host (evtfmt --map).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace evtfmt {

// Owns a list of mappings, each a Windows folder and the host folder that stands for it.
class PathMap {
public:
    // Adds mapping, "WINDOWS_PREFIX=HOST_DIR" (split at the first '='): WINDOWS_PREFIX an
    // absolute Windows path ("C:\Program Files\Tarvon", "C:\", "\\server\share"), HOST_DIR not
    // empty. False with error for anything else.
    bool Add(std::string_view mapping, std::string& error);

    // path as this host reads it. A path that starts with a mapped WINDOWS_PREFIX (compared as
    // the platform compares names, without regard to case) and goes on with a backslash or ends
    // there is HOST_DIR and the rest of the path, its backslashes made slashes; the longest such
    // prefix counts. Any other path is returned unchanged.
    std::u16string Map(std::u16string_view path) const;

    // Every path of paths mapped by Map.
    std::vector<std::u16string> MapAll(const std::vector<std::u16string>& paths) const;

private:
    struct Mapping {
        // Without trailing backslashes.
        std::u16string windowsPrefix;
        // Without trailing slashes, unless it is "/".
        std::u16string hostDirectory;
    };

    std::vector<Mapping> m_mappings;
};

}  // namespace evtfmt
