// The version a tool reports for --version: the product's, as its version block carries it.
#pragma once

namespace tools {

// Prints "PROGRAM VERSION" and a line feed to standard output, e.g. "regsvr 1.0.0.0".
void PrintVersion(const char* program);

}  // namespace tools
