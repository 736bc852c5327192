// Every registry call and every heap allocation of one registration and of one unregistration,
// made to fail in turn, for the event-source script and richer scripts, in the host engine, the
// host twin (its own script) and the Windows DLL under the runner (served each script as its
// "REGISTRY" 101; one load serves every fault point of a script, the registry and the counters
// are reset in between). For the event-source script and the scripts of several root blocks
// also every pair of registry calls of different functions, so that the second fault lands in
// the roll-back too; and in unregister mode every open and value deletion reported as missing.
//
// What every fault point must show:
// - the call completes, and no registry handle is left open (a RegCloseKey planned to fail keeps
//   its handle by design, so each reached close fault may leave one);
// - keys and values outside the script's regions are exactly those of the seed;
// - the result is a failure unless the failed call is one whose failure the engine passes over
//   (Absorbed below), and a success leaves a complete registration (or unregistration);
// - a failed registration leaves the roll-back contract's state: the root blocks before the
//   failed one exactly as a fault-free registration of them leaves them, the blocks after it as
//   the seed had them, and the failed block's region rolled back: walking its unregistration
//   again changes nothing, and it holds nothing that neither the seed nor the registration has.
//   The failed block is not compared with a complete registration of it undone: a fault that
//   comes before the block's ForceRemove or Delete, or before it creates a NoRemove key, rightly
//   leaves another state;
// - a failed unregistration leaves the blocks before the failed one unregistered, the blocks
//   after it registered, and the failed block with nothing added and nothing deleted that the
//   whole unregistration keeps.
// The expected states come from fault-free runs of the host engine on the same seed, with the
// library's own path as the module replacement.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/heap_control.h"
#include "platform/testing/process_control.h"
#include "platform/testing/registry_control.h"
#include "platform/windows/windows_api.h"
#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/library_under_test.h"
#include "tests/support/program_run.h"
#include "tests/support/res_image.h"
#include "tools/common/utf8.h"

