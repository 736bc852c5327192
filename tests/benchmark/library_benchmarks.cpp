#include "tests/benchmark/library_benchmarks.h"

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>

#include "platform/testing/registry_control.h"
#include "tests/benchmark/benchmark_failures.h"
#include "tests/benchmark/instruction_count.h"
#include "tests/benchmark/registration_floor.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/library_under_test.h"
#include "tests/support/program_run.h"
#include "tests/support/registry_dump.h"
#include "tests/support/required_build.h"
#include "tools/common/hresult_text.h"

namespace bench {

namespace {

using testing_support::LibraryKind;
using testing_support::LibraryUnderTest;
using testing_support::LoadedLibrary;
using testing_support::Placement;
using testing_support::ScratchDirectory;
using Clock = std::chrono::steady_clock;

// How long the counted run of the exports may take.
constexpr double kExportCountSeconds = 300;

enum class Export { Register, Unregister };

const char* ExportName(Export which) {
    return which == Export::Register ? "DllRegisterServer" : "DllUnregisterServer";
}

// Every counted registry function, with its name for messages.
constexpr const auto& kCountedCalls = testing_support::kRegistryCalls;
using CallCounts = std::array<unsigned, std::size(kCountedCalls)>;

CallCounts CountCalls() {
    CallCounts counts{};
    for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] = host::RegistryCallCount(kCountedCalls[i].first);
    }
    return counts;
}

// What one registration and the unregistration after it did, from an empty registry: the
// registry calls of each (counted) and the machine's keys after each.
struct Trace {
    CallCounts registerCalls{};
    CallCounts unregisterCalls{};
    std::string afterRegister;
    std::string afterUnregister;
};

// Traces run (called with each export in turn; false stops with failure set).
std::optional<Trace> TraceRegistration(const std::function<bool(Export)>& run) {
    Trace trace;
    host::ResetRegistry();
    if (!run(Export::Register)) {
        return std::nullopt;
    }
    trace.registerCalls = CountCalls();
    trace.afterRegister = testing_support::DumpTree(HKEY_LOCAL_MACHINE);
    if (!run(Export::Unregister)) {
        return std::nullopt;
    }
    const CallCounts total = CountCalls();
    for (std::size_t i = 0; i < total.size(); ++i) {
        trace.unregisterCalls[i] = total[i] - trace.registerCalls[i];
    }
    trace.afterUnregister = testing_support::DumpTree(HKEY_LOCAL_MACHINE);
    host::ResetRegistry();
    return trace;
}

// Where two traces differ; empty when they do not.
std::string Difference(const Trace& twin, const Trace& floor) {
    std::string difference;
    const auto compare = [&](const char* step, const CallCounts& a, const CallCounts& b) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i] != b[i]) {
                difference += std::string(" ") + step + " " + kCountedCalls[i].second + ": twin " +
                              std::to_string(a[i]) + ", floor " + std::to_string(b[i]) + ";";
            }
        }
    };
    compare("registration", twin.registerCalls, floor.registerCalls);
    compare("unregistration", twin.unregisterCalls, floor.unregisterCalls);
    if (twin.afterRegister != floor.afterRegister) {
        difference += " the keys after registration differ: twin\n" + twin.afterRegister +
                      "floor\n" + floor.afterRegister;
    }
    if (twin.afterUnregister != floor.afterUnregister) {
        difference += " the keys after unregistration differ;";
    }
    return difference;
}

