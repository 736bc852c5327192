// Registry key paths as users type them on a command line.
#pragma once

#include <string>
#include <string_view>

namespace tools {

// key with a short root name (HKLM, HKCU, HKCR, HKU, HKCC; any case) as its first name replaced
// by the full one (HKEY_LOCAL_MACHINE, ...), as the registry tool of the platform reads keys;
// any other key unchanged. "HKLM\SOFTWARE" gives "HKEY_LOCAL_MACHINE\SOFTWARE".
std::string ExpandRootName(std::string_view key);

}  // namespace tools
