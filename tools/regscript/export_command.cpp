/*
 * Runs the export command: it reads the options and an optional KEY, loads the hive, and writes
 * its text to the output file or, without one, to standard output. Bad arguments end in UsageError
 * before the hive is loaded. Failing to load the hive or write the file returns 2, a failed export
 * returns 1, and success returns 0.
 */
#include "tools/regscript/export_command.h"

#include <cstdio>
#include <optional>

#include "tools/common/atomic_file.h"
#include "tools/common/command_line.h"
#include "tools/common/hive_session.h"
#include "tools/common/key_path.h"
#include "tools/common/utf8.h"
#include "tools/regscript/usage_error.h"

namespace regscript {

int RunExportCommand(const std::vector<std::string>& arguments) {
    std::optional<std::string> hivePath;
    std::optional<std::string> output;
    std::optional<std::string> key;
    std::string error;
    for (std::size_t i = 0; i < arguments.size() && error.empty(); ++i) {
        const std::string& argument = arguments[i];
        // The body is empty because the calls have already dealt with the argument. They must come
        // before the IsOption test, which would report both options as unknown.
        if (tools::TakeOptionValue(arguments, i, "--hive", hivePath, error) ||
            tools::TakeOptionValue(arguments, i, "--output", output, error)) {
        } else if (tools::IsOption(argument)) {
            error = "unknown option '" + argument + "'";
        } else if (key) {
            error = "export takes at most one KEY";
        } else {
            key = argument;
        }
    }
    if (!error.empty()) {
        return UsageError(error);
    }

    // The lock is released before the text is written: whoever reads it may be slow.
    if (!tools::LoadHiveForReading(tools::ResolveHivePath(hivePath), error)) {
        std::fprintf(stderr, "regscript: %s\n", error.c_str());
        return 2;
    }
    // Stays empty when no KEY was given, which ExportHive receives as such.
    std::optional<std::u16string> wideKey;
    if (key) {
        wideKey = tools::FromUtf8(tools::ExpandRootName(*key));
    }
    if (output) {
        // The names go to the file unit for unit, as the registry holds them.
        std::u16string text;
        if (!host::ExportHive(wideKey, text, error)) {
            std::fprintf(stderr, "regscript: %s\n", error.c_str());
            return 1;
        }
        if (!tools::WriteFileAtomically(*output, tools::EncodeRegistryEditorFile(text), error)) {
            std::fprintf(stderr, "regscript: %s\n", error.c_str());
            return 2;
        }
        return 0;
    }
    std::string text;
    // The type of text selects this overload; the file branch passes a std::u16string instead.
    if (!host::ExportHive(wideKey, text, error)) {
        std::fprintf(stderr, "regscript: %s\n", error.c_str());
        return 1;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace regscript
