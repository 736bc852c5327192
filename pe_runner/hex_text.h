// Numbers as the runner's messages show them.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pe_runner {

// value in hexadecimal with a 0x prefix, as messages show addresses and register values.
inline std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%" PRIx64, value);
    return text;
}

}  // namespace pe_runner
