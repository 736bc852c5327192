#include "tests/fuzz/script_engine_run.h"

#include "platform/testing/registry_control.h"
#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "tests/fuzz/fuzz_check.h"

namespace fuzz {

namespace {

// The names a module's registrar holds, and a few that scripts of other modules use, so that
// %NAME% references resolve as often as they fail.
struct Replacement {
    LPCWSTR name;
    LPCWSTR value;
};
constexpr Replacement kReplacements[] = {
    {WIDE("Module"), WIDE("C:\\Program Files\\Tarvon\\TarvonEventLogMessages.dll")},
    {WIDE("Module_Raw"), WIDE("C:\\Program Files\\Tarvon\\TarvonEventLogMessages.dll")},
    {WIDE("APPID"), WIDE("")},
    {WIDE("CLSID"), WIDE("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}")},
    {WIDE("Source"), WIDE("Tarvon Network Service")},
    {WIDE("Quote"), WIDE("it's")},
    {WIDE("Percent"), WIDE("100%")},
};

void Run(LPCWSTR text, BOOL registerMode) {
    Core::CRegObject registrar;
    for (const Replacement& replacement : kReplacements) {
        registrar.Replacements().AddEntry(replacement.name, replacement.value);
    }
    Core::CRegScriptParser parser(nullptr, &registrar);
    parser.RunScript(text, registerMode);
    // Whatever the script and wherever it failed, the engine closes every key it opened.
    FUZZ_CHECK(host::OpenKeyHandleCount() == 0);
}

}  // namespace

void RegisterThenUnregister(LPCWSTR text) {
    host::ResetRegistry();
    Run(text, TRUE);
    Run(text, FALSE);
}

}  // namespace fuzz