namespace {

using host::RegistryCall;
using testing_support::CurrentRegistryCallCounts;
using testing_support::kRegistryCalls;
using testing_support::LibraryKind;
using testing_support::LibraryUnderTest;
using testing_support::LoadedLibrary;
using testing_support::MissingBuild;
using testing_support::Part;
using testing_support::Region;
using testing_support::RegistryCallCounts;
using testing_support::Restore;
using testing_support::ScratchDirectory;
using testing_support::Snapshot;
using WString = std::basic_string<WCHAR>;

// The calls whose failure the engine passes over, by mode. Registering: a refused read-write
// open falls back to a read-only open or a create, the sub-tree removal of ForceRemove and
// Delete (its opens, enumerations, queries and deletions) is allowed to fail, and the results
// of closing handles are dropped. Unregistering: the close of the handle a value is deleted
// through is dropped, and a key whose sub-keys cannot be counted is taken as having none (its
// deletion then fails unless it really has none).
bool Absorbed(RegistryCall function, bool registerMode) {
    switch (function) {
        case RegistryCall::OpenKeyEx:
        case RegistryCall::DeleteKey:
        case RegistryCall::DeleteKeyEx:
        case RegistryCall::EnumKeyEx:
            return registerMode;
        case RegistryCall::CloseKey:
        case RegistryCall::QueryInfoKey:
            return true;
        default:
            return false;
    }
}

// One root block of a script and the keys and values that it may change.
struct Block {
    std::string text;
    Region region;
};

struct SweepScript {
    const char* name;
    std::string seed;  // a snapshot
    std::vector<Block> blocks;
    bool pairs;  // also every pair of registry faults of different functions
};

std::string ReadFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string HexDigits(std::size_t count) {
    std::string digits;
    for (std::size_t i = 0; i < count; ++i) {
        digits += "0123456789abcdef"[(i * 7) % 16];
    }
    return digits;
}

constexpr const char* kSourceKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network Service";

const std::vector<SweepScript>& Scripts() {
    static const std::vector<SweepScript> scripts = {
        {"EventSource",
         // A stale sub-key and values in the source key; keys and values beside and above it.
         std::string(kSourceKey) + "\\Stale\\Deep\n" + kSourceKey + ":Extra=sz:x\n" + kSourceKey +
             ":TypesSupported=dword:3\n"
             "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other Source:x=sz:kept\n"
             "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System:Sources=sz:list\n"
             "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarvon Network "
             "Service\n"
             "HKLM\\SOFTWARE\\Tarvon:Version=dword:1\n"
             "HKCU\\Software\\Tarvon:User=sz:kept\n",
         {{ReadFile(EVENT_SOURCE_SCRIPT), {kSourceKey}}},
         true},
        {"AllValueTypesNested",
         // The binary and the deep multi-string value are too long for the inline buffers, so
         // their conversion takes a heap block in the middle of the walk.
         "HKCU\\Software:Shared=dword:1\n"
         "HKCU\\Software\\Other:x=sz:kept\n"
         "HKCU\\Software\\Tarvon:Old=sz:stale\n"
         "HKCU\\Software\\Tarvon\\Stale\\Deep:v=dword:9\n"
         "HKCU\\Software\\Tarvon Extra:y=sz:kept\n",
         {{"HKCU\n{\n\tNoRemove Software\n\t{\n\t\tForceRemove Tarvon\n\t\t{\n"
           "\t\t\tval Name = s 'text'\n"
           "\t\t\tval Count = d '42'\n"
           "\t\t\tval Blob = b '" +
               HexDigits(600) +
               "'\n"
               "\t\t\tval List = m 'one\\0two\\0three'\n"
               "\t\t\tNested = s 'default'\n\t\t\t{\n"
               "\t\t\t\tDeeper\n\t\t\t\t{\n"
               "\t\t\t\t\tval Long = m '" +
               std::string(150, 'x') + "\\0" + std::string(40, 'y') +
               "'\n"
               "\t\t\t\t\tval Empty = b ''\n"
               "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n",
           {"HKCU\\Software\\Tarvon"}}},
         false},
        {"ModifiersInTwoRootBlocks",
         "HKLM\\SOFTWARE\\Tarvon:Version=dword:1\n"
         "HKLM\\SOFTWARE\\Tarvon:Marker=sz:old\n"
         "HKLM\\SOFTWARE\\Tarvon\\Keep:x=sz:kept\n"
         "HKLM\\SOFTWARE\\Tarvon\\Obsolete\\Old:v=sz:gone\n"
         "HKLM\\SOFTWARE\\Tarvon\\Service:Stale=sz:gone\n"
         "HKCU\\Tarvon2:Foreign=sz:f\n"
         "HKCU\\Neighbour:n=dword:2\n",
         {{"HKLM\n{\n\tNoRemove SOFTWARE\n\t{\n\t\tNoRemove Tarvon\n\t\t{\n"
           "\t\t\tDelete Obsolete\n"
           "\t\t\tForceRemove Service = s '%MODULE_RAW%'\n\t\t\t{\n"
           "\t\t\t\tval Path = s '%MODULE_RAW%'\n"
           "\t\t\t\tParams { val Level = d 3 }\n"
           "\t\t\t}\n"
           "\t\t\tval Marker = s 'registered'\n"
           "\t\t}\n\t}\n}\n",
           {"HKLM\\SOFTWARE\\Tarvon\\Obsolete", "HKLM\\SOFTWARE\\Tarvon\\Service",
            "HKLM\\SOFTWARE\\Tarvon:Marker"}},
          {"HKCU\n{\n\tTarvon2\n\t{\n\t\tval Flag = d 1\n\t\tSub { val Data = b '0aff' }\n\t}\n}\n",
           {"HKCU\\Tarvon2"}}},
         true},
        {"ThreeRootBlocks",
         "HKCU\\Tarvon5\\Sub:s=sz:gone\n"
         "HKCU\\Tarvon6x:k=sz:kept\n"
         "HKLM\\SOFTWARE:Top=sz:kept\n"
         "HKLM\\SOFTWARE\\Tarvon6:Old=dword:5\n",
         {{"HKCU\n{\n\tNoRemove Tarvon3\n\t{\n\t\tval A = s 'first'\n\t}\n}\n", {"HKCU\\Tarvon3"}},
          {"HKCU\n{\n\tTarvon4\n\t{\n\t\tNoRemove Kept { val K = d 7 }\n"
           "\t\tRemovable = m 'x\\0y'\n\t}\n\tDelete Tarvon5\n}\n",
           {"HKCU\\Tarvon4", "HKCU\\Tarvon5"}},
          {"HKLM\n{\n\tNoRemove SOFTWARE\n\t{\n\t\tForceRemove Tarvon6 { val Z = b '' }\n\t}\n}\n",
           {"HKLM\\SOFTWARE\\Tarvon6"}}},
         true},
    };
    return scripts;
}

std::string JoinBlocks(const SweepScript& script, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t b = from; b < to; ++b) {
        text += script.blocks[b].text;
    }
    return text;
}

