// Printing tokens one per line.
#pragma once

#include <string>

#include "platform/windows/windows_api.h"

namespace regscript {

// token as one line of UTF-8: a backslash as "\\", and every unit below 0x20 and every lone
// surrogate as "\u" with four upper-case hex digits. No line end is added.
std::string EscapeToken(LPCWSTR token);

}  // namespace regscript
