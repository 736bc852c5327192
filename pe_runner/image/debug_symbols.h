// Symbols for a stripped image from the separate debug file it links to, so that errors can name
// the functions of a shipped DLL too.
#pragma once

#include <string>

#include "pe_runner/image/pe_image.h"

namespace pe_runner {

// When image has no symbols of its own and names a debug file, reads that file from beside path
// (where image was read from) and, if its CRC-32 is the one the link records, adds its symbols
// to image. Anything missing or malformed leaves image as it is.
void AddDebugFileSymbols(PeImage& image, const std::string& path);

}  // namespace pe_runner
