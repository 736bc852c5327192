// Host declarations of the OLE Automation types and conversions the engine uses.
#pragma once

#include "platform/windows/win_types.h"

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using VARTYPE = std::uint16_t;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_BYREF = 0x4000;

extern "C" {

// Converts decimal text (0 to 4294967295, with optional leading and trailing spaces) to a number.
// Other text gives DISP_E_TYPEMISMATCH, a number that does not fit DISP_E_OVERFLOW.
HRESULT WINAPI VarUI4FromStr(OLECHAR* text, LCID locale, ULONG flags, ULONG* result);
}
