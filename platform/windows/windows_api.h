// platform/windows: the Windows declarations.
//
// This folder stands in for the Windows SDK headers on every host that is not Windows: the types
// (win_types.h), the error and HRESULT codes (win_errors.h), and one header per group of
// functions (*_api.h), each saying what its functions promise. It holds declarations only; the
// registry, images and runtime folders beside it implement them.
//
// windows_api.h is the one header through which the engine, the module and the tools reach the
// Windows API. On Windows it includes the platform's own headers, so the real functions are
// called; elsewhere it includes the declarations of this folder.
#pragma once

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// windows.h comes first: the other headers rely on what it declares.
#include <windows.h>

#include <malloc.h>
#include <objbase.h>
#include <oleauto.h>

#else

#include "platform/windows/com_api.h"
#include "platform/windows/heap_api.h"
#include "platform/windows/last_error_api.h"
#include "platform/windows/library_api.h"
#include "platform/windows/module_api.h"
#include "platform/windows/oleaut_api.h"
#include "platform/windows/process_api.h"
#include "platform/windows/registry_api.h"
#include "platform/windows/text_api.h"
#include "platform/windows/win_types.h"

#endif

// WIDE("text") is a literal of WCHAR units on both builds: wchar_t on Windows, char16_t elsewhere.
#if defined(_WIN32)
#define WIDE_LITERAL_(text) L##text
#else
#define WIDE_LITERAL_(text) u##text
#endif
#define WIDE(text) WIDE_LITERAL_(text)
