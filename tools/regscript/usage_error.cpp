/*
 * Reports wrong usage and returns its status, so callers can return it directly.
 */
#include "tools/regscript/usage_error.h"

#include <cstdio>

namespace regscript {

int UsageError(const std::string& message) {
    std::fprintf(stderr, "regscript: %s\nTry 'regscript --help'.\n", message.c_str());
    return 2;
}

}  // namespace regscript
