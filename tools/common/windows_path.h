// Recognising absolute Windows paths in command-line arguments, which name files as a Windows
// process would see them.
#pragma once

#include <cstddef>
#include <string_view>

namespace tools {

// The length of the root of an absolute Windows path: 3 for a drive letter, a colon and a
// backslash ("C:\"), the length of "\\server\share\" for a share (server and share not empty);
// 0 for any other path, relative ones and "C:x" included.
std::size_t WindowsRootLength(std::string_view path);

// True for an absolute Windows path that names something below its root, e.g.
// "C:\Program Files\x.dll" or "\\server\share\x.dll".
bool IsAbsoluteWindowsPath(std::string_view path);

}  // namespace tools
