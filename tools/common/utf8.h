// Conversions between the UTF-8 of command lines and files and the WCHAR text of the engine.
#pragma once

#include <string>
#include <string_view>

#include "platform/windows/windows_api.h"

namespace tools {

// text decoded from UTF-8; an invalid sequence becomes U+FFFD.
std::basic_string<WCHAR> FromUtf8(std::string_view text);

// text encoded as UTF-8; a lone surrogate becomes U+FFFD.
std::string ToUtf8(std::basic_string_view<WCHAR> text);

}  // namespace tools
