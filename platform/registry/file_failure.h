// The message of a failed file operation, as the hive files and their replacements report it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace host {

// "PATH: what: the reason errorNumber gives".
inline std::string FileFailure(const std::filesystem::path& path, std::string_view what,
                               int errorNumber) {
    return path.string() + ": " + std::string(what) + ": " +
           std::generic_category().message(errorNumber);
}

}  // namespace host
