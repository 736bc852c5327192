// The library's Windows DLL run by the runner: it registers its event source into the host
// platform's registry under the path it is presented as, wherever it is mapped, removes it
// again, and creates and deletes its locks in the order Windows would show.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pe_runner/pe_library.h"
#include "platform/testing/heap_control.h"
#include "platform/testing/process_control.h"
#include "platform/testing/registry_control.h"
#include "platform/windows/windows_api.h"
#include "tests/support/program_run.h"
#include "tests/support/registry_dump.h"
#include "tests/support/required_build.h"

namespace {

using pe_runner::LoadOptions;
using pe_runner::PeLibrary;
using testing_support::DumpTree;
using testing_support::SeedTree;

// Registration writes its values under kSource. Dumping the parent kSystemLog as well shows
// whether sibling sources survive unregistration.
const std::u16string kSystemLog = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System";
const std::u16string kSource = kSystemLog + u"\\Tarvon Network Service";

// The registry, process controls and allocation counts belong to the host process, not to a loaded
// library, so the fixture resets them around each test. Otherwise keys or counts left by one test
// would show up in the next one's dumps.
class DllTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVON_SKIP_IF_MISSING(testing_support::MissingWindowsBuild(WINDOWS_LIBRARY_PATH));
        host::ResetRegistry();
        host::ResetProcessControls();
        host::ResetAllocations();
    }
    void TearDown() override { SetUp(); }

    // A failed load is recorded with EXPECT because ASSERT macros cannot be used in a function
    // that returns a value. The null pointer still reaches the caller, which must ASSERT on it
    // before use.
    static std::unique_ptr<PeLibrary> Load(const LoadOptions& options) {
        std::string error;
        std::unique_ptr<PeLibrary> library = PeLibrary::Load(WINDOWS_LIBRARY_PATH, options, error);
        EXPECT_NE(library, nullptr) << error;
        return library;
    }

    // The export's result arrives as a 64-bit value but an HRESULT has 32 bits, so the upper half
    // is dropped before the cast. result starts at 0, which equals S_OK, so a failed run is told
    // by the EXPECT_TRUE and not by the returned value.
    static HRESULT Call(PeLibrary& library, const char* name) {
        std::uint64_t result = 0;
        std::string error;
        EXPECT_TRUE(library.CallExport(name, result, error)) << name << ": " << error;
        return static_cast<HRESULT>(static_cast<std::uint32_t>(result));
    }

    // The expected dump of the source key itself: its values have no key name before the colon,
    // while those of a subkey do, as in "Other Source:x=sz:kept". Both message files must name the
    // same path.
    static std::string RegisteredValues(const std::string& path) {
        return ":CategoryCount=dword:4\n:CategoryMessageFile=sz:" + path +
               "\n:EventMessageFile=sz:" + path + "\n:TypesSupported=dword:7\n";
    }
};

TEST_F(DllTest, RegistersAndUnregistersTheEventSource) {
    struct Case {
        const char* name;
        std::u16string presentedPath;
        bool atPreferredBase;
        std::string registeredPath;
    };
    // With no presented path the DLL registers the file's own location, so the build's path is
    // made absolute and normalised to match it textually.
    const std::string hostPath =
        std::filesystem::absolute(WINDOWS_LIBRARY_PATH).lexically_normal().string();
    const Case cases[] = {
        {"presented at a Windows path, at its preferred base",
         u"C:\\Program Files\\Tarvon\\TarvonEventLogMessages.dll", true,
         "C:\\Program Files\\Tarvon\\TarvonEventLogMessages.dll"},
        {"at its host path, moved from its preferred base", u"", false, hostPath},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        host::ResetRegistry();
        // A neighbouring source that must outlive the DLL's registration; after unregistering, it
        // has to be the only thing left under the System log.
        SeedTree(HKEY_LOCAL_MACHINE,
                 "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other Source:x=sz:kept\n");
        LoadOptions options;
        options.presentedPath = test.presentedPath;
        options.atPreferredBase = test.atPreferredBase;
        std::unique_ptr<PeLibrary> library = Load(options);
        ASSERT_NE(library, nullptr);
        ASSERT_TRUE(library->HasExport("DllRegisterServer"));
        EXPECT_FALSE(library->HasExport("DllMain"));

        EXPECT_EQ(Call(*library, "DllRegisterServer"), S_OK);
        EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE, kSource), RegisteredValues(test.registeredPath));
        // Shows that the registration really ran as guest code. It has to be read before the next
        // CallExport, as the count covers the last call only.
        EXPECT_GT(library->LastCallInstructions(), 1000u);

        EXPECT_EQ(Call(*library, "DllUnregisterServer"), S_OK);
        EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE, kSystemLog),
                  "Other Source\nOther Source:x=sz:kept\n");
        std::string error;
        EXPECT_TRUE(library->Unload(error)) << error;
    }
}

