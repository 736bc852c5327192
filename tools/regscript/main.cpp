// regscript: runs the registry-script engine from the command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/tool_version.h"
#include "tools/plan/plan_output.h"
#include "tools/regscript/export_command.h"
#include "tools/regscript/import_command.h"
#include "tools/regscript/script_command.h"
#include "tools/regscript/tokens_command.h"
#include "tools/regscript/usage_error.h"

namespace {

// The help text, with one placeholder: main replaces PLAN_OPTIONS by plan::kPlanOptionsHelp, so
// that the plan options are described in one place for both tools. Only the first match is
// replaced, so the word with the underscore must not occur earlier in the text; the "[PLAN
// OPTIONS]" of the synopsis, with a space, does not match. The line end after the placeholder
// makes the blank line before export, provided the inserted text ends with a line end of its own.
constexpr char kUsage[] =
    "Usage: regscript COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  tokens FILE\n"
    "      Print every token of the registry script FILE, one per line, as the engine's token\n"
    "      reader delivers them. FILE's bytes are converted from code page 1252, as the engine\n"
    "      converts a script resource. Output is UTF-8; a backslash prints as \\\\, and every\n"
    "      unit below 0x20 and every lone surrogate as \\u and four hex digits. An empty token\n"
    "      prints as an empty line.\n"
    "      Exit status: 0 when the whole script was read, 1 when the token reader fails (the\n"
    "      HRESULT is printed to standard error), 2 when FILE cannot be read.\n"
    "\n"
    "  register [--hive PATH] [--define NAME=VALUE]... [--module PATH] SCRIPT\n"
    "  unregister [--hive PATH] [--define NAME=VALUE]... [--module PATH] SCRIPT\n"
    "  register | unregister [OPTIONS] --resource TYPE:ID FILE\n"
    "      Run the registry script SCRIPT against the hive in register or unregister mode and\n"
    "      save the hive, also after a failure (it keeps what the engine and its roll-back\n"
    "      left). --define adds the replacement %NAME% (VALUE may be empty), in the order\n"
    "      given. --module adds what the library's own registration adds: APPID (empty), then\n"
    "      Module and Module_Raw, both PATH with every single quote doubled.\n"
    "      --resource reads the script from the resource TYPE:ID (e.g. REGISTRY:101) of the\n"
    "      module file FILE, a Windows library or its host twin, loaded as data; --module then\n"
    "      defaults to FILE's full path.\n"
    "      Exit status: 0 on success (nothing is printed), 1 when the engine fails (its HRESULT\n"
    "      is printed), 2 for wrong usage, a SCRIPT or hive that cannot be read, or a hive that\n"
    "      cannot be saved (it is then left as it was; a key or value name holding a CR or LF\n"
    "      cannot be saved, and the message shows it escaped as tokens prints it).\n"
    "\n"
    "  plan register|unregister [OPTIONS OF register] [PLAN OPTIONS] SCRIPT\n"
    "  plan register|unregister [OPTIONS] [PLAN OPTIONS] --resource TYPE:ID FILE\n"
    "      Run the script as register or unregister does, on the hive in memory, and save\n"
    "      nothing: the hive is not changed and no file appears beside it but the --output\n"
    "      FILE. Print what the run changed (after a failure: what the engine and its roll-back\n"
    "      left) and exit as register or unregister would; the hive is only read and must\n"
    "      exist (2 when it does not). \"library\" in JSON is the --module path (null without\n"
    "      one) and \"entry\" the command. Plan options:\n"
    "PLAN_OPTIONS"
    "\n"
    "  export [--hive PATH] [--output FILE] [KEY]\n"
    "      Print the hive, or only KEY and what lies below it (written as in a section\n"
    "      header, e.g. HKEY_CURRENT_USER\\Software\\Tarvon, or with a short root name: HKLM,\n"
    "      HKCU, HKCR, HKU, HKCC), in the registry editor's format, as UTF-8 with LF line ends.\n"
    "      KEY's names are compared as the registry compares them: ignoring case one unit at a\n"
    "      time, so STRASSE does not name Straße. The hive is only read (no write access to its\n"
    "      folder is needed) and unlocked before the text is printed. --output writes the text\n"
    "      to FILE instead, in the registry editor's own form (UTF-16LE with a byte-order mark,\n"
    "      CR LF line ends), replacing FILE atomically; import reads it back. Exit status: 1\n"
    "      when KEY does not exist, 2 for wrong usage, a hive that does not exist or cannot be\n"
    "      read, or a FILE that cannot be written.\n"
    "\n"
    "  import [--hive PATH] FILE\n"
    "      Merge the registry editor file FILE into the hive and save it: \"Windows Registry\n"
    "      Editor Version 5.00\" (UTF-16LE with a byte-order mark, or UTF-8) or \"REGEDIT4\"\n"
    "      (code page 1252), CR LF or LF line ends. [KEY] creates KEY and sets the values\n"
    "      listed below it (\"name\"=\"text\", @= for the default value, dword:, hex: and\n"
    "      hex(N): for a value of type N, hex lists continued on the next line after a\n"
    "      backslash); [-KEY] deletes KEY and everything below it; \"name\"=- deletes a value;\n"
    "      lines starting with ';' are comments. Deleting what is not there is no error.\n"
    "      FILE is read whole first: a bad line is reported as FILE:LINE and what is wrong,\n"
    "      and then nothing is changed; the hive is also left as it was when a change fails.\n"
    "      Exit status: 0 when imported, 1 for a bad line or a change that fails, 2 for wrong\n"
    "      usage, a FILE or hive that cannot be read, or a hive that cannot be saved.\n"
    "\n"
    "The hive is PATH from --hive, else the file named by the environment variable\n"
    "TARVON_HIVE, else registry.reg in the current directory. It is kept in the format of the\n"
    "registry editor (\"Windows Registry Editor Version 5.00\", UTF-16LE), so it can be read,\n"
    "compared and imported on Windows.\n"
    "\n"
    "Options:\n"
    "  --help      Print this help.\n"
    "  --version   Print the version.\n";

}  // namespace

