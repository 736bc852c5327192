// How fast the engine reads, expands and applies a registry script, and how that compares with
// what the same work costs at the least: the library's exports against the bare registry calls,
// the token reader against a plain loop over the same rules, the time per key at growing key
// counts, peak memory per script byte, the Windows DLL's instruction count, and the time per key
// of saving and loading hive files. A failed engine call fails the run: the benchmark stops with
// the call's HRESULT and the program exits non-zero, so that the test suite's run of every
// benchmark catches an engine that no longer works. After the benchmarks the program prints the
// table of those figures with their targets.
//
// Options of its own, besides the library's --benchmark_* ones:
//   --keys_max=N          largest key count of the key-scaling and hive runs, a power of ten
//                         from 1000 (default 100000)
//   --key_timeout=SECONDS time budget of one key-scaling run (default 120)
//   --key_min_time=SECONDS how long each key-scaling run repeats its rounds (default 0.5)
//   --count_instructions  also count instructions under callgrind: of one call of each export
//                         and of its floor, and per key of every key-scaling count (a counted
//                         run of one count at most --count_timeout seconds, default 600)
//   --table_only          only the table on standard output; the rest on standard error
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/registry_control.h"
#include "registrar/expansion.h"
#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "tests/benchmark/benchmark_failures.h"
#include "tests/benchmark/hive_benchmarks.h"
#include "tests/benchmark/instruction_count.h"
#include "tests/benchmark/key_scaling.h"
#include "tests/benchmark/library_benchmarks.h"
#include "tests/benchmark/reference_token_reader.h"
#include "tests/benchmark/summary_table.h"
#include "tools/common/utf8.h"

