/*
 * Reads the arguments, opens the hive under an exclusive lock, merges the file into the registry
 * and saves. ImportRegistryFile is given no hive: it changes the registry that the open session
 * stands for, so the session has to be opened first and kept until Save. A failure on the way
 * returns without saving, so the stored hive changes only after a complete import.
 */
#include "tools/regscript/import_command.h"

#include <cstdio>
#include <optional>

#include "tools/common/command_line.h"
#include "tools/common/hive_session.h"
#include "tools/regscript/usage_error.h"

namespace regscript {

int RunImportCommand(const std::vector<std::string>& arguments) {
    std::optional<std::string> hivePath;
    std::optional<std::string> file;
    std::string error;
    for (std::size_t i = 0; i < arguments.size() && error.empty(); ++i) {
        const std::string& argument = arguments[i];
        // Nothing is left to do in this branch: the call itself stores the value or sets error,
        // which ends the loop.
        if (tools::TakeOptionValue(arguments, i, "--hive", hivePath, error)) {
        } else if (tools::IsOption(argument)) {
            error = "unknown option '" + argument + "'";
        } else if (file) {
            error = "import takes exactly one FILE";
        } else {
            file = argument;
        }
    }
    if (error.empty() && !file) {
        error = "import takes exactly one FILE";
    }
    if (!error.empty()) {
        return UsageError(error);
    }

    std::optional<tools::HiveSession> session = tools::HiveSession::Open(
        tools::ResolveHivePath(hivePath), host::HiveLock::Mode::Exclusive, error);
    if (!session) {
        std::fprintf(stderr, "regscript: %s\n", error.c_str());
        return 2;
    }
    // The file is parsed whole before anything changes; a change that fails leaves the registry
    // in part changed, so it is not saved, and the hive stays as it was.
    if (const host::ImportResult result = host::ImportRegistryFile(*file, error);
        result != host::ImportResult::Imported) {
        std::fprintf(stderr, "regscript: %s\n", error.c_str());
        // Refused is a fault of the content or of a change, not of reading.
        return result == host::ImportResult::Refused ? 1 : 2;
    }
    if (!session->Save(error)) {
        std::fprintf(stderr, "regscript: %s\n", error.c_str());
        return 2;
    }
    return 0;
}

}  // namespace regscript
