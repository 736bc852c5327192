// The program image: what the emulated process shows as its program, the module a null handle
// stands for (GetModuleHandleW(NULL), GetModuleFileNameW(NULL, ...), FindResourceW(NULL, ...)).
//
// It is the headers of an x64 GUI executable with no sections, no exports and no resources,
// mapped read-only; the process's PEB points at it. The path it is shown by is the host's choice
// (LoadOptions::programPath), by default that of the platform's registration tool.
#pragma once

#include <cstdint>
#include <vector>

namespace pe_runner {

// The offset of the optional header's ImageBase in the headers, which the mapper fills in.
constexpr std::uint64_t kProgramImageBaseOffset = 0x40 + 4 + 20 + 24;

// One page: the DOS header, the NT headers and nothing else.
std::vector<std::uint8_t> ProgramImageHeaders();

}  // namespace pe_runner
