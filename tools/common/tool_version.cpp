/*
 * Prints a tool's name beside the version text all the tools share.
 */
#include "tools/common/tool_version.h"

#include <cstdio>

#include "version.h"

namespace tools {

void PrintVersion(const char* program) {
    std::printf("%s %s\n", program, TARVON_VERSION_TEXT);
}

}  // namespace tools