WString Wide(const std::string& text) {
    return WString(text.begin(), text.end());
}

// The module path with every single quote doubled, as the library gives it to its script.
WString Escaped(const WString& path) {
    WString escaped;
    for (const WCHAR unit : path) {
        escaped += unit;
        if (unit == u'\'') {
            escaped += unit;
        }
    }
    return escaped;
}

// Fault-free runs of the host engine: the oracle of the expected states.
class Oracle {
public:
    explicit Oracle(WString modulePath) : m_module(Escaped(modulePath)) {}

    // The registry that running text in the mode leaves on start, and the run's result.
    std::string Run(const std::string& start, const std::string& text, BOOL registerMode,
                    HRESULT* result = nullptr, RegistryCallCounts* counts = nullptr) const {
        Restore(start);
        host::ResetAllocations();
        const RegistryCallCounts before = CurrentRegistryCallCounts();
        Core::CRegObject registrar;
        EXPECT_EQ(registrar.PutReplacement(u"APPID", u""), S_OK);
        EXPECT_EQ(registrar.PutReplacement(u"Module", m_module.c_str()), S_OK);
        EXPECT_EQ(registrar.PutReplacement(u"Module_Raw", m_module.c_str()), S_OK);
        Core::CRegScriptParser parser(nullptr, &registrar);
        const WString wide = Wide(text);
        const HRESULT ran = parser.RunScript(wide.c_str(), registerMode);
        if (result != nullptr) {
            *result = ran;
        } else {
            EXPECT_EQ(ran, S_OK) << text;
        }
        if (counts != nullptr) {
            const RegistryCallCounts after = CurrentRegistryCallCounts();
            for (std::size_t f = 0; f < kRegistryCalls.size(); ++f) {
                (*counts)[f] = after[f] - before[f];
            }
        }
        return Snapshot();
    }

private:
    WString m_module;
};

// A library that runs one script in either mode.
class ScriptHost {
public:
    virtual ~ScriptHost() = default;
    virtual WString ModulePath() const = 0;
    // False with error set when the call did not complete.
    virtual bool Run(BOOL registerMode, HRESULT& result, std::string& error) = 0;
};

// The host engine in this process, reading the script from a resource file with the
// replacements the library adds.
class EngineHost final : public ScriptHost {
public:
    EngineHost(const ScratchDirectory& scratch, const std::string& script)
        : m_file(tools::FromUtf8(
              scratch
                  .Write("script.res",
                         testing_support::ResImage({{testing_support::Named(u"REGISTRY"),
                                                     testing_support::Id(101), 0x0409, script}}))
                  .string())) {}

    WString ModulePath() const override {
        return u"C:\\Tarvon\\Engine\\TarvonEventLogMessages.dll";
    }

    bool Run(BOOL registerMode, HRESULT& result, std::string&) override {
        const WString module = Escaped(ModulePath());
        Core::CRegObject registrar;
        result = registrar.PutReplacement(u"APPID", u"");
        if (SUCCEEDED(result)) {
            result = registrar.PutReplacement(u"Module", module.c_str());
        }
        if (SUCCEEDED(result)) {
            result = registrar.PutReplacement(u"Module_Raw", module.c_str());
        }
        if (SUCCEEDED(result)) {
            result = registrar.RunResourceScript(m_file.c_str(), MAKEINTRESOURCEW(101), u"REGISTRY",
                                                 registerMode);
        }
        return true;
    }

private:
    WString m_file;
};