// The twin, placed in a scratch folder and loaded once for the whole run, and the floor, which
// takes the script from the twin's resource.
class TwinSubjects {
public:
    TwinSubjects() : m_library(LibraryKind::Twin, m_scratch.Path()) {
        m_placement = m_library.Place(u"twin");
        // The exports are looked up once, so that a call measures the export and nothing more.
        m_module.reset(LoadLibraryW(tools::FromUtf8(m_placement.file.string()).c_str()));
        if (m_module == nullptr) {
            m_error = "LoadLibraryW failed with " + std::to_string(GetLastError());
            return;
        }
        for (const Export which : {Export::Register, Export::Unregister}) {
            m_exports[static_cast<int>(which)] = reinterpret_cast<ExportFunction>(
                reinterpret_cast<void (*)()>(GetProcAddress(m_module.get(), ExportName(which))));
            if (m_exports[static_cast<int>(which)] == nullptr) {
                m_error = std::string("the twin has no export ") + ExportName(which);
                return;
            }
        }
        m_floor = RegistrationFloor::Open(m_placement.seenPath, MAKEINTRESOURCEW(101), u"REGISTRY",
                                          m_error);
        if (m_floor != nullptr &&
            m_floor->Script() != testing_support::ReadWholeFile(EVENT_SOURCE_SCRIPT_PATH)) {
            m_error = "the twin's script resource is not " EVENT_SOURCE_SCRIPT_PATH;
        }
    }

    // Why the subjects could not be set up; empty when they were.
    const std::string& Error() const { return m_error; }

    // Calls the twin's export; false with error set when it failed.
    bool CallTwin(Export which, std::string& error) {
        const HRESULT result = m_exports[static_cast<int>(which)]();
        if (FAILED(result)) {
            error = std::string(ExportName(which)) + " of the twin failed with " +
                    tools::DescribeHresult(result);
            return false;
        }
        return true;
    }

    // Makes the floor's calls for the export; false with error set when one failed.
    bool CallFloor(Export which, std::string& error) {
        const LONG result = which == Export::Register ? m_floor->Register() : m_floor->Unregister();
        if (result != ERROR_SUCCESS) {
            error = std::string("the floor of ") + ExportName(which) + " failed with " +
                    std::to_string(result);
            return false;
        }
        return true;
    }

    // Checks once that the floor makes the twin's registry calls and leaves the twin's keys; false
    // with error set when it does not.
    bool CheckFloor(std::string& error) {
        if (m_floorChecked) {
            return true;
        }
        const std::optional<Trace> twin =
            TraceRegistration([&](Export which) { return CallTwin(which, error); });
        const std::optional<Trace> floor =
            TraceRegistration([&](Export which) { return CallFloor(which, error); });
        if (!twin || !floor) {
            return false;
        }
        if (const std::string difference = Difference(*twin, *floor); !difference.empty()) {
            error = "the floor does not make the twin's registry calls:" + difference;
            return false;
        }
        m_floorChecked = true;
        return true;
    }

private:
    ScratchDirectory m_scratch;
    LibraryUnderTest m_library;
    Placement m_placement;
    using ExportFunction = HRESULT(STDAPICALLTYPE*)();
    struct FreeModule {
        void operator()(HMODULE module) const noexcept { FreeLibrary(module); }
    };
    std::unique_ptr<std::remove_pointer_t<HMODULE>, FreeModule> m_module;
    ExportFunction m_exports[2] = {};
    std::unique_ptr<RegistrationFloor> m_floor;
    std::string m_error;
    bool m_floorChecked = false;
};

std::unique_ptr<TwinSubjects> g_subjects;

// The subjects, set up on first use; null with error set when they cannot be.
TwinSubjects* Subjects(std::string& error) {
    if (g_subjects == nullptr) {
        g_subjects = std::make_unique<TwinSubjects>();
    }
    if (!g_subjects->Error().empty()) {
        error = "setting up the twin: " + g_subjects->Error();
        return nullptr;
    }
    return g_subjects.get();
}

// Fails state with error and returns false when done is false.
bool Check(benchmark::State& state, bool done, const std::string& error) {
    if (!done) {
        Fail(state, error);
    }
    return done;
}

