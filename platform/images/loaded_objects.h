// The ELF objects that the dynamic linker has loaded into the process, identified by their load
// addresses as module handles. Internal to platform/.
//
// These functions read only the dynamic linker's own lists and take no lock of the platform, so
// that a library's static constructors, which run inside dlopen, may call them.
#pragma once

#include <optional>
#include <string>

#include "platform/windows/module_api.h"

namespace host {

// The load address of the loaded object that holds address, or null when none does.
HMODULE LoadedObjectAt(const void* address);

// The full path, lexically normalised, of the file of the loaded object whose load address is
// base; for null, the program's. Nothing when base is no object's load address or the object has
// no file.
std::optional<std::string> LoadedObjectPath(HMODULE base);

}  // namespace host
