// The one header through which the engine, the module and the tools reach the Windows API.
//
// On Windows it includes the platform's own headers, so the real functions are called. On every
// other host it includes this project's declarations of the same types, constants and functions,
// implemented in platform/ from what the engine expects of them.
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

#include "platform/com_api.h"
#include "platform/heap_api.h"
#include "platform/last_error_api.h"
#include "platform/library_api.h"
#include "platform/module_api.h"
#include "platform/oleaut_api.h"
#include "platform/process_api.h"
#include "platform/registry_api.h"
#include "platform/text_api.h"
#include "platform/win_types.h"

#endif

// WIDE("text") is a literal of WCHAR units on both builds: wchar_t on Windows, char16_t elsewhere.
#if defined(_WIN32)
#define WIDE_LITERAL_(text) L##text
#else
#define WIDE_LITERAL_(text) u##text
#endif
#define WIDE(text) WIDE_LITERAL_(text)