// The twin or the DLL, loaded once and called through its exports at every fault point.
class LibraryHost final : public ScriptHost {
public:
    LibraryHost(LibraryKind kind, const std::filesystem::path& root,
                const std::optional<std::string>& script)
        : m_library(kind, root) {
        const testing_support::Placement placement = m_library.Place(u"sweep");
        m_seenPath = placement.seenPath;
        std::optional<std::vector<std::uint8_t>> bytes;
        if (script) {
            bytes.emplace(script->begin(), script->end());
        }
        std::string error;
        m_loaded = m_library.Load(placement, error, bytes);
        EXPECT_NE(m_loaded, nullptr) << error;
    }

    bool Loaded() const { return m_loaded != nullptr; }
    WString ModulePath() const override { return m_seenPath; }

    bool Run(BOOL registerMode, HRESULT& result, std::string& error) override {
        return m_loaded->Call(registerMode ? "DllRegisterServer" : "DllUnregisterServer", result,
                              error);
    }

private:
    LibraryUnderTest m_library;
    WString m_seenPath;
    std::unique_ptr<LoadedLibrary> m_loaded;
};

// Faults planned for one run: registry calls (function index, nth call), at most one per
// function, failing with code; and an allocation (0: none).
struct Plan {
    std::vector<std::pair<std::size_t, unsigned>> calls;
    unsigned allocation = 0;
    LONG code = ERROR_ACCESS_DENIED;
};

std::string Describe(const Plan& plan) {
    std::string out;
    for (const auto& [f, n] : plan.calls) {
        out += std::string(out.empty() ? "" : " + ") + kRegistryCalls[f].second + " #" +
               std::to_string(n);
    }
    if (plan.allocation != 0) {
        out += std::string(out.empty() ? "" : " + ") + "allocation #" +
               std::to_string(plan.allocation);
    }
    if (plan.code == ERROR_FILE_NOT_FOUND) {
        out += " (as missing)";
    }
    return out.empty() ? "no fault" : out;
}

struct Outcome {
    bool called = false;
    HRESULT result = E_FAIL;
    RegistryCallCounts calls{};
    unsigned allocations = 0;
    unsigned handles = 0;
    std::string state;
};

std::string Hex(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(result));
    return text;
}

Outcome RunPoint(ScriptHost& host, const std::string& start, BOOL registerMode, const Plan& plan) {
    Restore(start);
    Outcome outcome;
    EXPECT_EQ(host::OpenKeyHandleCount(), 0u) << "after seeding";
    const RegistryCallCounts before = CurrentRegistryCallCounts();
    host::ResetAllocations();
    for (const auto& [f, n] : plan.calls) {
        host::FailRegistryCall(kRegistryCalls[f].first, n, plan.code);
    }
    if (plan.allocation != 0) {
        host::FailAllocation(plan.allocation);
    }
    std::string error;
    outcome.called = host.Run(registerMode, outcome.result, error);
    outcome.allocations = host::AllocationCount();
    host::ResetAllocations();
    testing_support::CancelRegistryFailures();
    EXPECT_TRUE(outcome.called) << Describe(plan) << ": " << error;
    const RegistryCallCounts after = CurrentRegistryCallCounts();
    for (std::size_t f = 0; f < kRegistryCalls.size(); ++f) {
        outcome.calls[f] = after[f] - before[f];
    }
    outcome.handles = host::OpenKeyHandleCount();
    outcome.state = Snapshot();
    return outcome;
}

// The expected states of one script on its seed, from the oracle.
struct Expectations {
    std::string seed;
    std::string registered;    // all blocks registered on the seed
    std::string unregistered;  // all blocks unregistered after that
    // Before block k (k = 0 .. blocks): the blocks before it registered on the seed, or
    // unregistered on the registered state; and the registry calls that took.
    std::vector<std::string> registeredBefore, unregisteredBefore;
    std::vector<RegistryCallCounts> registerCallsBefore, unregisterCallsBefore;
};

