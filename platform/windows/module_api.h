// Host declarations of the module look-up functions.
#pragma once

#include "platform/windows/win_types.h"

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using FARPROC = INT_PTR(WINAPI*)();

extern "C" {

// A handle to an already loaded module; null with ERROR_MOD_NOT_FOUND for any other name.
// "Advapi32.dll" (in any letter case, with or without ".dll") is always loaded.
HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);

// The address of an exported function of a built-in module or of a library that LoadLibraryExW
// loaded as code (a symbol that the library itself defines); null with ERROR_PROC_NOT_FOUND, or
// ERROR_MOD_NOT_FOUND for any other module.
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);
}
