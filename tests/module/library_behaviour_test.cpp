// The library's behaviour as a registration tool sees it, once for each build: the host twin
// loaded as code, and the Windows DLL run by the Windows-image runner (shown its host path, or a
// Windows path). The event source it registers and removes, the paths it is placed at, the
// fallback when RegDeleteKeyExW is missing, and its records' locks from load to unload.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/testing/process_control.h"
#include "platform/testing/registry_control.h"
#include "platform/windows/windows_api.h"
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
using testing_support::Narrow;
using testing_support::Placement;
using testing_support::ScratchDirectory;
using testing_support::SeedTree;
using WString = std::basic_string<WCHAR>;

const WString kSystemLog = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System";
const WString kSource = kSystemLog + u"\\Tarvon Network Service";
constexpr HRESULT kPathTooLong = static_cast<HRESULT>(0x8007007A);

const LibraryKind kAllKinds[] = {LibraryKind::Twin, LibraryKind::Dll, LibraryKind::DllAtWindowsPath,
                                 LibraryKind::DllAtPreferredBase};

// A registry, process controls and scratch folder of its own for each test, and the library of
// the kind under test.
class LibraryTestBase {
protected:
    explicit LibraryTestBase(LibraryKind kind) : m_library(kind, m_scratch.Path()) {
        host::ResetRegistry();
        host::ResetProcessControls();
    }
    ~LibraryTestBase() {
        host::ResetRegistry();
        host::ResetProcessControls();
    }

    LibraryUnderTest& Library() { return m_library; }
    Placement Place(const WString& folder) { return m_library.Place(folder); }

    // Loads the library, failing the test when that fails.
    std::unique_ptr<LoadedLibrary> Load(const Placement& placement) {
        std::string error;
        std::unique_ptr<LoadedLibrary> loaded = m_library.Load(placement, error);
        EXPECT_NE(loaded, nullptr) << error;
        return loaded;
    }

    static HRESULT Call(LoadedLibrary& library, const char* name) {
        std::string error;
        HRESULT result = E_FAIL;
        EXPECT_TRUE(library.Call(name, result, error)) << name << ": " << error;
        return result;
    }

    static void Unload(LoadedLibrary& library) {
        std::string error;
        EXPECT_TRUE(library.Unload(error)) << error;
    }

    // Loads the placed library, calls the export and unloads it: the export's result.
    HRESULT Call(const Placement& placement, const char* name) {
        std::string error;
        const std::optional<HRESULT> result = m_library.LoadCallUnload(placement, name, error);
        EXPECT_TRUE(result.has_value()) << name << ": " << error;
        return result.value_or(E_FAIL);
    }

    // The values of the event-source key as the Event Log reads them.
    static std::string SourceKey() { return DumpTree(HKEY_LOCAL_MACHINE, kSource); }

    // What registration writes for a library that sees itself at path.
    static std::string RegisteredValues(const WString& seenPath) {
        const std::string path = Narrow(seenPath);
        return ":CategoryCount=dword:4\n:CategoryMessageFile=sz:" + path +
               "\n:EventMessageFile=sz:" + path + "\n:TypesSupported=dword:7\n";
    }

    // The value name of the event-source key exactly as stored: its type and bytes.
    static std::pair<DWORD, std::vector<BYTE>> SourceValue(const WCHAR* name) {
        HKEY source = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSource.c_str(), 0, KEY_READ, &source) !=
            ERROR_SUCCESS) {
            return {REG_NONE, {}};
        }
        DWORD type = REG_NONE;
        DWORD bytes = 0;
        std::vector<BYTE> data;
        if (RegQueryValueExW(source, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS) {
            data.resize(bytes);
            RegQueryValueExW(source, name, nullptr, &type, data.data(), &bytes);
            data.resize(bytes);
        }
        RegCloseKey(source);
        return {type, data};
    }

    // The bytes REG_SZ stores for text: its units and a NUL.
    static std::vector<BYTE> StringBytes(const WString& text) {
        const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
        return std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(WCHAR));
    }

    const std::filesystem::path& ScratchPath() const { return m_scratch.Path(); }

private:
    ScratchDirectory m_scratch;
    LibraryUnderTest m_library;
};

