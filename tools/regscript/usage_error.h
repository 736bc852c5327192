// The failure of a regscript command line that is used wrongly.
#pragma once

#include <string>

namespace regscript {

// Writes message and the pointer to --help to standard error; the exit status of wrong usage, 2.
int UsageError(const std::string& message);

}  // namespace regscript
