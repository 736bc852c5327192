// The handlers of the runner's imports, one table per system DLL (or per group of a DLL's
// functions), each defined in the file named for the DLL.
#pragma once

#include <span>

#include "pe_runner/system/import_table.h"

namespace pe_runner {

// ADVAPI32: the registry, served by the host platform's registry.
std::span<const ImportDefinition> Advapi32Imports();
// KERNEL32: errors, locks, thread-local storage, synchronisation, memory, debugging, text.
std::span<const ImportDefinition> Kernel32Imports();
// KERNEL32: the exception functions (exception_dispatch.h).
std::span<const ImportDefinition> Kernel32ExceptionImports();
// KERNEL32: modules and resources, the runner's own.
std::span<const ImportDefinition> Kernel32ModuleImports();
// msvcrt: memory and string functions, the heap, errno and start-up.
std::span<const ImportDefinition> MsvcrtImports();
// ole32: the task allocator and object creation.
std::span<const ImportDefinition> Ole32Imports();
// OLEAUT32: number conversion.
std::span<const ImportDefinition> OleAut32Imports();
// USER32: character stepping.
std::span<const ImportDefinition> User32Imports();

}  // namespace pe_runner
