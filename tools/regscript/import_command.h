// regscript import: merges a registry editor file into the hive.
#pragma once

#include <string>
#include <vector>

namespace regscript {

// arguments are those after the command word. Exit status: 0 when imported and saved, 1 when the
// file is not a well-formed registry file or a change it makes fails (the hive is then left as
// it was), 2 for wrong usage, a file or hive that cannot be read, or a hive that cannot be saved.
int RunImportCommand(const std::vector<std::string>& arguments);

}  // namespace regscript
