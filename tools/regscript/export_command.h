// regscript export: prints a hive, or one key of it, in the registry editor's text format.
#pragma once

#include <string>
#include <vector>

namespace regscript {

// arguments are those after the command word. Exit status: 0 when printed or written, 1 when KEY
// does not exist, 2 for wrong usage, a hive that cannot be read or an --output file that cannot
// be written.
int RunExportCommand(const std::vector<std::string>& arguments);

}  // namespace regscript
