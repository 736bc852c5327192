// platform/images: images and modules.
//
// This folder stands in for the Windows loader: LoadLibraryExW, FreeLibrary and the resource
// functions over a table of loaded modules (library_loader.cpp), and the module functions above
// it (module.cpp). Data modules are files mapped once and read for their resources only: Windows
// PE images (pe_resources.h), ELF objects with a ".rsrc" section (elf_sections.h) and bare .res
// files (res_file.h), each reader filling one resource index (resource_index.h). Code modules are
// host shared libraries whose entry point is called as a DLL's. It promises the Windows
// functions' results for the images it accepts, and a clear error for every other file.
//
// This header: what the library loader offers the rest of platform/ and the host tools beyond
// the Windows functions of platform/windows/library_api.h. Host builds only.
#pragma once

#include <string>

#include "platform/windows/library_api.h"

namespace host {

// The export procName of module, a code module that LoadLibraryExW loaded: ERROR_SUCCESS with
// *proc set; ERROR_MOD_NOT_FOUND when module is no such module; ERROR_PROC_NOT_FOUND when the
// library itself (not a library it depends on) defines no such symbol, and for an ordinal.
LONG FindLibraryExport(HMODULE module, LPCSTR procName, FARPROC* proc);

// Counts one more load of module when it is a code module that LoadLibraryExW loaded, as
// GetModuleHandleExW does without GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT; any other handle
// is left alone.
void AddLibraryReference(HMODULE module);

// Why the calling thread's last LoadLibraryExW of code failed, in words, for a tool to show:
// the dynamic linker's message, or that a Windows image cannot run here. Empty after a success.
std::string LastLibraryLoadMessage();

}  // namespace host
