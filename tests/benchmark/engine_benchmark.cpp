// How fast the engine reads, expands and applies a registry script.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/testing/registry_control.h"
#include "registrar/expansion.h"
#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "tools/common/utf8.h"

namespace {

using WString = std::basic_string<WCHAR>;

WString EventSourceScript() {
    std::ifstream file(EVENT_SOURCE_SCRIPT_PATH, std::ios::binary);
    return tools::FromUtf8(std::string(std::istreambuf_iterator<char>(file), {}));
}

// A script of many keys with values below one root key.
WString WideScript(int keys) {
    WString script = u"HKCU { NoRemove Software { ForceRemove Tarvon {";
    for (int i = 0; i < keys; ++i) {
        const std::u16string n = tools::FromUtf8(std::to_string(i));
        script += u" 'Key " + n + u"' = s 'default' { val Number = d " + n +
                  u" val Text = s 'value %MODULE%' val Bytes = b '0a0b0c0d' }";
    }
    return script + u" } } }";
}

void ReadTokens(benchmark::State& state) {
    const WString script = EventSourceScript();
    Core::TokenBuffer token;
    std::size_t tokens = 0;
    for (auto _ : state) {
        Core::CRegScriptParser parser(script.c_str(), nullptr);
        while (SUCCEEDED(parser.ReadToken(token))) {
            ++tokens;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(tokens));
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(script.size() * sizeof(WCHAR)));
}
BENCHMARK(ReadTokens);

void ExpandReplacements(benchmark::State& state) {
    const WString script = WideScript(static_cast<int>(state.range(0)));
    Core::CRegObject registrar;
    registrar.PutReplacement(u"Module", u"C:\\Program Files\\Tarvon\\TarvonEventLogMessages.dll");
    for (auto _ : state) {
        Core::CRegScriptParser parser(nullptr, &registrar);
        LPWSTR expanded = nullptr;
        benchmark::DoNotOptimize(Core::Expand(parser, script.c_str(), &expanded));
        CoTaskMemFree(expanded);
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(script.size() * sizeof(WCHAR)));
}
BENCHMARK(ExpandReplacements)->Arg(10)->Arg(1000);

// One registration and one unregistration of the script, against the in-memory registry.
void RegisterAndUnregister(benchmark::State& state) {
    const WString script = WideScript(static_cast<int>(state.range(0)));
    Core::CRegObject registrar;
    registrar.PutReplacement(u"Module", u"C:\\Tarvon\\TarvonEventLogMessages.dll");
    host::ResetRegistry();
    for (auto _ : state) {
        Core::CRegScriptParser parser(nullptr, &registrar);
        if (FAILED(parser.RunScript(script.c_str(), TRUE)) ||
            FAILED(parser.RunScript(script.c_str(), FALSE))) {
            state.SkipWithError("the script failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    host::ResetRegistry();
}
BENCHMARK(RegisterAndUnregister)->Arg(10)->Arg(1000);

}  // namespace
