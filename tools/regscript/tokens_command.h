// regscript tokens FILE: prints every token of a script, one per line.
#pragma once

#include <string>

namespace regscript {

// Exit status: 0 when only white space is left, 1 when the token reader (or the conversion of
// the file's bytes) fails, 2 when the file cannot be read.
int RunTokensCommand(const std::string& path);

}  // namespace regscript
