// Writing a file that a tool produces (not a hive) all at once or not at all.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tools {

// Replaces the file at path with bytes, atomically, as a hive is saved (host::ReplacementFile):
// they go to a new temporary file beside it under a name no other file has, which is flushed to
// disk and renamed over path, and the folder is flushed. On failure error names the file and what
// failed; before the rename the file at path is as it was and the temporary file is gone, and a
// folder that cannot be flushed after it is a failure too. A new file gets 0666 less the umask; a
// file replaced keeps its permission bits.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::string& error);

// text as a file in the registry editor's own form: UTF-16LE after a byte-order mark. The line
// ends are text's own.
std::string EncodeRegistryEditorFile(std::u16string_view text);

}  // namespace tools