Expectations Expect(const SweepScript& script, const Oracle& oracle) {
    Expectations e;
    Restore(script.seed);
    e.seed = Snapshot();
    const std::string full = JoinBlocks(script, 0, script.blocks.size());
    e.registered = oracle.Run(e.seed, full, TRUE);
    e.unregistered = oracle.Run(e.registered, full, FALSE);
    for (std::size_t k = 0; k <= script.blocks.size(); ++k) {
        const std::string before = JoinBlocks(script, 0, k);
        RegistryCallCounts counts{};
        e.registeredBefore.push_back(oracle.Run(e.seed, before, TRUE, nullptr, &counts));
        e.registerCallsBefore.push_back(counts);
        e.unregisteredBefore.push_back(oracle.Run(e.registered, before, FALSE, nullptr, &counts));
        e.unregisterCallsBefore.push_back(counts);
    }
    return e;
}

// Which block the nth call of function f falls in, from the calls the blocks before each make.
std::size_t BlockOf(const std::vector<RegistryCallCounts>& callsBefore, std::size_t f, unsigned n) {
    std::size_t k = 0;
    while (k + 2 < callsBefore.size() && callsBefore[k + 1][f] < n) {
        ++k;
    }
    return k;
}

bool SubsetOf(const std::string& part, const std::set<std::string>& allowed) {
    for (const std::string& line : testing_support::Lines(part)) {
        if (allowed.count(line) == 0) {
            return false;
        }
    }
    return true;
}

class StandingSweep {
public:
    StandingSweep(const SweepScript& script, ScriptHost& host)
        : m_script(script), m_host(host), m_oracle(host.ModulePath()) {
        m_expect = Expect(script, m_oracle);
        for (const Block& block : script.blocks) {
            m_allRegions.insert(m_allRegions.end(), block.region.begin(), block.region.end());
        }
    }

    // Sweeps one mode with one fault per run, and with pairs when asked; the fault points run.
    unsigned Sweep(BOOL registerMode, bool pairs) {
        const std::string& start = registerMode ? m_expect.seed : m_expect.registered;
        const std::string& done = registerMode ? m_expect.registered : m_expect.unregistered;
        const Outcome clean = RunPoint(m_host, start, registerMode, Plan{});
        EXPECT_EQ(clean.result, S_OK);
        EXPECT_EQ(clean.state, done) << "fault-free run";
        EXPECT_EQ(clean.handles, 0u);
        // The engine and the libraries make the same registry calls.
        EXPECT_EQ(
            clean.calls,
            (registerMode ? m_expect.registerCallsBefore : m_expect.unregisterCallsBefore).back());
        EXPECT_GT(clean.allocations, 0u);
        unsigned points = 0;
        unsigned failed = 0;
        for (std::size_t f = 0; f < kRegistryCalls.size(); ++f) {
            for (unsigned n = 1; n <= clean.calls[f]; ++n) {
                const Plan plan{{{f, n}}, 0};
                const Outcome outcome = RunPoint(m_host, start, registerMode, plan);
                failed += FAILED(outcome.result) ? 1 : 0;
                CheckSingle(plan, registerMode, outcome);
                ++points;
                if (pairs) {
                    const unsigned second = SweepSecondFaults(plan, registerMode, outcome);
                    m_pairs += second;
                    points += second;
                }
            }
        }
        for (unsigned n = 1; n <= clean.allocations; ++n) {
            const Plan plan{{}, n};
            const Outcome outcome = RunPoint(m_host, start, registerMode, plan);
            failed += FAILED(outcome.result) ? 1 : 0;
            CheckSingle(plan, registerMode, outcome);
            ++points;
        }
        // Faults that never change a result would mean none was injected.
        EXPECT_GT(failed, 0u);
        m_failed += failed;
        return points;
    }

private:
    std::string Context(const Plan& plan, BOOL registerMode, const Outcome& outcome) const {
        return std::string(m_script.name) + (registerMode ? " register, " : " unregister, ") +
               Describe(plan) + ": " + Hex(outcome.result) + "\n" + outcome.state;
    }