TEST_F(DllTest, ItsAllocationsAreCountedAndAFailedOneGivesOutOfMemory) {
    std::unique_ptr<PeLibrary> library = Load({});
    ASSERT_NE(library, nullptr);
    // Start-up may allocate too; resetting after Load leaves only what DllRegisterServer itself
    // allocates, and the count above zero proves there is an allocation to fail below.
    host::ResetAllocations();
    EXPECT_EQ(Call(*library, "DllRegisterServer"), S_OK);
    const unsigned allocations = host::AllocationCount();
    EXPECT_GT(allocations, 0u);
    // Clears what the successful call registered, so the empty dump at the end speaks for the
    // failed call alone.
    host::ResetRegistry();
    {
        const host::ScopedAllocationFailure failure(1);
        EXPECT_EQ(Call(*library, "DllRegisterServer"), E_OUTOFMEMORY);
    }
    EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE, kSource), "");
}

TEST_F(DllTest, FailuresNameTheExportAndTheFunctionFromTheDebugFile) {
    LoadOptions options;
    // The limit must be high enough for the load to succeed and too low for DllRegisterServer to
    // finish.
    options.instructionLimit = 5000;
    std::unique_ptr<PeLibrary> library = Load(options);
    ASSERT_NE(library, nullptr);
    std::uint64_t result = 0;
    std::string error;
    EXPECT_FALSE(library->CallExport("DllGetClassObject", result, error));
    EXPECT_EQ(error, "TarvonEventLogMessages.dll has no export DllGetClassObject");

    // The shipped DLL is stripped; its functions are named from the debug file beside it.
    ASSERT_TRUE(std::filesystem::exists(std::string(WINDOWS_LIBRARY_PATH) + ".debug"));
    EXPECT_FALSE(library->CallExport("DllRegisterServer", result, error));
    // rfind with position 0 matches only at the start of the text, making this a prefix test; the
    // address that follows is left open.
    EXPECT_EQ(error.rfind("DllRegisterServer: instruction limit of 5000 exceeded at 0x", 0), 0u)
        << error;
    EXPECT_NE(error.find("(near Core::"), std::string::npos) << error;
}

TEST_F(DllTest, RegistryFunctionsFoundAtRunTimeAreThePlatforms) {
    // Registering a second time removes the source key with what is below it through
    // RegDeleteKeyExW, which the DLL looks up with GetProcAddress; hidden, it falls back to
    // RegDeleteKeyW.
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "RegDeleteKeyExW hidden" : "RegDeleteKeyExW found");
        host::ResetRegistry();
        // Set before the load so that the DLL's lookup sees it whenever it is made.
        host::HideRegistryExport("RegDeleteKeyExW", hidden);
        std::unique_ptr<PeLibrary> library = Load({});
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(Call(*library, "DllRegisterServer"), S_OK);
        SeedTree(HKEY_LOCAL_MACHINE,
                 "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network "
                 "Service\\Added\n");
        EXPECT_EQ(Call(*library, "DllRegisterServer"), S_OK);
        EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE, kSource).find("Added"), std::string::npos);
        // Exactly one of the two functions may have been used: found gives DeleteKeyEx calls and
        // no DeleteKey, hidden gives the reverse.
        EXPECT_EQ(host::RegistryCallCount(host::RegistryCall::DeleteKeyEx) > 0, !hidden);
        EXPECT_EQ(host::RegistryCallCount(host::RegistryCall::DeleteKey) > 0, hidden);
    }
}

TEST_F(DllTest, AServedScriptTakesThePlaceOfTheDllsOwn) {
    // %MODULE% becomes the presented path. Unregistering deletes Probe, whereas NoRemove keeps
    // SOFTWARE, hence the single key in the last dump.
    const std::string script =
        "HKLM\r\n{\r\n    NoRemove SOFTWARE\r\n    {\r\n        ForceRemove Probe = s "
        "'%MODULE%'\r\n    }\r\n}\r\n";
    LoadOptions options;
    options.presentedPath = u"C:\\Probe\\TarvonEventLogMessages.dll";
    options.registryScript = std::vector<std::uint8_t>(script.begin(), script.end());
    std::unique_ptr<PeLibrary> library = Load(options);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(Call(*library, "DllRegisterServer"), S_OK);
    // Dumping the whole hive also proves that the DLL's own script did not run, since no event
    // source key appears.
    EXPECT_EQ(
        DumpTree(HKEY_LOCAL_MACHINE),
        "SOFTWARE\nSOFTWARE\\Probe\nSOFTWARE\\Probe:@=sz:C:\\Probe\\TarvonEventLogMessages.dll\n");
    EXPECT_EQ(Call(*library, "DllUnregisterServer"), S_OK);
    EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE), "SOFTWARE\n");
}

