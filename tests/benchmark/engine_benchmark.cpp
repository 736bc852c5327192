// How fast the engine reads, expands and applies a registry script. A failed engine call fails
// the run: the benchmark stops with the call's HRESULT and the program exits non-zero, so that
// the test suite's run of every benchmark catches an engine that no longer works.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/testing/registry_control.h"
#include "registrar/expansion.h"
#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "tools/common/hresult_text.h"
#include "tools/common/utf8.h"

namespace {

using WString = std::basic_string<WCHAR>;

// How many benchmarks stopped on a failure. SkipWithError alone lets the program exit 0.
std::atomic<int> g_failures{0};

// Stops the benchmark of state on the failure of what, with result when it is an engine call's.
void Fail(benchmark::State& state, const std::string& what, HRESULT result = S_OK) {
    ++g_failures;
    const std::string message =
        FAILED(result) ? what + " failed: " + tools::DescribeHresult(result) : what;
    state.SkipWithError(message.c_str());
}

// The event-source script; empty when the file cannot be read.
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
    if (script.empty()) {
        Fail(state, "reading " EVENT_SOURCE_SCRIPT_PATH);
        return;
    }
    Core::TokenBuffer token;
    std::size_t tokens = 0;
    for (auto _ : state) {
        Core::CRegScriptParser parser(script.c_str(), nullptr);
        // The reader fails also at the end of the text; only a failure before it is one.
        HRESULT result = S_OK;
        for (parser.SkipSpace(); *parser.Cursor() != 0 && SUCCEEDED(result); parser.SkipSpace()) {
            result = parser.ReadToken(token);
            ++tokens;
        }
        if (FAILED(result)) {
            Fail(state, "ReadToken", result);
            break;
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
    if (const HRESULT put = registrar.PutReplacement(
            u"Module", u"C:\\Program Files\\Tarvon\\TarvonEventLogMessages.dll");
        FAILED(put)) {
        Fail(state, "PutReplacement", put);
        return;
    }
    for (auto _ : state) {
        Core::CRegScriptParser parser(nullptr, &registrar);
        LPWSTR expanded = nullptr;
        const HRESULT result = Core::Expand(parser, script.c_str(), &expanded);
        benchmark::DoNotOptimize(expanded);
        CoTaskMemFree(expanded);
        if (FAILED(result)) {
            Fail(state, "Expand", result);
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(script.size() * sizeof(WCHAR)));
}
BENCHMARK(ExpandReplacements)->Arg(10)->Arg(1000);

// One registration and one unregistration of the script, against the in-memory registry.
void RegisterAndUnregister(benchmark::State& state) {
    const WString script = WideScript(static_cast<int>(state.range(0)));
    Core::CRegObject registrar;
    if (const HRESULT put =
            registrar.PutReplacement(u"Module", u"C:\\Tarvon\\TarvonEventLogMessages.dll");
        FAILED(put)) {
        Fail(state, "PutReplacement", put);
        return;
    }
    host::ResetRegistry();
    for (auto _ : state) {
        Core::CRegScriptParser parser(nullptr, &registrar);
        if (const HRESULT registered = parser.RunScript(script.c_str(), TRUE); FAILED(registered)) {
            Fail(state, "registering the script", registered);
            break;
        }
        if (const HRESULT unregistered = parser.RunScript(script.c_str(), FALSE);
            FAILED(unregistered)) {
            Fail(state, "unregistering the script", unregistered);
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    host::ResetRegistry();
}
BENCHMARK(RegisterAndUnregister)->Arg(10)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (const int failures = g_failures.load(); failures != 0) {
        std::fprintf(stderr, "engine_benchmark: %d benchmark(s) failed\n", failures);
        return 1;
    }
    return 0;
}