    // What holds at every fault point, one fault or two.
    bool CheckCommon(const Plan& plan, BOOL registerMode, const Outcome& outcome) const {
        const std::string context = Context(plan, registerMode, outcome);
        // Only the faults that the run reached count: an earlier fault may take the run past the
        // call a later one was planned for.
        unsigned closeFaults = 0;
        bool absorbed = plan.allocation == 0 || outcome.allocations < plan.allocation;
        for (const auto& [f, n] : plan.calls) {
            if (outcome.calls[f] >= n) {
                closeFaults += kRegistryCalls[f].first == RegistryCall::CloseKey ? 1 : 0;
                absorbed = absorbed && Absorbed(kRegistryCalls[f].first, registerMode != FALSE);
            }
        }
        EXPECT_TRUE(outcome.called) << context;
        EXPECT_LE(outcome.handles, closeFaults) << "handles left open: " << context;
        EXPECT_EQ(Part(outcome.state, m_allRegions, false),
                  Part(m_expect.seed, m_allRegions, false))
            << "outside the script's keys: " << context;
        if (SUCCEEDED(outcome.result)) {
            EXPECT_TRUE(absorbed) << "a fault that takes effect must fail the call: " << context;
            if (registerMode) {
                // Complete: every line of the registration, and seed lines in the regions only
                // where a sub-tree removal was refused.
                const std::set<std::string> registered =
                    testing_support::Lines(m_expect.registered);
                std::set<std::string> allowed = registered;
                allowed.merge(testing_support::Lines(m_expect.seed));
                EXPECT_TRUE(SubsetOf(m_expect.registered, testing_support::Lines(outcome.state)) &&
                            SubsetOf(outcome.state, allowed))
                    << "a successful registration is incomplete: " << context;
            } else {
                EXPECT_EQ(outcome.state, m_expect.unregistered)
                    << "a successful unregistration is incomplete: " << context;
            }
            return false;
        }
        return true;
    }

    // A failed registration with its fault in block k: the roll-back contract.
    bool RolledBack(const Outcome& outcome, std::size_t k) const {
        const std::vector<Block>& blocks = m_script.blocks;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const Region& region = blocks[b].region;
            if (b < k && Part(outcome.state, region, true) !=
                             Part(m_expect.registeredBefore[k], region, true)) {
                return false;
            }
            if (b > k && Part(outcome.state, region, true) != Part(m_expect.seed, region, true)) {
                return false;
            }
        }
        std::set<std::string> allowed = testing_support::Lines(m_expect.seed);
        allowed.merge(testing_support::Lines(m_expect.registered));
        const std::string again = m_oracle.Run(outcome.state, blocks[k].text, FALSE);
        return again == outcome.state &&
               SubsetOf(Part(outcome.state, blocks[k].region, true), allowed);
    }

    // A failed unregistration with its fault in block k.
    bool StoppedAt(const Outcome& outcome, std::size_t k) const {
        const std::vector<Block>& blocks = m_script.blocks;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const Region& region = blocks[b].region;
            const std::string part = Part(outcome.state, region, true);
            if ((b < k && part != Part(m_expect.unregisteredBefore[k], region, true)) ||
                (b > k && part != Part(m_expect.registered, region, true))) {
                return false;
            }
        }
        // Nothing added, and nothing deleted that the whole unregistration keeps.
        return SubsetOf(outcome.state, testing_support::Lines(m_expect.registered)) &&
               SubsetOf(m_expect.unregistered, testing_support::Lines(outcome.state));
    }

    void CheckSingle(const Plan& plan, BOOL registerMode, const Outcome& outcome) const {
        if (!CheckCommon(plan, registerMode, outcome)) {
            return;
        }
        const std::string context = Context(plan, registerMode, outcome);
        const auto holds = [&](std::size_t k) {
            return registerMode ? RolledBack(outcome, k) : StoppedAt(outcome, k);
        };
        if (!plan.calls.empty()) {
            const auto& [f, n] = plan.calls.front();
            const std::size_t k = BlockOf(
                registerMode ? m_expect.registerCallsBefore : m_expect.unregisterCallsBefore, f, n);
            EXPECT_TRUE(holds(k)) << "block " << k + 1 << " not as the contract says: " << context;
            return;
        }
        // An allocation fault stops the run before the first block (the replacements, the
        // script's text) and leaves the registry as it was, or fails the block whose long
        // binary or multi-string value needed a heap block; the block is not known here, so
        // one of them must keep the contract.
        bool any = outcome.state == (registerMode ? m_expect.seed : m_expect.registered);
        for (std::size_t k = 0; !any && k < m_script.blocks.size(); ++k) {
            any = holds(k);
        }
        EXPECT_TRUE(any) << "no block as the contract says: " << context;
    }

