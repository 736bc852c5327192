// Binding an image's imports when it is loaded, as the Windows loader binds them: each import
// names a system DLL and a function (or an ordinal) that the DLL must export on the oldest
// Windows the image's header admits, and that the runner must serve.
//
// ResolveImport gives the runner's definition of an import, or the reason the load is refused:
// Windows' reasons (the DLL does not export the function; the function is newer than the oldest
// Windows the image admits) worded as Windows' verdicts, and the runner's own (it does not serve
// the function, or knows no such DLL) worded as the runner's, so that nobody mistakes one for
// the other. Every message starts with DLL!function.
#pragma once

#include <string>

#include "pe_runner/image/pe_image.h"
#include "pe_runner/system/import_table.h"

namespace pe_runner {

// The oldest Windows that image's header admits: the later of its operating-system and
// subsystem versions, and at least the first Windows for x64.
WindowsVersion OldestWindows(const PeImage& image);

// "6.0" for 0x0600.
std::string WindowsVersionText(WindowsVersion version);

struct ResolvedImport {
    std::string function;  // the name, also of an import by ordinal
    const ImportDefinition* definition = nullptr;
};

// The runner's definition of import for an image that admits oldest; false with refusal set
// when the load must be refused.
bool ResolveImport(const ImageImport& import, WindowsVersion oldest, ResolvedImport& resolved,
                   std::string& refusal);

}  // namespace pe_runner
