// Whether a file is a Windows image for x64, whose registration an installer writes in the
// 64-bit view of the registry.
#pragma once

#include <string>

namespace plan {

// True when the file at path is a PE image whose machine is x64 (0x8664).
bool IsX64Image(const std::string& path);

}  // namespace plan