class LibraryBehaviourTest : public LibraryTestBase, public ::testing::TestWithParam<LibraryKind> {
protected:
    LibraryBehaviourTest() : LibraryTestBase(GetParam()) {}
    void SetUp() override { TARVON_SKIP_IF_MISSING(MissingBuild(GetParam())); }
};

TEST_P(LibraryBehaviourTest, RegistersAndUnregistersTheEventSource) {
    const Placement library = Place(u"Tarvon's Service");
    SeedTree(HKEY_LOCAL_MACHINE,
             "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other Source\n"
             "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other Source:x=sz:kept\n");

    ASSERT_EQ(Call(library, "DllRegisterServer"), S_OK);
    EXPECT_EQ(SourceKey(), RegisteredValues(library.seenPath));
    EXPECT_EQ(SourceValue(u"CategoryCount"),
              std::make_pair(DWORD{REG_DWORD}, std::vector<BYTE>{4, 0, 0, 0}));
    EXPECT_EQ(SourceValue(u"EventMessageFile"),
              std::make_pair(DWORD{REG_SZ}, StringBytes(library.seenPath)));

    // Registering again replaces what someone added below the source key.
    SeedTree(
        HKEY_LOCAL_MACHINE,
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network Service\\Added\n"
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network Service:Extra="
        "sz:x\n");
    ASSERT_EQ(Call(library, "DllRegisterServer"), S_OK);
    EXPECT_EQ(SourceKey(), RegisteredValues(library.seenPath));

    ASSERT_EQ(Call(library, "DllUnregisterServer"), S_OK);
    const std::string unregistered =
        "SYSTEM\nSYSTEM\\CurrentControlSet\nSYSTEM\\CurrentControlSet\\Services\n"
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\n"
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\n"
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other Source\n"
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other Source:x=sz:kept\n";
    EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE), unregistered);
    // Unregistering what is not there succeeds and changes nothing.
    ASSERT_EQ(Call(library, "DllUnregisterServer"), S_OK);
    EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE), unregistered);
}

TEST_P(LibraryBehaviourTest, RegistersTwiceInOneLoad) {
    const Placement placement = Place(u"twice");
    std::unique_ptr<LoadedLibrary> library = Load(placement);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(Call(*library, "DllRegisterServer"), S_OK);
    if (const std::optional<std::uint64_t> instructions = library->LastCallInstructions()) {
        EXPECT_GT(*instructions, 0u);
        std::printf("one registration: %llu instructions\n",
                    static_cast<unsigned long long>(*instructions));
    }
    const std::string once = DumpTree(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(Call(*library, "DllRegisterServer"), S_OK);
    EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE), once);
    EXPECT_EQ(SourceKey(), RegisteredValues(placement.seenPath));
    EXPECT_EQ(Call(*library, "DllUnregisterServer"), S_OK);
    EXPECT_EQ(SourceKey(), "");
    Unload(*library);
}

TEST_P(LibraryBehaviourTest, APathOf260UnitsIsRefusedUntouched) {
    // A folder name that brings the path the library sees to exactly the length wanted.
    const std::size_t fixed = Library().SeenPath(u"x").size() - 1;
    const Placement fits = Place(WString(259 - fixed, u'a'));
    const Placement cut = Place(WString(260 - fixed, u'b'));
    ASSERT_EQ(fits.seenPath.size(), 259u);
    ASSERT_EQ(cut.seenPath.size(), 260u);

    EXPECT_EQ(Call(cut, "DllRegisterServer"), kPathTooLong);
    EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE), "");
    EXPECT_EQ(Call(cut, "DllUnregisterServer"), kPathTooLong);

    EXPECT_EQ(Call(fits, "DllRegisterServer"), S_OK);
    EXPECT_EQ(SourceKey(), RegisteredValues(fits.seenPath));
}

