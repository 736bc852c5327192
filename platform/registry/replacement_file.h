// ReplacementFile: a file written beside a target and renamed over it, so that the target is
// replaced whole or not at all. Host builds only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/runtime/unique_fd.h"

namespace host {

// What a replacement file's name adds to its target's: "TARGET.tmp-PID-N", PID the id of the
// writing process, N a number it has not used yet; both decimal without leading zeros.
inline constexpr std::string_view kReplacementInfix = ".tmp-";

// Owns the file that will replace a target file: created beside the target under a name no other
// file has, and removed on destruction unless Commit renamed it over the target. Errors name the
// file and what failed; describedAs ("the hive", "the file") names the target in them.
class ReplacementFile {
public:
    ReplacementFile(std::filesystem::path target, std::string describedAs)
        : m_target(std::move(target)), m_describedAs(std::move(describedAs)) {}
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Creates the empty file: 0666 less the umask, as a new target would be; with the target's
    // permission bits when the target exists.
    bool Create(std::string& error);

    // Appends bytes to the file.
    bool Write(std::string_view bytes, std::string& error);

    // Flushes the file to disk, renames it over the target and flushes the target's folder. Only
    // a failure to flush the folder leaves the new target in place and still returns false.
    bool Commit(std::string& error);

private:
    std::filesystem::path m_target;
    std::string m_describedAs;
    // The replacement file while it exists under its own name; empty after the rename.
    std::filesystem::path m_path;
    UniqueFd m_file;
};

}  // namespace host