public:
    // Unregistering passes over a key or a value that is missing: every RegOpenKeyExW and every
    // RegDeleteValueW made to report ERROR_FILE_NOT_FOUND. A missing value never fails the run; a
    // missing key is passed over where a key entry opens it, and fails the run with the error
    // where the handle that a value is deleted through is opened.
    unsigned SweepMissing() {
        const RegistryCallCounts& calls = m_expect.unregisterCallsBefore.back();
        unsigned points = 0;
        unsigned passedOver = 0;
        for (std::size_t f = 0; f < kRegistryCalls.size(); ++f) {
            const RegistryCall function = kRegistryCalls[f].first;
            if (function != RegistryCall::OpenKeyEx && function != RegistryCall::DeleteValue) {
                continue;
            }
            for (unsigned n = 1; n <= calls[f]; ++n) {
                const Plan plan{{{f, n}}, 0, ERROR_FILE_NOT_FOUND};
                const Outcome outcome = RunPoint(m_host, m_expect.registered, FALSE, plan);
                const std::string context = Context(plan, FALSE, outcome);
                ++points;
                EXPECT_TRUE(outcome.called) << context;
                EXPECT_EQ(outcome.handles, 0u) << "handles left open: " << context;
                EXPECT_EQ(Part(outcome.state, m_allRegions, false),
                          Part(m_expect.seed, m_allRegions, false))
                    << "outside the script's keys: " << context;
                if (function == RegistryCall::DeleteValue) {
                    EXPECT_EQ(outcome.result, S_OK) << "a missing value fails the run: " << context;
                }
                if (SUCCEEDED(outcome.result)) {
                    EXPECT_TRUE(
                        SubsetOf(outcome.state, testing_support::Lines(m_expect.registered)) &&
                        SubsetOf(m_expect.unregistered, testing_support::Lines(outcome.state)))
                        << "passing over a missing key or value: " << context;
                    passedOver += outcome.state != m_expect.unregistered ? 1 : 0;
                } else {
                    EXPECT_EQ(outcome.result, static_cast<HRESULT>(0x80070002)) << context;
                    const std::size_t k = BlockOf(m_expect.unregisterCallsBefore, f, n);
                    EXPECT_TRUE(StoppedAt(outcome, k))
                        << "block " << k + 1 << " not as the contract says: " << context;
                }
            }
        }
        // A key passed over as missing keeps what lies below it.
        EXPECT_GT(passedOver, 0u);
        return points;
    }

private:
    // Every second fault of another function after first, among the calls that the run with
    // first alone made; the roll-back may itself fail then, so only what holds at every fault
    // point and the absence of anything foreign in the regions are checked.
    unsigned SweepSecondFaults(const Plan& first, BOOL registerMode, const Outcome& alone) const {
        const std::string& start = registerMode ? m_expect.seed : m_expect.registered;
        std::set<std::string> allowed = testing_support::Lines(m_expect.seed);
        allowed.merge(testing_support::Lines(m_expect.registered));
        unsigned points = 0;
        const std::size_t firstFunction = first.calls.front().first;
        for (std::size_t f = firstFunction + 1; f < kRegistryCalls.size(); ++f) {
            for (unsigned n = 1; n <= alone.calls[f]; ++n) {
                Plan plan = first;
                plan.calls.push_back({f, n});
                const Outcome outcome = RunPoint(m_host, start, registerMode, plan);
                ++points;
                if (CheckCommon(plan, registerMode, outcome)) {
                    EXPECT_TRUE(SubsetOf(outcome.state, allowed))
                        << "foreign lines: " << Context(plan, registerMode, outcome);
                }
            }
        }
        return points;
    }

