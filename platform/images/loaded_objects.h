// The ELF objects that the dynamic linker has loaded into the process, identified by their load
// addresses as module handles. Internal to platform/.
//
// These functions read the dynamic linker's own lists and take no lock of the platform but the
// kept names' own, which is never held across a call of the dynamic linker, so that a library's
// static constructors, which run inside dlopen, may call them.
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

// Keeps GetModuleFileNameW's name of the loaded object whose load address is base while this
// lives, so that the name is given without asking the dynamic linker. The owner holds a
// reference of the dynamic linker to the object for all its life, so that no other object can
// load at base under the kept name. Nothing is kept when the name depends on more than the
// object (a path relative to the working folder); GetModuleFileNameW then asks as for any other
// object.
class KeptModuleName {
public:
    explicit KeptModuleName(HMODULE base);
    ~KeptModuleName();
    KeptModuleName(const KeptModuleName&) = delete;
    KeptModuleName& operator=(const KeptModuleName&) = delete;

private:
    HMODULE m_base;
    bool m_kept;
};

}  // namespace host