double Seconds(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// The option that makes a run of this program the exports' counted child.
constexpr const char kExportCountOption[] = "--export_count_child";

// The instructions of one call of each export, register first: the twin's and the floor's.
struct ExportCounts {
    std::array<std::uint64_t, 2> twin{};
    std::array<std::uint64_t, 2> floor{};
};

// The instructions of the twin's exports and of their floor, from a run of this program under
// the instruction counter (RunExportCountChild). Counted once, when first asked for; nothing
// with error set when the run failed.
std::optional<ExportCounts> CountExports(std::string& error) {
    static std::optional<ExportCounts> counts;
    static std::string failure;
    if (counts || !failure.empty()) {
        error = failure;
        return counts;
    }
    std::string output;
    if (!RunCounted({kExportCountOption}, kExportCountSeconds, output, failure)) {
        failure += output.empty() ? "" : ": " + output;
    } else {
        ExportCounts read;
        int found = 0;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            char exportName[16] = {};
            char subject[16] = {};
            std::uint64_t instructions = 0;
            if (std::sscanf(line.c_str(), "%15s %15s %" SCNu64, exportName, subject,
                            &instructions) == 3) {
                const std::size_t at = std::strcmp(exportName, "register") == 0 ? 0 : 1;
                (std::strcmp(subject, "twin") == 0 ? read.twin : read.floor)[at] = instructions;
                ++found;
            }
        }
        if (found == 4) {
            counts = read;
        } else {
            failure = "the counted run said: " + output;
        }
    }
    error = failure;
    return counts;
}

// Times the twin's export and the floor's in turns, one call of each per iteration, so that both
// meet the same machine: two runs made one after the other would give a ratio that moves with
// whatever else the machine does meanwhile. Every timed call starts from an empty registry; an
// unregistration follows a registration that is not timed. The counters are the mean seconds of
// one call: "twin_seconds" and "floor_seconds".
void ExportAgainstFloor(benchmark::State& state, Export timed, bool countInstructions) {
    std::string error;
    TwinSubjects* subjects = Subjects(error);
    if (!Check(state, subjects != nullptr && subjects->CheckFloor(error), error)) {
        return;
    }
    // Makes one timed call of export through call and adds its time to total.
    const auto timedCall = [&](auto call, double& total) {
        host::ResetRegistry();
        if (timed == Export::Unregister && !call(Export::Register)) {
            return false;
        }
        const Clock::time_point start = Clock::now();
        const bool done = call(timed);
        total += Seconds(start, Clock::now());
        return done;
    };
    const auto twin = [&](Export which) {
        return Check(state, subjects->CallTwin(which, error), error);
    };
    const auto floor = [&](Export which) {
        return Check(state, subjects->CallFloor(which, error), error);
    };
    double twinSeconds = 0;
    double floorSeconds = 0;
    for (auto _ : state) {
        const double before = twinSeconds + floorSeconds;
        if (!timedCall(twin, twinSeconds) || !timedCall(floor, floorSeconds)) {
            break;
        }
        state.SetIterationTime(twinSeconds + floorSeconds - before);
    }
    host::ResetRegistry();
    if (const auto calls = static_cast<double>(state.iterations()); calls > 0) {
        state.counters["twin_seconds"] = twinSeconds / calls;
        state.counters["floor_seconds"] = floorSeconds / calls;
    }
    if (countInstructions && !state.error_occurred()) {
        const std::optional<ExportCounts> counts = CountExports(error);
        if (!Check(state, counts.has_value(), "counting the exports' instructions: " + error)) {
            return;
        }
        const std::size_t at = timed == Export::Register ? 0 : 1;
        state.counters["twin_instructions"] = static_cast<double>(counts->twin[at]);
        state.counters["floor_instructions"] = static_cast<double>(counts->floor[at]);
    }
}

// Calls the DLL's export and stores the instructions it executed; false after failing state.
bool CallDll(benchmark::State& state, LoadedLibrary& dll, Export which,
             std::uint64_t& instructions) {
    HRESULT result = E_FAIL;
    std::string error;
    if (!dll.Call(ExportName(which), result, error)) {
        Fail(state, std::string(ExportName(which)) + " of the DLL: " + error);
        return false;
    }
    if (FAILED(result)) {
        Fail(state, std::string(ExportName(which)) + " of the DLL", result);
        return false;
    }
    const std::optional<std::uint64_t> counted = dll.LastCallInstructions();
    if (!counted) {
        Fail(state, "the runner counted no instructions");
        return false;
    }
    instructions = *counted;
    return true;
}

