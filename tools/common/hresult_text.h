// Describing an HRESULT for a person reading an error message.
#pragma once

#include <string>

#include "platform/windows/windows_api.h"

namespace tools {

// "0x" and eight upper-case hex digits, and a short meaning in parentheses when one is known,
// e.g. "0x80020009 (syntax error in the script)".
std::string DescribeHresult(HRESULT result);

}  // namespace tools
