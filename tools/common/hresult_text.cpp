#include "tools/common/hresult_text.h"

#include <cstdio>

namespace tools {

namespace {

struct Meaning {
    HRESULT result;
    const char* text;
};

constexpr Meaning kMeanings[] = {
    {DISP_E_EXCEPTION, "syntax error in the script"},
    {DISP_E_TYPEMISMATCH, "the text is not a number"},
    {DISP_E_OVERFLOW, "the number is too large"},
    {E_OUTOFMEMORY, "out of memory"},
    {E_INVALIDARG, "invalid argument"},
    {E_POINTER, "invalid pointer"},
    {E_FAIL, "unspecified failure"},
    {E_NOTIMPL, "not implemented"},
};

// Win32 errors that registry work and script loading produce, by code.
struct Win32Meaning {
    DWORD code;
    const char* text;
};

constexpr Win32Meaning kWin32Meanings[] = {
    {2, "the system cannot find the file specified"},
    {3, "the system cannot find the path specified"},
    {5, "access is denied"},
    {6, "the handle is invalid"},
    {8, "not enough memory"},
    {87, "the parameter is incorrect"},
    {122, "the data area passed to a system call is too small"},
    {161, "the specified path is invalid"},
    {193, "the file is not a valid module"},
    {234, "more data is available"},
    {259, "no more data is available"},
    {534, "arithmetic result exceeded 32 bits"},
    {1018, "the key has been marked for deletion"},
    {1113, "no mapping for the Unicode character exists in the target code page"},
    {1813, "the resource type cannot be found in the file"},
    {1814, "the resource name cannot be found in the file"},
};

const char* MeaningOf(HRESULT result) {
    for (const Meaning& meaning : kMeanings) {
        if (meaning.result == result) {
            return meaning.text;
        }
    }
    const DWORD value = static_cast<DWORD>(result);
    if ((value & 0xFFFF0000u) == 0x80070000u) {
        for (const Win32Meaning& meaning : kWin32Meanings) {
            if (meaning.code == (value & 0xFFFFu)) {
                return meaning.text;
            }
        }
    }
    return nullptr;
}

}  // namespace

std::string DescribeHresult(HRESULT result) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08X", static_cast<unsigned>(result));
    std::string text = hex;
    if (const char* meaning = MeaningOf(result)) {
        text += " (";
        text += meaning;
        text += ")";
    }
    return text;
}

}  // namespace tools