// The instructions of one registration and one unregistration of the Windows DLL, shown a path
// below C:\Tarvon, from an empty registry; the DLL's first calls, which bind what it looks up
// once, are not counted. The time is that of the runner and says nothing of the DLL's.
void DllInstructions(benchmark::State& state) {
    if (const std::optional<std::string> missing =
            testing_support::MissingWindowsBuild(WINDOWS_LIBRARY_PATH)) {
        Skip(state, *missing);
        return;
    }
    ScratchDirectory scratch;
    LibraryUnderTest library(LibraryKind::DllAtWindowsPath, scratch.Path());
    const Placement placement = library.Place(u"Program Files");
    std::string error;
    std::unique_ptr<LoadedLibrary> dll = library.Load(placement, error);
    if (dll == nullptr) {
        Fail(state, "loading the DLL: " + error);
        return;
    }
    std::uint64_t registerInstructions = 0;
    std::uint64_t unregisterInstructions = 0;
    host::ResetRegistry();
    if (!CallDll(state, *dll, Export::Register, registerInstructions) ||
        !CallDll(state, *dll, Export::Unregister, unregisterInstructions)) {
        return;
    }
    for (auto _ : state) {
        host::ResetRegistry();
        const Clock::time_point start = Clock::now();
        if (!CallDll(state, *dll, Export::Register, registerInstructions) ||
            !CallDll(state, *dll, Export::Unregister, unregisterInstructions)) {
            break;
        }
        state.SetIterationTime(Seconds(start, Clock::now()));
    }
    host::ResetRegistry();
    state.counters["register_instructions"] = static_cast<double>(registerInstructions);
    state.counters["unregister_instructions"] = static_cast<double>(unregisterInstructions);
    if (!dll->Unload(error)) {
        Fail(state, "unloading the DLL: " + error);
    }
}

}  // namespace

void RegisterLibraryBenchmarks(const Options& options) {
    for (const Export which : {Export::Register, Export::Unregister}) {
        const std::string suffix = which == Export::Register ? "register" : "unregister";
        benchmark::RegisterBenchmark(("ExportAgainstFloor/" + suffix).c_str(), ExportAgainstFloor,
                                     which, options.countInstructions)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("DllInstructions", DllInstructions)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

bool IsExportCountChild(int argc, char** argv) {
    return argc == 2 && std::strcmp(argv[1], kExportCountOption) == 0;
}

int RunExportCountChild() {
    std::string error;
    TwinSubjects* subjects = Subjects(error);
    if (subjects == nullptr || !subjects->CheckFloor(error)) {
        std::printf("fail %s\n", error.c_str());
        return 1;
    }
    InstructionCounter counter;
    for (const Export which : {Export::Register, Export::Unregister}) {
        for (const bool twin : {true, false}) {
            const auto call = [&](Export called) {
                return twin ? subjects->CallTwin(called, error)
                            : subjects->CallFloor(called, error);
            };
            // The second call is counted: the first binds what is looked up once per process.
            std::optional<std::uint64_t> instructions;
            for (int round = 0; round < 2; ++round) {
                host::ResetRegistry();
                if (which == Export::Unregister && !call(Export::Register)) {
                    break;
                }
                counter.Start();
                const bool done = call(which);
                instructions = counter.Stop();
                if (!done) {
                    break;
                }
            }
            if (!error.empty() || !instructions) {
                std::printf("fail %s\n", error.empty() ? "no count" : error.c_str());
                return 1;
            }
            std::printf("%s %s %" PRIu64 "\n",
                        which == Export::Register ? "register" : "unregister",
                        twin ? "twin" : "floor", *instructions);
        }
    }
    host::ResetRegistry();
    g_subjects.reset();
    return 0;
}

void ReleaseLibraryBenchmarks() {
    g_subjects.reset();
}

}  // namespace bench