// With RegDeleteKeyExW missing, every key deletion falls back to RegDeleteKeyW; with it there,
// none does. Registration removes a stale sub-key, unregistration the key itself.
TEST_P(LibraryBehaviourTest, DeletesKeysWithRegDeleteKeyWWhenRegDeleteKeyExWIsMissing) {
    std::optional<unsigned> deletions;
    for (const bool hidden : {true, false}) {
        SCOPED_TRACE(hidden ? "RegDeleteKeyExW hidden" : "RegDeleteKeyExW shown");
        host::ResetRegistry();
        SeedTree(HKEY_LOCAL_MACHINE,
                 "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network "
                 "Service\\Stale\\Deeper\n");
        host::HideRegistryExport("RegDeleteKeyExW", hidden);
        const Placement placement = Place(hidden ? u"hidden" : u"shown");
        std::unique_ptr<LoadedLibrary> library = Load(placement);
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(Call(*library, "DllRegisterServer"), S_OK);
        EXPECT_EQ(SourceKey(), RegisteredValues(placement.seenPath));
        EXPECT_EQ(Call(*library, "DllUnregisterServer"), S_OK);
        EXPECT_EQ(SourceKey(), "");
        Unload(*library);

        const unsigned used =
            host::RegistryCallCount(hidden ? RegistryCall::DeleteKey : RegistryCall::DeleteKeyEx);
        EXPECT_EQ(
            host::RegistryCallCount(hidden ? RegistryCall::DeleteKeyEx : RegistryCall::DeleteKey),
            0u);
        // Stale\Deeper, Stale and the source key, however they are deleted.
        EXPECT_GE(used, 3u);
        if (deletions) {
            EXPECT_EQ(used, *deletions);
        }
        deletions = used;
    }
}

std::vector<std::string> Kinds(const std::vector<std::string>& events) {
    std::vector<std::string> kinds;
    for (const std::string& event : events) {
        kinds.push_back(event.substr(0, event.find(' ')));
    }
    return kinds;
}

std::string Address(const std::string& event) {
    return event.substr(event.find(' ') + 1);
}

TEST_P(LibraryBehaviourTest, RecordsAreTornDownInTheReverseOrder) {
    const Placement placement = Place(u"records");
    host::TakeLockEvents();
    std::unique_ptr<LoadedLibrary> library = Load(placement);
    ASSERT_NE(library, nullptr);
    const std::vector<std::string> constructed = host::TakeLockEvents();
    ASSERT_EQ(Kinds(constructed), (std::vector<std::string>{"init", "init", "init", "init"}));
    // Four distinct locks: base, object map, main, and the exports' registration lock.
    EXPECT_NE(Address(constructed[0]), Address(constructed[1]));
    EXPECT_NE(Address(constructed[1]), Address(constructed[2]));
    EXPECT_NE(Address(constructed[0]), Address(constructed[2]));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(Address(constructed[3]), Address(constructed[i]));
    }
    // A call neither makes nor deletes a lock.
    EXPECT_EQ(Call(*library, "DllRegisterServer"), S_OK);
    EXPECT_TRUE(host::TakeLockEvents().empty());
    Unload(*library);
    const std::vector<std::string> tornDown = host::TakeLockEvents();
    ASSERT_EQ(tornDown.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // The same lock, at the same address: delete registration, main, object map, base.
        EXPECT_EQ(Address(tornDown[i]), Address(constructed[3 - i]));
        EXPECT_EQ(Kinds(tornDown)[i], "delete");
    }
    // A second unload does nothing.
    Unload(*library);
    EXPECT_TRUE(host::TakeLockEvents().empty());
}

TEST_P(LibraryBehaviourTest, ALockThatFailsIsNotDeletedAtUnload) {
    const Placement placement = Place(u"records");
    host::TakeLockEvents();
    host::FailLockInitialization(2, ERROR_NOT_ENOUGH_MEMORY);  // the object-map record's
    std::unique_ptr<LoadedLibrary> library = Load(placement);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(Kinds(host::TakeLockEvents()),
              (std::vector<std::string>{"init", "init-failed", "init", "init"}));
    // The library still registers: no export needs the object map's lock.
    EXPECT_EQ(Call(*library, "DllRegisterServer"), S_OK);
    EXPECT_EQ(SourceKey(), RegisteredValues(placement.seenPath));
    Unload(*library);
    EXPECT_EQ(Kinds(host::TakeLockEvents()),
              (std::vector<std::string>{"delete", "delete", "delete"}));
}