public:
    // Runs with a pair of faults, and runs of one fault that failed, so far.
    unsigned Pairs() const { return m_pairs; }
    unsigned FailedSingles() const { return m_failed; }

private:
    unsigned m_pairs = 0;
    unsigned m_failed = 0;
    const SweepScript& m_script;
    ScriptHost& m_host;
    Oracle m_oracle;
    Expectations m_expect;
    Region m_allRegions;
};

unsigned g_totalPoints = 0;

// The total over every test, printed once all have run.
class TotalPrinter : public ::testing::Environment {
public:
    void TearDown() override {
        std::printf("standing fault sweep: %u fault points\n", g_totalPoints);
    }
};
const auto* const g_totalPrinter = ::testing::AddGlobalTestEnvironment(new TotalPrinter);

enum class Library { Engine, Twin, Dll, DllAtPreferredBase };

struct SweepCase {
    std::size_t script;
    Library library;
};

class StandingFaultSweepTest : public ::testing::TestWithParam<SweepCase> {
protected:
    void SetUp() override {
        if (GetParam().library != Library::Dll &&
            GetParam().library != Library::DllAtPreferredBase) {
            return;
        }
        TARVON_SKIP_IF_MISSING(MissingBuild(LibraryKind::DllAtWindowsPath));
    }
    void TearDown() override {
        host::ResetRegistry();
        host::ResetAllocations();
        host::ResetProcessControls();
    }
};

TEST_P(StandingFaultSweepTest, EveryFaultPointKeepsTheContract) {
    const SweepScript& script = Scripts()[GetParam().script];
    const std::string text = JoinBlocks(script, 0, script.blocks.size());
    ScratchDirectory scratch;
    std::unique_ptr<ScriptHost> host;
    switch (GetParam().library) {
        case Library::Engine:
            host = std::make_unique<EngineHost>(scratch, text);
            break;
        case Library::Twin: {
            // The twin serves only its own script, the event-source script.
            auto twin =
                std::make_unique<LibraryHost>(LibraryKind::Twin, scratch.Path(), std::nullopt);
            ASSERT_TRUE(twin->Loaded());
            host = std::move(twin);
            break;
        }
        case Library::Dll:
        case Library::DllAtPreferredBase: {
            auto dll = std::make_unique<LibraryHost>(GetParam().library == Library::Dll
                                                         ? LibraryKind::DllAtWindowsPath
                                                         : LibraryKind::DllAtPreferredBase,
                                                     scratch.Path(), text);
            ASSERT_TRUE(dll->Loaded());
            host = std::move(dll);
            break;
        }
    }
    const auto started = std::chrono::steady_clock::now();
    StandingSweep sweep(script, *host);
    const unsigned registering = sweep.Sweep(TRUE, script.pairs);
    const unsigned unregistering = sweep.Sweep(FALSE, script.pairs) + sweep.SweepMissing();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    g_totalPoints += registering + unregistering;
    std::printf(
        "%s: %u fault points (%u registering, %u unregistering; %u with two faults; %u single "
        "faults failed the call) in %lld ms\n",
        ::testing::UnitTest::GetInstance()->current_test_info()->name(),
        registering + unregistering, registering, unregistering, sweep.Pairs(),
        sweep.FailedSingles(), static_cast<long long>(ms));
}

std::vector<SweepCase> Cases() {
    std::vector<SweepCase> cases;
    for (std::size_t s = 0; s < Scripts().size(); ++s) {
        cases.push_back({s, Library::Engine});
        if (s == 0) {
            cases.push_back({s, Library::Twin});
        }
        cases.push_back({s, Library::Dll});
        cases.push_back({s, Library::DllAtPreferredBase});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Scripts, StandingFaultSweepTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                             const Library kind = info.param.library;
                             const char* library = kind == Library::Engine ? "Engine"
                                                   : kind == Library::Twin ? "Twin"
                                                   : kind == Library::Dll  ? "Dll"
                                                                           : "DllAtPreferredBase";
                             return std::string(Scripts()[info.param.script].name) + "_" + library;
                         });

}  // namespace
