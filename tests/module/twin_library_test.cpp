// The host twin of the library, loaded and called as a registration tool does: the event source
// it registers and removes, and its records' life from load to unload.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/process_control.h"
#include "platform/testing/registry_control.h"
#include "platform/windows_api.h"
#include "tests/support/program_run.h"
#include "tests/support/registry_dump.h"
#include "tools/common/utf8.h"

namespace {

using testing_support::DumpTree;
using testing_support::ScratchDirectory;
using testing_support::SeedTree;
using WString = std::basic_string<WCHAR>;

// Relative to HKEY_LOCAL_MACHINE. The u literals initialise a WCHAR string, so WCHAR must be
// char16_t on the host.
const WString kSystemLog = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System";
const WString kSource = kSystemLog + u"\\Tarvon Network Service";
// The literal is above the largest signed 32-bit value; as an HRESULT it is negative, which is
// what marks a failure.
constexpr HRESULT kPathTooLong = static_cast<HRESULT>(0x8007007A);

// The twin, copied to a path of the test's choosing, loaded and freed by the test.
class TwinLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry and the process controls are reached through free functions and outlive the
        // fixture object, so both are reset before and after each test.
        host::ResetRegistry();
        host::ResetProcessControls();
    }
    void TearDown() override {
        host::ResetRegistry();
        host::ResetProcessControls();
    }

    // Copies the twin into folder (created below the scratch directory) and returns its path.
    std::filesystem::path Place(const std::string& folder) {
        const std::filesystem::path directory = m_scratch.Path() / folder;
        std::filesystem::create_directories(directory);
        const std::filesystem::path library = directory / "TarvonEventLogMessages.so";
        // Without overwrite_existing, a second Place with the same folder name would throw on the
        // copy already there.
        std::filesystem::copy_file(TWIN_LIBRARY_PATH, library,
                                   std::filesystem::copy_options::overwrite_existing);
        return library;
    }

    // Loads library, calls the export, frees the library; the export's result.
    static HRESULT Call(const std::filesystem::path& library, const char* exportName) {
        const WString path = tools::FromUtf8(library.string());
        HMODULE module = LoadLibraryW(path.c_str());
        EXPECT_NE(module, nullptr) << library;
        // EXPECT_NE records the failure but carries on, and an ASSERT cannot be used in a function
        // that returns a value, so a failed load has to leave here by hand.
        if (module == nullptr) {
            return E_FAIL;
        }
        using Export = HRESULT(STDAPICALLTYPE*)();
        const auto function = reinterpret_cast<Export>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, exportName)));
        EXPECT_NE(function, nullptr) << exportName;
        // A missing export yields E_FAIL rather than an early return, so the library is still
        // freed below. The function pointer must not be used after that.
        const HRESULT result = function != nullptr ? function() : E_FAIL;
        EXPECT_TRUE(FreeLibrary(module));
        return result;
    }

    // The values of the event-source key as the Event Log reads them.
    static std::string SourceKey() { return DumpTree(HKEY_LOCAL_MACHINE, kSource); }

    // What registration writes for a library at path.
    static std::string RegisteredValues(const std::filesystem::path& library) {
        // The dump starts at the source key itself, so its values have nothing before the colon.
        // Tests compare the whole string, so an extra value or subkey fails them as surely as a
        // missing one.
        const std::string path = library.string();
        return ":CategoryCount=dword:4\n:CategoryMessageFile=sz:" + path +
               "\n:EventMessageFile=sz:" + path + "\n:TypesSupported=dword:7\n";
    }

    const std::filesystem::path& ScratchPath() const { return m_scratch.Path(); }

private:
    ScratchDirectory m_scratch;
};

TEST_F(TwinLibraryTest, RegistersAndUnregistersTheEventSource) {
    // The apostrophe and the space must reach both message-file values unchanged, because
    // RegisteredValues uses the path verbatim.
    const std::filesystem::path library = Place("Tarvon's Service");
    // A neighbouring source that must survive both registering and unregistering; the final dump
    // checks that it does.
    SeedTree(HKEY_LOCAL_MACHINE,
             "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other Source\n"
             "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other Source:x=sz:kept\n");

    ASSERT_EQ(Call(library, "DllRegisterServer"), S_OK);
    EXPECT_EQ(SourceKey(), RegisteredValues(library));

    HKEY source = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSource.c_str(), 0, KEY_READ, &source),
              ERROR_SUCCESS);
    DWORD type = 0;
    BYTE count[8] = {};
    // In: the buffer's size, 8. Out: the size of the data, so a value that is not exactly four
    // bytes shows up in the vector comparison below.
    DWORD bytes = sizeof(count);
    ASSERT_EQ(RegQueryValueExW(source, u"CategoryCount", nullptr, &type, count, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(std::vector<BYTE>(count, count + bytes), (std::vector<BYTE>{4, 0, 0, 0}));
    RegCloseKey(source);

    // Registering again replaces what someone added below the source key.
    SeedTree(
        HKEY_LOCAL_MACHINE,
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network Service\\Added\n"
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network Service:Extra="
        "sz:x\n");
    ASSERT_EQ(Call(library, "DllRegisterServer"), S_OK);
    EXPECT_EQ(SourceKey(), RegisteredValues(library));

    ASSERT_EQ(Call(library, "DllUnregisterServer"), S_OK);
    // The whole hive is compared: the source key is gone with everything below it, while its
    // parents and the neighbour remain.
    EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE),
              "SYSTEM\nSYSTEM\\CurrentControlSet\nSYSTEM\\CurrentControlSet\\Services\n"
              "SYSTEM\\CurrentControlSet\\Services\\EventLog\n"
              "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\n"
              "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other Source\n"
              "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other Source:x=sz:kept\n");
}