TEST_F(DllTest, DamagedCodeEndsTheRunWithAnError) {
    std::ifstream input(WINDOWS_LIBRARY_PATH, std::ios::binary);
    const std::vector<char> original((std::istreambuf_iterator<char>(input)), {});
    // The first section is the code: its file offset and size from the section table.
    std::uint32_t newHeader = 0;
    std::uint16_t optionalBytes = 0;
    std::memcpy(&newHeader, original.data() + 0x3C, 4);
    // The 4-byte signature is followed by the 20-byte file header, whose optional header size lies
    // at offset 16. The section table starts after both headers: with newHeader 0x80 and
    // optionalBytes 0xF0, text is 128 + 4 + 20 + 240 = 392.
    std::memcpy(&optionalBytes, original.data() + newHeader + 4 + 16, 2);
    const std::size_t text = newHeader + 4 + 20 + optionalBytes;
    std::uint32_t codeBytes = 0;
    std::uint32_t codeOffset = 0;
    std::memcpy(&codeBytes, original.data() + text + 16, 4);
    std::memcpy(&codeOffset, original.data() + text + 20, 4);
    ASSERT_EQ(std::string(original.data() + text, 5), ".text");

    testing_support::ScratchDirectory scratch;
    // A fixed seed gives the same damage on every run, so a failing variant can be reproduced.
    std::mt19937 random(20240611);
    unsigned failedRuns = 0;
    for (int variant = 0; variant < 40; ++variant) {
        // Each variant starts from the intact file, so damage does not add up: at most 24 bytes
        // differ.
        std::vector<char> damaged = original;
        for (int flip = 0; flip < 24; ++flip) {
            damaged[codeOffset + random() % codeBytes] = static_cast<char>(random());
        }
        const std::filesystem::path file = scratch.Write(
            "TarvonEventLogMessages.dll", std::string(damaged.begin(), damaged.end()));
        host::ResetRegistry();
        host::ResetProcessControls();
        LoadOptions options;
        // Damaged code may loop endlessly; the limit turns that into an ordinary failed run.
        options.instructionLimit = 2'000'000;
        std::string error;
        std::unique_ptr<PeLibrary> library = PeLibrary::Load(file.string(), options, error);
        std::uint64_t result = 0;
        // Loading, calling or unloading may fail, and the first failure stops the chain with its
        // message in error. A variant that completes is accepted whatever HRESULT it returned.
        if (library == nullptr || !library->CallExport("DllRegisterServer", result, error) ||
            !library->Unload(error)) {
            EXPECT_FALSE(error.empty());
            ++failedRuns;
        }
    }
    EXPECT_GT(failedRuns, 0u);
}

// Part 0 is the text before the first space, any other part the text after it: "init A" gives
// "init" or "A". An event without a space comes back whole either way, because npos + 1 wraps to
// 0.
std::vector<std::string> Split(const std::vector<std::string>& events, std::size_t part) {
    std::vector<std::string> parts;
    for (const std::string& event : events) {
        const std::size_t space = event.find(' ');
        parts.push_back(part == 0 ? event.substr(0, space) : event.substr(space + 1));
    }
    return parts;
}

TEST_F(DllTest, LocksAreDeletedInTheReverseOrderOfTheirCreation) {
    // Discards events recorded earlier, so that the next take holds only those of this load.
    host::TakeLockEvents();
    std::unique_ptr<PeLibrary> library = Load({});
    ASSERT_NE(library, nullptr);
    const std::vector<std::string> created = host::TakeLockEvents();
    // Also guarantees the four entries that addresses is indexed by below.
    ASSERT_EQ(Split(created, 0), (std::vector<std::string>{"init", "init", "init", "init"}));
    // The C run-time's own locks are not the platform's and never show.
    EXPECT_EQ(Call(*library, "DllRegisterServer"), S_OK);
    EXPECT_EQ(host::TakeLockEvents(), std::vector<std::string>{});

    std::string error;
    ASSERT_TRUE(library->Unload(error)) << error;
    const std::vector<std::string> deleted = host::TakeLockEvents();
    ASSERT_EQ(Split(deleted, 0),
              (std::vector<std::string>{"delete", "delete", "delete", "delete"}));
    const std::vector<std::string> addresses = Split(created, 1);
    // Locks created as A, B, C, D must be deleted as D, C, B, A.
    EXPECT_EQ(Split(deleted, 1),
              (std::vector<std::string>{addresses[3], addresses[2], addresses[1], addresses[0]}));
}

}  // namespace
