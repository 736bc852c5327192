/*
 * Loads a separate debug file whole into memory, checks its CRC-32 against the one in the image's
 * debug link, and only then has PeImage parse the bytes and add the symbols found. Each failed
 * check returns silently, since symbols are optional.
 */
#include "pe_runner/image/debug_symbols.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace pe_runner {

namespace {

// Debug files larger than this are not read.
constexpr std::uintmax_t kMaxDebugFileBytes = 256u << 20;

// The CRC-32 of the debug link (the reflected polynomial 0xEDB88320, as zlib computes it).
std::uint32_t Crc32(const std::vector<std::uint8_t>& bytes) {
    // Built on the first call and shared by later ones; entry i is the effect of shifting the byte
    // i through eight single-bit steps.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit) {
                value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
            }
            entries[i] = value;
        }
        return entries;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t byte : bytes) {
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace

void AddDebugFileSymbols(PeImage& image, const std::string& path) {
    const std::optional<ImageDebugLink>& link = image.DebugLink();
    // A name with a slash or backslash is refused, because the link is looked up as a bare name in
    // the image's own directory.
    if (!image.Symbols().empty() || !link ||
        link->fileName.find_first_of("/\\") != std::string::npos) {
        return;
    }
    const std::filesystem::path debugFile =
        std::filesystem::path(path).parent_path() / link->fileName;
    std::error_code status;
    const std::uintmax_t size = std::filesystem::file_size(debugFile, status);
    // The error code overload makes a missing file a quiet return instead of an exception.
    if (status || size > kMaxDebugFileBytes) {
        return;
    }
    std::ifstream file(debugFile, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
    if (!file.bad() && Crc32(bytes) == link->crc) {
        image.AddSymbols(PeImage::SymbolsOf(std::move(bytes)));
    }
}

}  // namespace pe_runner
