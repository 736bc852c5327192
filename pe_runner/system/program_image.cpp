/*
 * Builds a one-page buffer of zeros and writes the few PE fields that differ from zero, each at
 * its offset. The field at 0x3C leads to the NT headers at 0x40, which puts the file header at
 * 0x44 and the optional header at 0x58. What is not written stays 0, among it the section count,
 * the entry point and ImageBase, whose place is 0x58 + 24 = 0x70.
 */
#include "pe_runner/system/program_image.h"

#include <cstring>

namespace pe_runner {

namespace {

// kProgramImageBaseOffset repeats this 0x40 as a literal, so the two must change together.
constexpr std::uint32_t kNtHeaders = 0x40;
constexpr std::uint32_t kImageBytes = 0x1000;

// T sets how many bytes are written, so callers name it; the offset is not checked against the
// buffer.
template <typename T>
void Put(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

}  // namespace

std::vector<std::uint8_t> ProgramImageHeaders() {
    std::vector<std::uint8_t> bytes(kImageBytes, 0);
    Put<std::uint16_t>(bytes, 0, 0x5A4D);  // "MZ"
    Put<std::uint32_t>(bytes, 0x3C, kNtHeaders);
    Put<std::uint32_t>(bytes, kNtHeaders, 0x00004550);  // "PE\0\0"
    const std::size_t file = kNtHeaders + 4;
    Put<std::uint16_t>(bytes, file, 0x8664);       // x64
    // 112 fixed bytes plus 16 directories of 8 bytes: 240, or 0xF0.
    Put<std::uint16_t>(bytes, file + 16, 0xF0);    // SizeOfOptionalHeader
    Put<std::uint16_t>(bytes, file + 18, 0x0022);  // executable, large-address aware
    const std::size_t optional = file + 20;
    Put<std::uint16_t>(bytes, optional, 0x20B);             // PE32+
    Put<std::uint32_t>(bytes, optional + 32, 0x1000);       // SectionAlignment
    Put<std::uint32_t>(bytes, optional + 36, 0x200);        // FileAlignment
    Put<std::uint16_t>(bytes, optional + 40, 6);            // operating system 6.0
    Put<std::uint16_t>(bytes, optional + 48, 6);            // subsystem 6.0
    Put<std::uint32_t>(bytes, optional + 56, kImageBytes);  // SizeOfImage
    // The headers end at 0x58 + 0xF0 = 0x148, rounded up to FileAlignment.
    Put<std::uint32_t>(bytes, optional + 60, 0x200);        // SizeOfHeaders
    Put<std::uint16_t>(bytes, optional + 68, 2);            // the GUI subsystem
    Put<std::uint16_t>(bytes, optional + 70,
                       0x8160);  // high entropy, dynamic base, NX, terminal server
    Put<std::uint32_t>(bytes, optional + 108, 16);  // data directories, all empty
    return bytes;
}

}  // namespace pe_runner
