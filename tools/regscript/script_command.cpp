#include "tools/regscript/script_command.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "tools/common/command_line.h"
#include "tools/common/hive_session.h"
#include "tools/common/hresult_text.h"
#include "tools/common/utf8.h"
#include "tools/regscript/script_file.h"

namespace regscript {

namespace {

using WString = std::basic_string<WCHAR>;

struct ScriptOptions {
    std::optional<std::string> hive;
    std::vector<std::pair<WString, WString>> defines;
    std::optional<std::string> module;
    std::string script;
};

int UsageError(const std::string& message) {
    std::fprintf(stderr, "regscript: %s\nTry 'regscript --help'.\n", message.c_str());
    return 2;
}

bool ParseOptions(const std::vector<std::string>& arguments, ScriptOptions& options,
                  std::string& error) {
    bool endOfOptions = false;
    for (std::size_t i = 0; i < arguments.size() && error.empty(); ++i) {
        const std::string& argument = arguments[i];
        std::optional<std::string> define;
        if (!endOfOptions && argument == "--") {
            endOfOptions = true;
        } else if (!endOfOptions &&
                   (tools::TakeOptionValue(arguments, i, "--hive", options.hive, error) ||
                    tools::TakeOptionValue(arguments, i, "--module", options.module, error))) {
        } else if (!endOfOptions &&
                   tools::TakeOptionValue(arguments, i, "--define", define, error)) {
            if (!define) {
                continue;
            }
            const std::size_t equals = define->find('=');
            if (equals == std::string::npos) {
                error = "--define takes NAME=VALUE, not '" + *define + "'";
            } else {
                options.defines.emplace_back(tools::FromUtf8(define->substr(0, equals)),
                                             tools::FromUtf8(define->substr(equals + 1)));
            }
        } else if (!endOfOptions && tools::IsOption(argument)) {
            error = "unknown option '" + argument + "'";
        } else if (!options.script.empty()) {
            error = "only one SCRIPT may be given";
        } else {
            options.script = argument;
        }
    }
    if (error.empty() && options.script.empty()) {
        error = "no SCRIPT given";
    }
    return error.empty();
}

// The module path as the library's own registration passes it: every single quote doubled, so
// that a quoted token in the script gives the path back unchanged.
WString QuotedModulePath(const std::string& path) {
    WString escaped;
    for (WCHAR unit : tools::FromUtf8(path)) {
        escaped += unit;
        if (unit == WIDE('\'')) {
            escaped += unit;
        }
    }
    return escaped;
}

// Adds the replacements of the options to registrar, in the order the library adds its own.
HRESULT AddReplacements(const ScriptOptions& options, Core::CRegObject& registrar) {
    for (const auto& [name, value] : options.defines) {
        if (!registrar.Replacements().AddEntry(name.c_str(), value.c_str())) {
            return E_OUTOFMEMORY;
        }
    }
    if (options.module) {
        const WString module = QuotedModulePath(*options.module);
        if (const HRESULT put = registrar.PutReplacement(WIDE("APPID"), WIDE("")); FAILED(put)) {
            return put;
        }
        if (!registrar.Replacements().AddEntry(WIDE("Module"), module.c_str()) ||
            !registrar.Replacements().AddEntry(WIDE("Module_Raw"), module.c_str())) {
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

}  // namespace

int RunScriptCommand(bool registerMode, const std::vector<std::string>& arguments) {
    ScriptOptions options;
    std::string error;
    if (!ParseOptions(arguments, options, error)) {
        return UsageError(error);
    }

    std::vector<char> bytes;
    if (!ReadFileBytes(options.script, bytes, error)) {
        std::fprintf(stderr, "regscript: %s\n", error.c_str());
        return 2;
    }
    std::vector<WCHAR> text;
    if (const HRESULT converted = ConvertScriptBytes(bytes, text); FAILED(converted)) {
        std::fprintf(stderr, "regscript: %s: cannot convert the script text: %s\n",
                     options.script.c_str(), tools::DescribeHresult(converted).c_str());
        return 1;
    }

    std::optional<tools::HiveSession> hive = tools::HiveSession::Open(
        tools::ResolveHivePath(options.hive), host::HiveLock::Mode::Exclusive, error);
    if (!hive) {
        std::fprintf(stderr, "regscript: %s\n", error.c_str());
        return 2;
    }

    Core::CRegObject registrar;
    HRESULT result = AddReplacements(options, registrar);
    if (SUCCEEDED(result)) {
        Core::CRegScriptParser parser(nullptr, &registrar);
        result = parser.RunScript(text.data(), registerMode ? TRUE : FALSE);
    }

    // The registry keeps whatever the engine and its roll-back left, as it would on Windows.
    if (!hive->Save(error)) {
        std::fprintf(stderr, "regscript: %s\n", error.c_str());
        return 2;
    }
    if (FAILED(result)) {
        std::fprintf(stderr, "regscript: %s: %s failed: %s\n", options.script.c_str(),
                     registerMode ? "registering" : "unregistering",
                     tools::DescribeHresult(result).c_str());
        return 1;
    }
    return 0;
}

}  // namespace regscript
