// Every registry call and every heap allocation of one registration and of one unregistration,
// made to fail in turn, in the host twin and in the Windows DLL: both libraries make the same
// calls, and for every fault point they give the same HRESULT and leave the same registry.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/testing/heap_control.h"
#include "platform/testing/process_control.h"
#include "platform/testing/registry_control.h"
#include "platform/windows/windows_api.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/library_under_test.h"
#include "tests/support/program_run.h"
#include "tests/support/registry_dump.h"

namespace {

using host::RegistryCall;
using testing_support::DumpTree;
using testing_support::LibraryKind;
using testing_support::LibraryUnderTest;
using testing_support::LoadedLibrary;
using testing_support::MissingBuild;
using testing_support::ScratchDirectory;
using testing_support::SeedTree;

constexpr const auto& kFunctions = testing_support::kRegistryCalls;

// The source key with a stale sub-key and value, and keys and values beside and above it that
// neither mode may touch.
const char kSeed[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network Service\\Stale\\Deep\n"
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network Service:Extra=sz:x\n"
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network Service:"
    "TypesSupported=dword:3\n"
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other Source:x=sz:kept\n"
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System:Sources=sz:list\n"
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarvon Network Service\n"
    "SOFTWARE\\Tarvon:Version=dword:1\n";

// What one run gave: its result, the registry calls it made (by function) and the registry it
// left. The heap allocations after a fault are not compared: the DLL's run-time may allocate its
// exception object where the twin's does not.
struct Outcome {
    std::string fault;  // "RegOpenKeyExW #2", "allocation #5", or "none"
    HRESULT result = E_FAIL;
    std::array<unsigned, kFunctions.size()> calls{};
    std::string registry;
    bool operator==(const Outcome&) const = default;
};

std::string Describe(const Outcome& outcome) {
    char result[16];
    std::snprintf(result, sizeof(result), "0x%08X", static_cast<unsigned>(outcome.result));
    std::string calls;
    for (std::size_t f = 0; f < kFunctions.size(); ++f) {
        if (outcome.calls[f] != 0) {
            calls +=
                std::string(" ") + kFunctions[f].second + "=" + std::to_string(outcome.calls[f]);
        }
    }
    return outcome.fault + ": " + result + ", calls:" + calls + "\n" + outcome.registry;
}

// The calls one run made.
struct Counts {
    std::array<unsigned, kFunctions.size()> registry{};
    unsigned allocations = 0;
    bool operator==(const Counts&) const = default;
};

// One library, loaded once, swept through one export.
class Sweep {
public:
    Sweep(LibraryKind kind, const std::filesystem::path& root, const char* exportName)
        : m_library(kind, root), m_export(exportName) {
        host::ResetRegistry();
        std::string error;
        const testing_support::Placement placement = m_library.Place(u"sweep");
        m_seenPath = testing_support::Narrow(placement.seenPath);
        m_loaded = m_library.Load(placement, error);
        EXPECT_NE(m_loaded, nullptr) << error;
    }

    bool Loaded() const { return m_loaded != nullptr; }

    // Every fault point in turn; counts is what the run without a fault made.
    std::vector<Outcome> Run(Counts& counts) {
        std::vector<Outcome> outcomes;
        outcomes.push_back(RunOnce(
            "none", [] {}, &counts));
        for (std::size_t f = 0; f < kFunctions.size(); ++f) {
            for (unsigned n = 1; n <= counts.registry[f]; ++n) {
                const RegistryCall function = kFunctions[f].first;
                outcomes.push_back(RunOnce(
                    std::string(kFunctions[f].second) + " #" + std::to_string(n),
                    [function, n] { host::FailRegistryCall(function, n, ERROR_ACCESS_DENIED); }));
            }
        }
        for (unsigned n = 1; n <= counts.allocations; ++n) {
            outcomes.push_back(
                RunOnce("allocation #" + std::to_string(n), [n] { host::FailAllocation(n); }));
        }
        return outcomes;
    }

private:
    template <typename Plan>
    Outcome RunOnce(std::string fault, Plan plan, Counts* counts = nullptr) {
        host::ResetRegistry();
        SeedTree(HKEY_LOCAL_MACHINE, kSeed);
        Counts before;
        for (std::size_t f = 0; f < kFunctions.size(); ++f) {
            before.registry[f] = host::RegistryCallCount(kFunctions[f].first);
        }
        Outcome outcome{std::move(fault), E_FAIL, {}, {}};
        std::string error;
        host::ResetAllocations();
        plan();
        const bool called = m_loaded->Call(m_export, outcome.result, error);
        const unsigned allocations = host::AllocationCount();
        host::ResetAllocations();
        EXPECT_TRUE(called) << outcome.fault << ": " << error;
        for (std::size_t f = 0; f < kFunctions.size(); ++f) {
            outcome.calls[f] = host::RegistryCallCount(kFunctions[f].first) - before.registry[f];
        }
        if (counts != nullptr) {
            counts->registry = outcome.calls;
            counts->allocations = allocations;
        }
        // A planned registry failure that was not reached must not linger into the dump.
        for (const auto& function : kFunctions) {
            host::FailRegistryCall(function.first, 0, ERROR_SUCCESS);
        }
        outcome.registry = DumpTree(HKEY_LOCAL_MACHINE);
        // The two libraries sit at different paths; what they write there must not differ.
        for (std::size_t at = outcome.registry.find(m_seenPath); at != std::string::npos;
             at = outcome.registry.find(m_seenPath, at)) {
            outcome.registry.replace(at, m_seenPath.size(), "<module>");
        }
        return outcome;
    }

    LibraryUnderTest m_library;
    const char* m_export;
    std::string m_seenPath;
    std::unique_ptr<LoadedLibrary> m_loaded;
};

// An export, and the DLL away from its preferred base or at it.
class FaultSweepTest : public ::testing::TestWithParam<std::tuple<const char*, LibraryKind>> {
protected:
    void SetUp() override { TARVON_SKIP_IF_MISSING(MissingBuild(LibraryKind::Dll)); }
    void TearDown() override {
        host::ResetRegistry();
        host::ResetAllocations();
        host::ResetProcessControls();
    }
};

TEST_P(FaultSweepTest, BothLibrariesFailAlikeAtEveryFaultPoint) {
    const char* exportName = std::get<0>(GetParam());
    ScratchDirectory scratch;
    Sweep twin(LibraryKind::Twin, scratch.Path() / "twin", exportName);
    Sweep dll(std::get<1>(GetParam()), scratch.Path() / "dll", exportName);
    ASSERT_TRUE(twin.Loaded());
    ASSERT_TRUE(dll.Loaded());

    Counts twinCounts;
    Counts dllCounts;
    const std::vector<Outcome> fromTwin = twin.Run(twinCounts);
    const std::vector<Outcome> fromDll = dll.Run(dllCounts);

    // The run without a fault succeeds and is the same in both.
    ASSERT_FALSE(fromTwin.empty());
    EXPECT_EQ(fromTwin[0].result, S_OK) << Describe(fromTwin[0]);
    for (std::size_t f = 0; f < kFunctions.size(); ++f) {
        EXPECT_EQ(twinCounts.registry[f], dllCounts.registry[f]) << kFunctions[f].second;
    }
    EXPECT_EQ(twinCounts.allocations, dllCounts.allocations) << "heap allocations";
    // A sweep that makes no allocation or no registry call would prove nothing.
    EXPECT_GT(twinCounts.allocations, 0u);
    EXPECT_GT(fromTwin.size(), twinCounts.allocations + 10);

    ASSERT_EQ(fromTwin.size(), fromDll.size());
    std::size_t differences = 0;
    for (std::size_t i = 0; i < fromTwin.size(); ++i) {
        if (!(fromTwin[i] == fromDll[i])) {
            ++differences;
            ADD_FAILURE() << "twin:\n" << Describe(fromTwin[i]) << "dll:\n" << Describe(fromDll[i]);
        }
    }
    // Some fault points must change the outcome, or the faults were never injected.
    std::size_t failed = 0;
    for (const Outcome& outcome : fromTwin) {
        failed += FAILED(outcome.result) ? 1 : 0;
    }
    EXPECT_GT(failed, 0u);

    std::string byFunction;
    for (std::size_t f = 0; f < kFunctions.size(); ++f) {
        if (twinCounts.registry[f] != 0) {
            byFunction += std::string(" ") + kFunctions[f].second + "=" +
                          std::to_string(twinCounts.registry[f]);
        }
    }
    std::printf("%s: %zu fault points (%u allocations;%s), %zu failed, %zu differences\n",
                exportName, fromTwin.size() - 1, twinCounts.allocations, byFunction.c_str(), failed,
                differences);
}

INSTANTIATE_TEST_SUITE_P(
    Exports, FaultSweepTest,
    ::testing::Combine(::testing::Values("DllRegisterServer", "DllUnregisterServer"),
                       ::testing::Values(LibraryKind::Dll, LibraryKind::DllAtPreferredBase)),
    [](const ::testing::TestParamInfo<std::tuple<const char*, LibraryKind>>& info) {
        return std::string(std::get<0>(info.param)) + "_" +
               testing_support::KindName(std::get<1>(info.param));
    });

}  // namespace
