// File paths between the UTF-16 of the Windows functions and the UTF-8 of the host's file
// system. Host builds only; the host tools use them too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host {

// path in UTF-8; nothing when it holds a lone surrogate, which UTF-8 cannot hold.
std::optional<std::string> FileSystemPath(std::u16string_view path);

// path in UTF-16; bytes that are no UTF-8 become U+FFFD.
std::u16string WidePath(std::string_view path);

}  // namespace host
