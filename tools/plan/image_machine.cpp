/*
 * Reads a file's own headers to tell whether it is an x64 PE image; a file that cannot be opened
 * or ends too early gives false.
 */
#include "tools/plan/image_machine.h"

#include <cstdint>
#include <fstream>

namespace plan {

namespace {

constexpr std::uint16_t kMachineAmd64 = 0x8664;

// Starts from the last byte, the most significant: 64 86 gives 0x8664 whatever the host's byte
// order.
std::uint32_t Little(const unsigned char* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

}  // namespace

bool IsX64Image(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    unsigned char dos[64] = {};
    if (!file.read(reinterpret_cast<char*>(dos), sizeof(dos)) || dos[0] != 'M' || dos[1] != 'Z') {
        return false;
    }
    unsigned char header[6] = {};
    // The DWORD at 0x3C holds the offset of the PE signature, which the machine field directly
    // follows.
    file.seekg(Little(dos + 0x3C, 4));
    return file.read(reinterpret_cast<char*>(header), sizeof(header)) && header[0] == 'P' &&
           header[1] == 'E' && header[2] == 0 && header[3] == 0 &&
           Little(header + 4, 2) == kMachineAmd64;
}

}  // namespace plan
