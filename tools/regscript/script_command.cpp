/*
 * Runs a registry script in register or unregister mode, from a text file or from a resource of a
 * module, and turns the engine's HRESULT into an exit status. After parsing the options and
 * reading the text, the command either opens the hive exclusively, runs and saves, or hands over
 * to PlanScript, which runs between PlanRun's Begin and End and saves nothing. Both ways go
 * through RunScript, which adds the replacements first, and ScriptStatus. The engine is not given
 * a hive, so the session or the plan has to be open before it runs.
 */
#include "tools/regscript/script_command.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "tools/common/command_line.h"
#include "tools/common/hive_session.h"
#include "tools/common/hresult_text.h"
#include "tools/common/utf8.h"
#include "tools/plan/image_machine.h"
#include "tools/plan/plan_output.h"
#include "tools/regscript/script_file.h"
#include "tools/regscript/usage_error.h"

namespace regscript {

namespace {

using WString = std::basic_string<WCHAR>;

// What the command line asked for. ParseOptions fills it, and RunScriptCommand may set module
// afterwards for a script that comes from a resource.
struct ScriptOptions {
    std::optional<std::string> hive;
    // Kept as a list, not a map, so that the order on the command line and repeated names reach
    // the engine as given.
    std::vector<std::pair<WString, WString>> defines;
    std::optional<std::string> module;
    // TYPE:ID of the resource of the module file named by script, when the script is one.
    std::optional<std::string> resource;
    // The one argument that is no option: SCRIPT, or the module FILE with --resource. Empty means
    // none has been seen yet.
    std::string script;
    // Set for "plan": the call is planned, not made.
    std::optional<plan::PlanOptions> plan;
};

// A resource type or name as the resource functions take it: a number (up to 0xFFFF) as an
// integer resource, anything else as a string.
class CResourceId {
public:
    explicit CResourceId(const std::string& text) : m_text(tools::FromUtf8(text)) {
        // The limit of five digits is tested before std::stoul, so the conversion cannot overflow.
        // "101" and "65535" become numbers; "65536", "REGISTRY" and an empty text stay strings.
        if (!text.empty() && text.size() <= 5 &&
            text.find_first_not_of("0123456789") == std::string::npos &&
            std::stoul(text) <= 0xFFFF) {
            m_number = static_cast<WORD>(std::stoul(text));
        }
    }
    // The string form points into m_text, so the object has to outlive every use of the result.
    LPCWSTR Get() const { return m_number ? MAKEINTRESOURCEW(*m_number) : m_text.c_str(); }

private:
    WString m_text;
    std::optional<WORD> m_number;
};

bool ParseOptions(const std::vector<std::string>& arguments, ScriptOptions& options,
                  std::string& error) {
    bool endOfOptions = false;
    for (std::size_t i = 0; i < arguments.size() && error.empty(); ++i) {
        const std::string& argument = arguments[i];
        std::optional<std::string> define;
        // Only the first "--" is dropped; after it each argument is taken as SCRIPT, which allows
        // a name that starts with a dash.
        if (!endOfOptions && argument == "--") {
            endOfOptions = true;
        } else if (!endOfOptions &&
                   (tools::TakeOptionValue(arguments, i, "--hive", options.hive, error) ||
                    tools::TakeOptionValue(arguments, i, "--module", options.module, error) ||
                    tools::TakeOptionValue(arguments, i, "--resource", options.resource, error) ||
                    (options.plan && plan::TakePlanOption(arguments, i, *options.plan, error)))) {
        } else if (!endOfOptions &&
                   tools::TakeOptionValue(arguments, i, "--define", define, error)) {
            // Without a value there is nothing to split, and the loop condition looks at error
            // next.
            if (!define) {
                continue;
            }
            // The first '=' separates name and value: "A=b=c" gives A and "b=c", and "A=" gives an
            // empty value.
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
        error = options.resource ? "no FILE given" : "no SCRIPT given";
    }
    if (error.empty() && options.resource) {
        const std::size_t colon = options.resource->find(':');
        // Both sides of the first colon must hold something: "REGISTRY:101" passes, while ":101",
        // "REGISTRY:" and "REGISTRY" are refused.
        if (colon == 0 || colon == std::string::npos || colon + 1 == options.resource->size()) {
            error = "--resource takes TYPE:ID, not '" + *options.resource + "'";
        }
    }
    return error.empty();
}

// The module path as the library's own registration passes it: every single quote doubled, so
// that a quoted token in the script gives the path back unchanged.
WString QuotedModulePath(const std::string& path) {
    // For example C:\it's\a.dll becomes C:\it''s\a.dll.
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
    // The --define entries go in before the module's own three. AddEntry tells only whether it
    // worked, so a failure is reported as lack of memory.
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

// Runs the script of SCRIPT, or of the resource TYPE:ID of the module file FILE, against the
// registry with the replacements of the options added first; the engine's result.
HRESULT RunScript(const ScriptOptions& options, bool registerMode, Core::CRegObject& registrar,
                  std::vector<WCHAR>& text) {
    // The replacements have to be in place before the script runs, since its text refers to them
    // as %NAME%.
    if (const HRESULT added = AddReplacements(options, registrar); FAILED(added)) {
        return added;
    }
    if (options.resource) {
        const std::size_t colon = options.resource->find(':');
        // Named locals, because the pointers from Get must stay valid during the call below, which
        // takes the name before the type although the option is written TYPE:ID.
        const CResourceId type(options.resource->substr(0, colon));
        const CResourceId name(options.resource->substr(colon + 1));
        const WString file = tools::FromUtf8(std::filesystem::absolute(options.script).string());
        return registrar.RunResourceScript(file.c_str(), name.Get(), type.Get(),
                                           registerMode ? TRUE : FALSE);
    }
    // text is used only on this path and must be zero-terminated, as ConvertScriptBytes leaves it.
    Core::CRegScriptParser parser(nullptr, &registrar);
    return parser.RunScript(text.data(), registerMode ? TRUE : FALSE);
}

// The exit status of a run that ended with result: 0, or 1 with the failure written.
int ScriptStatus(const ScriptOptions& options, bool registerMode, HRESULT result) {
    // FAILED looks at the sign of the code, so a success code other than S_OK also gives 0.
    if (FAILED(result)) {
        std::string reason = tools::DescribeHresult(result);
        if (result == DISP_E_EXCEPTION) {
            reason += ", the engine's code for a syntax error in the script";
        }
        std::fprintf(stderr, "regscript: %s: %s failed: %s\n", options.script.c_str(),
                     registerMode ? "registering" : "unregistering", reason.c_str());
        return 1;
    }
    return 0;
}

// The run of a script as a plan: what it changes is written, and nothing is saved.
int PlanScript(const ScriptOptions& options, bool registerMode, Core::CRegObject& registrar,
               std::vector<WCHAR>& text) {
    std::string error;
    std::optional<plan::PlanRun> run =
        plan::PlanRun::Begin(tools::ResolveHivePath(options.hive), error);
    if (!run) {
        std::fprintf(stderr, "regscript: %s\n", error.c_str());
        return 2;
    }
    // The result is kept, not acted on yet: a failed run still gets its plan written.
    const HRESULT result = RunScript(options, registerMode, registrar, text);
    const std::string module = options.module.value_or("");
    plan::WixOptions wix;
    wix.modulePath = tools::FromUtf8(module);
    // Only a resource script names a module image whose machine can be examined; for a plain
    // script win64 stays false.
    wix.win64 = options.resource && plan::IsX64Image(options.script);
    const plan::PlanHeader header{module, registerMode ? "register" : "unregister", result};
    if (!run->End(*options.plan, header, wix, std::filesystem::path(module).filename().string(),
                  error)) {
        std::fprintf(stderr, "regscript: %s\n", error.c_str());
        return 2;
    }
    return ScriptStatus(options, registerMode, result);
}

}  // namespace

int RunScriptCommand(bool registerMode, const std::vector<std::string>& arguments, bool asPlan) {
    ScriptOptions options;
    // This has to precede ParseOptions, which accepts plan options only when plan is set and
    // otherwise calls them unknown.
    if (asPlan) {
        options.plan.emplace();
    }
    std::string error;
    if (!ParseOptions(arguments, options, error)) {
        return UsageError(error);
    }

    std::vector<WCHAR> text;
    if (options.resource) {
        // Checked here so that a missing FILE gives status 2; left to the engine, it would count
        // as an engine failure with status 1.
        if (!std::filesystem::exists(options.script)) {
            std::fprintf(stderr, "regscript: cannot read '%s': No such file or directory\n",
                         options.script.c_str());
            return 2;
        }
        if (!options.module) {
            options.module = std::filesystem::absolute(options.script).string();
        }
    } else {
        std::vector<char> bytes;
        if (!ReadFileBytes(options.script, bytes, error)) {
            std::fprintf(stderr, "regscript: %s\n", error.c_str());
            return 2;
        }
        // A text that cannot be converted, an empty file included, counts as a failure of the
        // engine's work: status 1, before the hive is opened.
        if (const HRESULT converted = ConvertScriptBytes(bytes, text); FAILED(converted)) {
            std::fprintf(stderr, "regscript: %s: cannot convert the script text: %s\n",
                         options.script.c_str(), tools::DescribeHresult(converted).c_str());
            return 1;
        }
    }

    Core::CRegObject registrar;
    if (options.plan) {
        return PlanScript(options, registerMode, registrar, text);
    }
    std::optional<tools::HiveSession> hive = tools::HiveSession::Open(
        tools::ResolveHivePath(options.hive), host::HiveLock::Mode::Exclusive, error);
    if (!hive) {
        std::fprintf(stderr, "regscript: %s\n", error.c_str());
        return 2;
    }

    const HRESULT result = RunScript(options, registerMode, registrar, text);

    // The registry keeps whatever the engine and its roll-back left, as it would on Windows.
    if (!hive->Save(error)) {
        std::fprintf(stderr, "regscript: %s\n", error.c_str());
        return 2;
    }
    return ScriptStatus(options, registerMode, result);
}

}  // namespace regscript
