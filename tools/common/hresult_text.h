// Describing an HRESULT for a person reading an error message.
#pragma once

#include <string>

#include "platform/windows/windows_api.h"

namespace tools {

// "0x" and eight upper-case hex digits, and in parentheses the text that the platform's system
// message table holds for the code (for a Win32 failure, 0x8007xxxx, that of the Win32 error),
// when it is one of those the engine, the loaders and the registry give; e.g.
// "0x8007007E (The specified module could not be found.)". A text is as the table has it, its
// closing line break left off and an insertion such as %1 kept as it stands.
std::string DescribeHresult(HRESULT result);

}  // namespace tools