// The first argument picks the command and the others are handed to it; what the command returns
// is the exit status of the process.
int main(int argc, char** argv) {
    if (argc < 2) {
        // A bare "regscript" is wrong usage: the message goes to standard error with status 2, and
        // the help is not printed.
        return regscript::UsageError("no command given");
    }
    const std::string command = argv[1];
    // argv + 2 is in range because argc is at least 2 here. For "regscript export" argc is exactly
    // 2, both ends are equal and the command gets an empty vector.
    const std::vector<std::string> arguments(argv + 2, argv + argc);
    // Help is recognised only as the first word. In "regscript export --help" the first word is
    // export, so --help is left to that command's own option parsing.
    if (command == "--help" || command == "-h" || command == "help") {
        std::string usage = kUsage;
        // The placeholder has to be present in kUsage: find would otherwise return npos, and
        // replace throws std::out_of_range for a position past the end.
        usage.replace(usage.find("PLAN_OPTIONS"), std::strlen("PLAN_OPTIONS"),
                      plan::kPlanOptionsHelp);
        std::fputs(usage.c_str(), stdout);
        return 0;
    }
    if (command == "--version") {
        tools::PrintVersion("regscript");
        return 0;
    }
    if (command == "tokens") {
        // The count is checked here because RunTokensCommand takes a path, not an argument list.
        // Options are not looked for: whatever the single argument is, it is used as the file
        // name.
        if (arguments.size() != 1) {
            return regscript::UsageError("tokens takes exactly one FILE");
        }
        return regscript::RunTokensCommand(arguments[0]);
    }
    if (command == "register" || command == "unregister") {
        // One function serves both commands; the comparison gives its registerMode, true for
        // register and false for unregister.
        return regscript::RunScriptCommand(command == "register", arguments);
    }
    if (command == "plan") {
        // The test for empty comes first, so that arguments[0] is not read when "plan" stands
        // alone.
        if (arguments.empty() || (arguments[0] != "register" && arguments[0] != "unregister")) {
            return regscript::UsageError("plan takes register or unregister");
        }
        // The mode word is dropped and the rest is passed on. For "plan register --define A=1
        // s.rgs" the function gets registerMode true and the three arguments from --define on; the
        // last true is asPlan, which turns on the plan options and keeps the hive from being
        // saved.
        return regscript::RunScriptCommand(
            arguments[0] == "register",
            std::vector<std::string>(arguments.begin() + 1, arguments.end()), true);
    }
    if (command == "export") {
        // Export and import check their own arguments, so a missing FILE for import is reported
        // there and comes back as status 2.
        return regscript::RunExportCommand(arguments);
    }
    if (command == "import") {
        return regscript::RunImportCommand(arguments);
    }
    // The command words are compared exactly, case included, so "Register" ends here too.
    return regscript::UsageError("unknown command '" + command + "'");
}
