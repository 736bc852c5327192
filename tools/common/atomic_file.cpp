/*
 * Saves a tool's output through host::ReplacementFile and encodes text as UTF-16LE.
 */
#include "tools/common/atomic_file.h"

#include "platform/registry/replacement_file.h"

namespace tools {

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::string& error) {
    host::ReplacementFile file(path, "the file");
    // The chain stops at the first failure, so Commit never follows a failed Write.
    return file.Create(error) && file.Write(bytes, error) && file.Commit(error);
}

std::string EncodeRegistryEditorFile(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    bytes.reserve(2 + text.size() * 2);
    for (const char16_t unit : text) {
        // Low byte first: U+20AC becomes AC 20.
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

}  // namespace tools
