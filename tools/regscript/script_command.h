// regscript register | unregister: runs a registry script against a hive.
#pragma once

#include <string>
#include <vector>

namespace regscript {

// arguments are those after the command word. Exit status: 0 when the script ran, 1 when the
// engine failed (the hive keeps what the engine and its roll-back left), 2 for wrong usage or a
// script or hive that cannot be read or written (the hive untouched). asPlan ("regscript plan"):
// the plan's options are taken too, the run is made on the hive in memory, what it changed is
// written as a plan and nothing is saved; the exit status is the same, 2 also when the plan
// cannot be written.
int RunScriptCommand(bool registerMode, const std::vector<std::string>& arguments,
                     bool asPlan = false);

}  // namespace regscript