// Only a debugger that is present hears of the base record's failed lock, and the lock is not
// deleted at unload either.
TEST_P(LibraryBehaviourTest, ADebuggerHearsOfTheBaseRecordsFailedLock) {
    for (const bool debugger : {true, false}) {
        SCOPED_TRACE(debugger ? "debugger present" : "no debugger");
        const Placement placement = Place(debugger ? u"debugger" : u"alone");
        host::TakeDebugOutput();
        host::TakeLockEvents();
        host::ForceDebuggerPresent(debugger);
        host::FailLockInitialization(1, ERROR_NOT_ENOUGH_MEMORY);  // the base record's
        std::unique_ptr<LoadedLibrary> library = Load(placement);
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(
            host::TakeDebugOutput(),
            debugger ? u"ERROR : Unable to initialize critical section in CBaseModule\n" : u"");
        EXPECT_EQ(Kinds(host::TakeLockEvents()),
                  (std::vector<std::string>{"init-failed", "init", "init", "init"}));
        EXPECT_EQ(Call(*library, "DllRegisterServer"), S_OK);
        Unload(*library);
        EXPECT_EQ(Kinds(host::TakeLockEvents()),
                  (std::vector<std::string>{"delete", "delete", "delete"}));
        EXPECT_EQ(host::TakeDebugOutput(), u"");
    }
}

INSTANTIATE_TEST_SUITE_P(Libraries, LibraryBehaviourTest, ::testing::ValuesIn(kAllKinds),
                         [](const ::testing::TestParamInfo<LibraryKind>& info) {
                             return std::string(testing_support::KindName(info.param));
                         });

// Folders whose names a registry script would misread if the path were not escaped, or that a
// conversion of the path could garble.
struct HostileFolder {
    const char* name;
    WString folder;
};

const HostileFolder kHostileFolders[] = {
    {"SingleQuote", u"Tarvon's Service"},
    {"QuotesDoubledAlready", u"a''b'''c"},
    {"QuoteAtTheEnd", u"end'"},
    {"Spaces", u"Program Files  (x86) "},
    {"Percent", u"100% %MODULE% %X"},
    {"Braces", u"{ HKLM { val x = s 'y' } }"},
    {"Equals", u"a=b = s 'c'"},
    {"DoubleQuotes", u"\"quoted\""},
    {"NonAscii", u"T\u00e4rv\u00f6n \u00c9v\u00e9nts \u20ac \u65e5\u672c"},
    {"Backslashes", u"a\\\\b"},
};

class HostilePathTest : public LibraryTestBase,
                        public ::testing::TestWithParam<std::tuple<LibraryKind, HostileFolder>> {
protected:
    HostilePathTest() : LibraryTestBase(std::get<0>(GetParam())) {}
    void SetUp() override { TARVON_SKIP_IF_MISSING(MissingBuild(std::get<0>(GetParam()))); }
};

TEST_P(HostilePathTest, RegistersThePathUnchanged) {
    const WString& folder = std::get<1>(GetParam()).folder;
    // A backslash only separates folders on Windows; on the host it stays in the name.
    const Placement placement = Place(folder);
    SeedTree(HKEY_LOCAL_MACHINE,
             "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other Source:x=sz:kept\n");
    ASSERT_EQ(Call(placement, "DllRegisterServer"), S_OK);
    const std::pair<DWORD, std::vector<BYTE>> path{REG_SZ, StringBytes(placement.seenPath)};
    EXPECT_EQ(SourceValue(u"CategoryMessageFile"), path);
    EXPECT_EQ(SourceValue(u"EventMessageFile"), path);
    EXPECT_EQ(SourceKey(), RegisteredValues(placement.seenPath));
    ASSERT_EQ(Call(placement, "DllUnregisterServer"), S_OK);
    EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE, kSystemLog), "Other Source\nOther Source:x=sz:kept\n");
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, HostilePathTest,
    ::testing::Combine(::testing::ValuesIn(kAllKinds), ::testing::ValuesIn(kHostileFolders)),
    [](const ::testing::TestParamInfo<std::tuple<LibraryKind, HostileFolder>>& info) {
        return std::string(testing_support::KindName(std::get<0>(info.param))) + "_" +
               std::get<1>(info.param).name;
    });

}  // namespace