TEST_F(TwinLibraryTest, APathOf260CharactersIsRefusedUntouched) {
    // A folder name that brings the library's full path to exactly the length wanted.
    const std::size_t fixed =
        ScratchPath().string().size() + 1 + 1 + std::string("TarvonEventLogMessages.so").size();
    // The two single characters in fixed are the separators around the folder name. With a scratch
    // path of 40 characters, fixed is 40 + 2 + 25 = 67, so the folders get 192 and 193 letters.
    // Were fixed above 259, the unsigned subtraction would wrap.
    const std::filesystem::path fits = Place(std::string(259 - fixed, 'a'));
    const std::filesystem::path cut = Place(std::string(260 - fixed, 'b'));
    // With its terminating null, a path of 259 characters fills the 260 of MAX_PATH exactly; one
    // character more does not fit.
    ASSERT_EQ(fits.string().size(), 259u);
    ASSERT_EQ(cut.string().size(), 260u);

    EXPECT_EQ(Call(cut, "DllRegisterServer"), kPathTooLong);
    // This must come before the registration that succeeds: the hive is still empty, so the dump
    // would show even a parent key left by the refused call.
    EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE), "");
    EXPECT_EQ(Call(cut, "DllUnregisterServer"), kPathTooLong);

    EXPECT_EQ(Call(fits, "DllRegisterServer"), S_OK);
    EXPECT_EQ(SourceKey(), RegisteredValues(fits));
}

std::vector<std::string> Kinds(const std::vector<std::string>& events) {
    std::vector<std::string> kinds;
    for (const std::string& event : events) {
        // An event is its kind, a space and the rest. Without a space, find gives npos and the
        // whole text is kept.
        kinds.push_back(event.substr(0, event.find(' ')));
    }
    return kinds;
}

TEST_F(TwinLibraryTest, RecordsAreTornDownInTheReverseOrder) {
    const WString path = tools::FromUtf8(Place("twin").string());
    // Taking the events also empties the list, so the next call returns only what the load
    // recorded.
    host::TakeLockEvents();
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    const std::vector<std::string> constructed = host::TakeLockEvents();
    ASSERT_EQ(Kinds(constructed), (std::vector<std::string>{"init", "init", "init"}));
    ASSERT_TRUE(FreeLibrary(module));
    const std::vector<std::string> tornDown = host::TakeLockEvents();
    ASSERT_EQ(tornDown.size(), 3u);
    // Deletion i is paired with construction 2 - i, so the first deletion must name the lock that
    // was initialised last.
    for (std::size_t i = 0; i < 3; ++i) {
        // The same lock, at the same address: delete main, object map, base.
        EXPECT_EQ(tornDown[i].substr(tornDown[i].find(' ')),
                  constructed[2 - i].substr(constructed[2 - i].find(' ')));
        EXPECT_EQ(Kinds(tornDown)[i], "delete");
    }
}

TEST_F(TwinLibraryTest, ALockThatFailsIsNotDeletedAtUnload) {
    const WString path = tools::FromUtf8(Place("twin").string());
    host::TakeLockEvents();
    // Set before the load, because the locks are initialised while LoadLibraryW runs. The load
    // still succeeds and the third lock is still initialised.
    host::FailLockInitialization(2, ERROR_NOT_ENOUGH_MEMORY);  // the object-map record's
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Kinds(host::TakeLockEvents()),
              (std::vector<std::string>{"init", "init-failed", "init"}));
    ASSERT_TRUE(FreeLibrary(module));
    // Two deletions for the two locks that were initialised; a third entry would mean the failed
    // one was deleted too.
    EXPECT_EQ(Kinds(host::TakeLockEvents()), (std::vector<std::string>{"delete", "delete"}));
}

}  // namespace
