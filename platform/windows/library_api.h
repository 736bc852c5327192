// Host declarations of the library loader and the resource functions.
//
// A file loaded with a data-file flag is a data module: its bytes are mapped read-only (once per
// file while any module of it is loaded) and only its resources are looked up; none of its code
// runs. Windows PE images (PE32 and PE32+), ELF objects that carry a compiled resource (.res)
// image in a section named ".rsrc", and bare .res files are accepted. A data load of the full
// path of a library loaded as code reads that library's resources as it was loaded, without
// looking at the file again. A file loaded without
// those flags is a code module: a host shared library, loaded by the dynamic linker, whose handle
// is its load address and whose entry point "DllMain", when it exports one, is called as the
// Windows loader calls a DLL's.
//
// A data module's handle is the address of its bytes with the low bit set, so it is never the
// handle of a code module. Every function here may be called from any thread; the module table
// is guarded by one lock, held also while an entry point runs, as the Windows loader lock is.
#pragma once

#include "platform/windows/module_api.h"
#include "platform/windows/win_types.h"

struct HRSRC__;
using HRSRC = HRSRC__*;
using HANDLE = void*;
using HGLOBAL = HANDLE;

constexpr DWORD MAX_PATH = 260;

// LoadLibraryExW flags that load a file as data.
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;

// The reasons an entry point is called for.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

// GetModuleHandleExW flags.
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// Resource names and types: an integer identifier below 0x10000 in the place of a string.
#define MAKEINTRESOURCEW(id) \
    (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(id))))
#define IS_INTRESOURCE(resource) ((reinterpret_cast<ULONG_PTR>(resource) >> 16) == 0)

#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_MESSAGETABLE MAKEINTRESOURCEW(11)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_MANIFEST MAKEINTRESOURCEW(24)

// Resource languages.
constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD LANG_ENGLISH = 0x09;
constexpr WORD SUBLANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_ENGLISH_US = 0x01;
constexpr WORD MAKELANGID(WORD primary, WORD sub) {
    return static_cast<WORD>((sub << 10) | primary);
}

extern "C" {

// Loads file, a path in UTF-16 (relative paths from the current directory; there is no search
// path, and flags other than the data-file flags are ignored). reserved must be null
// (ERROR_INVALID_PARAMETER).
//
// With a data-file flag: a data module. ERROR_FILE_NOT_FOUND for a missing file,
// ERROR_PATH_NOT_FOUND when a part of the path on the way is no directory, ERROR_ACCESS_DENIED
// for a file that cannot be read or is no regular file, ERROR_INVALID_NAME for a path holding a
// lone surrogate, ERROR_BAD_EXE_FORMAT for an empty file, a file of no accepted kind, and one
// whose structure passes the end of the file or is otherwise malformed (every offset and size is
// checked when the file is loaded).
//
// Without one: a code module, as LoadLibraryW. ERROR_MOD_NOT_FOUND for a missing file,
// ERROR_BAD_EXE_FORMAT for a Windows PE image (its code cannot run here) and for any file that
// the dynamic linker refuses, ERROR_DLL_INIT_FAILED when DllMain returns FALSE for
// DLL_PROCESS_ATTACH (DllMain is then called for DLL_PROCESS_DETACH and the library unloaded, as
// on Windows). Loading a library that is loaded already gives its handle again and counts one
// more reference; DllMain is called only for the first.
HMODULE WINAPI LoadLibraryExW(LPCWSTR file, HANDLE reserved, DWORD flags);

// LoadLibraryExW(file, nullptr, 0).
HMODULE WINAPI LoadLibraryW(LPCWSTR file);

// Releases a data module, or drops one reference to a code module and at the last calls its
// DllMain for DLL_PROCESS_DETACH and unloads it, which runs its static destructors. FALSE with
// ERROR_INVALID_HANDLE for a handle that LoadLibraryExW did not give or that was freed.
BOOL WINAPI FreeLibrary(HMODULE module);

// The resource of type and name in module: each an integer (MAKEINTRESOURCEW; null is 0), "#"
// and a decimal number up to 65535 (that integer), or a string compared without regard to case.
// Of several languages, LANG_NEUTRAL is taken, else English (United States), else the first in
// the file. A code module's resources are those of the .rsrc section of its file. Null with
// ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND; ERROR_RESOURCE_DATA_NOT_FOUND
// for a module without resources and for a null module (the program's own resources are not
// read); ERROR_INVALID_HANDLE for a handle that is no loaded module.
HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);

// As FindResourceW, but only the resource of exactly language: ERROR_RESOURCE_LANG_NOT_FOUND when
// type and name are there in other languages only.
HRSRC WINAPI FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);

// The resource's bytes, valid while module stays loaded; they must not be written. Null with
// ERROR_INVALID_HANDLE when resource is no resource that FindResourceW found in module.
HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource);

// resource itself: the bytes need no locking.
LPVOID WINAPI LockResource(HGLOBAL resource);

// The size of the resource in bytes; 0 with ERROR_INVALID_HANDLE as for LoadResource.
DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource);

// Writes the full path of the loaded ELF object whose load address is module (null: the program)
// and its NUL to buffer and returns the units before the NUL. When it does not fit, writes
// size - 1 units and a NUL and returns size with ERROR_INSUFFICIENT_BUFFER (size 0: writes
// nothing and returns 0). 0 with ERROR_MOD_NOT_FOUND when module is no load address, which
// includes data modules; ERROR_INVALID_PARAMETER for a null buffer.
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, nameOrAddress is an address, and *module becomes
// the load address of the loaded ELF object that holds it; a reference to a code module is
// counted unless GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT is given (other objects are not
// counted). Without it, as GetModuleHandleW(nameOrAddress), counting nothing. FALSE with
// *module null and ERROR_MOD_NOT_FOUND when there is no such module; ERROR_INVALID_PARAMETER for
// a null module or other flags.
BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR nameOrAddress, HMODULE* module);
}