namespace {

using bench::Fail;
using bench::WString;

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

// The large script the token reader and its reference read: about 1 MB of units.
constexpr int kLargeScriptKeys = 10'000;

// Reads every token of text with the engine's reader; false at a failure before the end.
template <typename Sink>
bool EngineTokens(const WString& text, Core::TokenBuffer& token, Sink sink) {
    Core::CRegScriptParser parser(text.c_str(), nullptr);
    for (parser.SkipSpace(); *parser.Cursor() != 0; parser.SkipSpace()) {
        if (FAILED(parser.ReadToken(token))) {
            return false;
        }
        sink(token);
    }
    return true;
}

// Reads every token of text with the reference loop; false at a failure before the end.
template <typename Sink>
bool ReferenceTokens(const WString& text, Core::TokenBuffer& token, Sink sink) {
    bench::ReferenceTokenReader reader(text.c_str());
    while (!reader.AtEnd()) {
        if (!reader.Next(token)) {
            return false;
        }
        sink(token);
    }
    return true;
}

// The engine's reader and the reference loop over the same large script into the same buffer, in
// turns, one pass of each per iteration, so that both meet the same machine. The counters are the
// mean seconds of one pass, "reader_seconds" and "reference_seconds", and "script_bytes".
void ReadTokensAgainstReference(benchmark::State& state) {
    const WString script = WideScript(kLargeScriptKeys);
    Core::TokenBuffer token;
    // The reference is only one if it reads the tokens the reader does.
    std::vector<WString> expected;
    std::vector<WString> read;
    if (!EngineTokens(script, token, [&](Core::TokenBuffer& t) { expected.emplace_back(t); }) ||
        !ReferenceTokens(script, token, [&](Core::TokenBuffer& t) { read.emplace_back(t); })) {
        Fail(state, "reading the large script's tokens", DISP_E_EXCEPTION);
        return;
    }
    if (read != expected) {
        Fail(state, "the reference loop reads other tokens than the reader");
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto sink = [](Core::TokenBuffer& t) { benchmark::DoNotOptimize(t); };
    double readerSeconds = 0;
    double referenceSeconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const bool engine = EngineTokens(script, token, sink);
        const Clock::time_point between = Clock::now();
        const bool reference = ReferenceTokens(script, token, sink);
        const Clock::time_point end = Clock::now();
        if (!engine) {
            Fail(state, "ReadToken", DISP_E_EXCEPTION);
            break;
        }
        if (!reference) {
            Fail(state, "the reference loop stopped early");
            break;
        }
        readerSeconds += std::chrono::duration<double>(between - start).count();
        referenceSeconds += std::chrono::duration<double>(end - between).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    if (const auto passes = static_cast<double>(state.iterations()); passes > 0) {
        state.counters["reader_seconds"] = readerSeconds / passes;
        state.counters["reference_seconds"] = referenceSeconds / passes;
    }
    state.counters["script_bytes"] = static_cast<double>(script.size() * sizeof(WCHAR));
}
BENCHMARK(ReadTokensAgainstReference)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Takes the value of option name ("--name=value") out of argument; false when it is not that
// option.
bool OptionValue(const char* argument, const char* name, const char*& value) {
    const std::size_t length = std::strlen(name);
    if (std::strncmp(argument, "--", 2) != 0 || std::strncmp(argument + 2, name, length) != 0 ||
        argument[2 + length] != '=') {
        return false;
    }
    value = argument + 3 + length;
    return true;
}

bool PositiveNumber(const char* text, double& number) {
    char* end = nullptr;
    number = std::strtod(text, &end);
    return end != text && *end == 0 && number >= 0;
}

// Takes the program's own options out of argv; false with a message on a bad value.
bool TakeOptions(int& argc, char** argv, bench::Options& options) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char* value = nullptr;
        double number = 0;
        if (std::strcmp(argv[i], "--table_only") == 0) {
            options.tableOnly = true;
        } else if (std::strcmp(argv[i], "--count_instructions") == 0) {
            if (!bench::InstructionCountingAvailable()) {
                std::fprintf(stderr, "engine_benchmark: --count_instructions needs valgrind\n");
                return false;
            }
            options.countInstructions = true;
        } else if (OptionValue(argv[i], "count_timeout", value)) {
            if (!PositiveNumber(value, number) || number == 0) {
                std::fprintf(stderr, "engine_benchmark: --count_timeout takes seconds\n");
                return false;
            }
            options.countTimeoutSeconds = number;
        } else if (OptionValue(argv[i], "keys_max", value)) {
            std::uint64_t keys = 1;
            const std::uint64_t wanted = std::strtoull(value, nullptr, 10);
            while (keys < wanted) {
                keys *= 10;
            }
            if (keys != wanted || keys < 1000 || keys > 10'000'000) {
                std::fprintf(stderr,
                             "engine_benchmark: --keys_max must be 1000, 10000, ... "
                             "or 10000000\n");
                return false;
            }
            options.largestKeys = keys;
        } else if (OptionValue(argv[i], "key_timeout", value)) {
            if (!PositiveNumber(value, number) || number == 0) {
                std::fprintf(stderr, "engine_benchmark: --key_timeout takes seconds\n");
                return false;
            }
            options.keyTimeoutSeconds = number;
        } else if (OptionValue(argv[i], "key_min_time", value)) {
            if (!PositiveNumber(value, number)) {
                std::fprintf(stderr, "engine_benchmark: --key_min_time takes seconds\n");
                return false;
            }
            options.keyMinSeconds = number;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::IsKeyScalingChild(argc, argv)) {
        return bench::RunKeyScalingChild(argv);
    }
    if (bench::IsExportCountChild(argc, argv)) {
        return bench::RunExportCountChild();
    }
    bench::Options options;
    if (!TakeOptions(argc, argv, options)) {
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    bench::RegisterLibraryBenchmarks(options);
    bench::RegisterKeyScalingBenchmarks(options);
    bench::RegisterHiveBenchmarks(options);

    // With --table_only the benchmark's own lines go to standard error.
    const int consoleFd = options.tableOnly ? STDERR_FILENO : STDOUT_FILENO;
    bench::SummaryReporter reporter(isatty(consoleFd) ? benchmark::ConsoleReporter::OO_Defaults
                                                      : benchmark::ConsoleReporter::OO_Tabular);
    if (options.tableOnly) {
        reporter.SetOutputStream(&std::cerr);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::ReleaseLibraryBenchmarks();
    std::cout.flush();
    std::fprintf(stdout, "\n");
    reporter.PrintTable(stdout, options);
    benchmark::Shutdown();
    if (const int failures = bench::FailureCount(); failures != 0) {
        std::fprintf(stderr, "engine_benchmark: %d benchmark(s) failed\n", failures);
        return 1;
    }
    if (const int skipped = bench::SkipCount(); skipped != 0) {
        std::fprintf(stderr, "engine_benchmark: %d benchmark(s) skipped\n", skipped);
        return bench::kSkippedExit;
    }
    return 0;
}
