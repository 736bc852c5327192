/*
 * Takes the plan's options from a command line and carries a run from loading the hive to writing
 * the plan. Begin loads the hive and starts the recorder, the caller then makes its call, and End
 * collects the changes and hands them to WritePlan. The plan is formatted in memory as a whole
 * before any of it is written, so a change that the format cannot carry leaves no partial output.
 */
#include "tools/plan/plan_output.h"

#include <cstdio>

#include "tools/common/atomic_file.h"
#include "tools/common/command_line.h"
#include "tools/common/hive_session.h"
#include "tools/common/utf8.h"

namespace plan {

// The defaults named in this text are set elsewhere: the format in PlanOptions, Registration and
// INSTALLDIR in WixOptions, and the File Id in WritePlan. A change to one of them has to be made
// here too.
const char kPlanOptionsHelp[] =
    "  --format reg|json|wix\n"
    "      reg (default): a registry editor file that, imported into the registry as it was,\n"
    "      gives the registry as the call left it: [-KEY] for a key deleted (also when the call\n"
    "      made it again), [KEY] sections with the values set (an empty one for a key made\n"
    "      without values), \"name\"=- for a value deleted.\n"
    "      json: {\"library\", \"entry\", \"hresult\" (null when the call did not return),\n"
    "      \"changes\"}; the changes, made in order, give the result: delete-key, create-key,\n"
    "      set-value (with \"type\", \"data\" and \"old\": the value before, or null) and\n"
    "      delete-value. Keys in full; \"name\" \"\" is the default value. Data is a string\n"
    "      (REG_SZ, REG_EXPAND_SZ), a list of strings (REG_MULTI_SZ), a number (REG_DWORD) or\n"
    "      hex digits (other types, and with \"hex\": true data not of its type's form).\n"
    "      wix: a WiX source fragment: one ComponentGroup, a component per key with\n"
    "      RegistryKey/RegistryValue, RemoveRegistryKey/RemoveRegistryValue for deletions; the\n"
    "      module's path in a value as [#FILE]; component GUIDs derived from the key paths, so\n"
    "      harvesting again gives the same text. An event-source key stays plain registry\n"
    "      values: an installer author's own extension may map it to its event-source element.\n"
    "  --output FILE\n"
    "      Write the plan to FILE, replacing it atomically: reg in the registry editor's own\n"
    "      form (UTF-16LE with a byte-order mark, CR LF), json and wix in UTF-8. Without it the\n"
    "      plan goes to standard output in UTF-8 with LF line ends.\n"
    "  --wix-group ID, --wix-directory ID, --wix-file ID\n"
    "      The ComponentGroup's Id (default Registration), its Directory (default INSTALLDIR),\n"
    "      and the File Id of the module (default its file name made an identifier).\n";

// The result says only whether the argument was one of these options. A wrong value also returns
// true, with the reason in error, so a caller must look at error as well before going on.
bool TakePlanOption(const std::vector<std::string>& arguments, std::size_t& index,
                    PlanOptions& options, std::string& error) {
    std::optional<std::string> format;
    // Points to the field that one of the three WiX options filled, so that a single check at the
    // end serves them all.
    std::optional<std::string>* identifier = nullptr;
    std::string option;
    if (tools::TakeOptionValue(arguments, index, "--format", format, error)) {
        // The option was there but its value was missing: it still counts as taken, so that the
        // caller does not report it as unknown.
        if (!format) {
            return true;
        }
        if (*format == "reg") {
            options.format = PlanOptions::Format::Reg;
        } else if (*format == "json") {
            options.format = PlanOptions::Format::Json;
        } else if (*format == "wix") {
            options.format = PlanOptions::Format::Wix;
        } else {
            // options.format keeps its earlier value here, so error is the only sign that the
            // value was refused.
            error = "--format takes reg, json or wix, not '" + *format + "'";
        }
        return true;
    }
    if (tools::TakeOptionValue(arguments, index, "--output", options.output, error)) {
        return true;
    }
    if (tools::TakeOptionValue(arguments, index, "--wix-group", options.wixGroup, error)) {
        identifier = &options.wixGroup;
        option = "--wix-group";
    } else if (tools::TakeOptionValue(arguments, index, "--wix-directory", options.wixDirectory,
                                      error)) {
        identifier = &options.wixDirectory;
        option = "--wix-directory";
    } else if (tools::TakeOptionValue(arguments, index, "--wix-file", options.wixFile, error)) {
        identifier = &options.wixFile;
        option = "--wix-file";
    } else {
        return false;
    }
    // The field can be empty when the option came without a value, so it is tested before it is
    // read. The check is made here, while the option's name is known for the message, and applies
    // whatever format is chosen in the end.
    if (*identifier && !IsWixIdentifier(**identifier)) {
        error = option +
                " takes an identifier (a letter or _, then letters, digits, _ and .), "
                "not '" +
                **identifier + "'";
    }
    return true;
}

bool WritePlan(const PlanOptions& options, const PlanHeader& header, WixOptions wix,
               const std::string& defaultFile, const RegistryChanges& changes, std::string& error) {
    std::string bytes;
    switch (options.format) {
        case PlanOptions::Format::Reg: {
            std::u16string text;
            // Line ends and encoding are chosen by the same condition and belong together: CR LF
            // with UTF-16LE for a file, LF with UTF-8 for standard output.
            if (!FormatRegPlan(changes, options.output ? u"\r\n" : u"\n", text, error)) {
                return false;
            }
            bytes = options.output ? tools::EncodeRegistryEditorFile(text) : tools::ToUtf8(text);
            break;
        }
        case PlanOptions::Format::Json:
            bytes = FormatJsonPlan(header, changes);
            break;
        case PlanOptions::Format::Wix:
            // A group or directory given as an option wins over the one the caller put in wix. As
            // wix is passed by value, the caller's own copy stays as it was.
            wix.group = options.wixGroup.value_or(wix.group);
            wix.directory = options.wixDirectory.value_or(wix.directory);
            wix.file = options.wixFile.value_or(MakeWixIdentifier(defaultFile));
            if (!FormatWixPlan(wix, changes, bytes, error)) {
                return false;
            }
            break;
    }
    // Every formatting failure has returned by now, so an existing output file is not replaced
    // because of a plan that could not be formatted.
    if (options.output) {
        return tools::WriteFileAtomically(*options.output, bytes, error);
    }
    // fwrite may only fill the stream's buffer, so an error such as a full disk can first show in
    // fflush; without the flush the plan could be lost while the call reports success.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0) {
        error = "cannot write the plan to standard output";
        return false;
    }
    return true;
}

std::optional<PlanRun> PlanRun::Begin(const std::filesystem::path& hive, std::string& error) {
    if (!tools::LoadHiveForReading(hive, error)) {
        return std::nullopt;
    }
    // Started only after the hive is loaded, because the plan is to hold what the call changes and
    // not the loading itself.
    std::optional<RegistryChangeRecorder> recorder = RegistryChangeRecorder::Start(error);
    if (!recorder) {
        return std::nullopt;
    }
    return PlanRun(std::move(*recorder));
}

bool PlanRun::End(const PlanOptions& options, const PlanHeader& header, const WixOptions& wix,
                  const std::string& defaultFile, std::string& error) {
    RegistryChanges changes;
    // The order matters: Finish fills changes before WritePlan reads them, and when it fails
    // nothing is written and its error is kept.
    return m_recorder.Finish(changes, error) &&
           WritePlan(options, header, wix, defaultFile, changes, error);
}

}  // namespace plan
