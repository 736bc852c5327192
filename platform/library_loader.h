// What the library loader offers the rest of platform/ and the host tools beyond the Windows
// functions of platform/library_api.h. Host builds only.
#pragma once

#include <string>

#include "platform/library_api.h"

namespace host {

// The export procName of module, a code module that LoadLibraryExW loaded: ERROR_SUCCESS with
// *proc set; ERROR_MOD_NOT_FOUND when module is no such module; ERROR_PROC_NOT_FOUND when the
// library itself (not a library it depends on) defines no such symbol, and for an ordinal.
LONG FindLibraryExport(HMODULE module, LPCSTR procName, FARPROC* proc);

// Why the calling thread's last LoadLibraryExW of code failed, in words, for a tool to show:
// the dynamic linker's message, or that a Windows image cannot run here. Empty after a success.
std::string LastLibraryLoadMessage();

}  // namespace host
