// The registration entry points called from several threads of one process at once: each call
// runs alone, so that its result describes the registry it leaves. Eight threads call the host
// twin's exports round after round; the Windows DLL runs on the runner's one guest thread, so only
// the failed-lock case below runs on both builds.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/process_control.h"
#include "platform/testing/registry_control.h"
#include "platform/windows/windows_api.h"
#include "tests/support/library_under_test.h"
#include "tests/support/program_run.h"
#include "tests/support/registry_dump.h"
#include "tools/common/utf8.h"

namespace {

using testing_support::DumpTree;
using testing_support::LibraryKind;
using testing_support::LibraryUnderTest;
using testing_support::LoadedLibrary;
using testing_support::MissingBuild;
using testing_support::Narrow;
using testing_support::Placement;
using testing_support::ScratchDirectory;
using WString = std::basic_string<WCHAR>;

const WString kSource =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network Service";

using Export = HRESULT(STDAPICALLTYPE*)();

// The event-source key as DumpTree lists it: "" when it is missing.
std::string SourceKey() {
    return DumpTree(HKEY_LOCAL_MACHINE, kSource);
}

std::string RegisteredValues(const WString& seenPath) {
    const std::string path = Narrow(seenPath);
    return ":CategoryCount=dword:4\n:CategoryMessageFile=sz:" + path +
           "\n:EventMessageFile=sz:" + path + "\n:TypesSupported=dword:7\n";
}

bool SourceKeyExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSource.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// One load of the twin, with its two exports looked up once; unloaded when destroyed.
class LoadedTwin {
public:
    explicit LoadedTwin(const Placement& placement)
        : m_module(LoadLibraryW(tools::FromUtf8(placement.file.string()).c_str())) {
        if (m_module != nullptr) {
            m_register = Lookup("DllRegisterServer");
            m_unregister = Lookup("DllUnregisterServer");
        }
    }
    ~LoadedTwin() {
        if (m_module != nullptr) {
            FreeLibrary(m_module);
        }
    }
    LoadedTwin(const LoadedTwin&) = delete;
    LoadedTwin& operator=(const LoadedTwin&) = delete;

    bool Loaded() const { return m_register != nullptr && m_unregister != nullptr; }
    HRESULT Register() const { return m_register(); }
    HRESULT Unregister() const { return m_unregister(); }

private:
    Export Lookup(const char* name) const {
        return reinterpret_cast<Export>(
            reinterpret_cast<void (*)()>(GetProcAddress(m_module, name)));
    }

    HMODULE m_module;
    Export m_register = nullptr;
    Export m_unregister = nullptr;
};

class ExportConcurrencyTest : public ::testing::Test {
protected:
    ExportConcurrencyTest() : m_library(LibraryKind::Twin, m_scratch.Path()) {
        host::ResetRegistry();
        host::ResetProcessControls();
    }
    ~ExportConcurrencyTest() override {
        host::ResetRegistry();
        host::ResetProcessControls();
    }

    ScratchDirectory m_scratch;
    LibraryUnderTest m_library;
};

// How the eight calls of a round are split between the exports.
enum class Mix { AllRegister, Mixed, AllUnregister };

const char* MixName(Mix mix) {
    switch (mix) {
        case Mix::AllRegister:
            return "all register";
        case Mix::Mixed:
            return "mixed";
        case Mix::AllUnregister:
            return "all unregister";
    }
    return "?";
}

constexpr int kThreads = 8;
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer judges every access by what ordered it, not by the timing of one run, and
// slows each call down many times: fewer rounds find what more would.
constexpr int kRounds = 100;
#else
constexpr int kRounds = 300;
#endif

// Every round starts its eight calls together. All must return S_OK, and the registry must then be
// what the last of them left: after registrations only, the source with its four values; after
// unregistrations only, no source key; after a mix, one or the other whole, never a source key
// without all its values. Without serialisation, calls interleave: a registration opens the key
// that another one's ForceRemove then deletes, writes its values into the deleted key and
// succeeds, so the key is absent after registrations alone, and other calls fail on keys deleted
// under them.
TEST_F(ExportConcurrencyTest, EachCallRunsAloneSoItsResultDescribesTheRegistry) {
    const Placement placement = m_library.Place(u"concurrent");
    const LoadedTwin twin(placement);
    ASSERT_TRUE(twin.Loaded());
    const std::string registered = RegisteredValues(placement.seenPath);

    const Mix cycle[] = {Mix::AllRegister, Mix::Mixed, Mix::AllUnregister, Mix::Mixed};
    int wrongRounds = 0;
    for (int round = 0; round < kRounds && wrongRounds < 5; ++round) {
        const Mix mix = cycle[round % 4];
        HRESULT results[kThreads];
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // In a mixed round, threads alternate, and which export goes first changes by round.
            const bool registers =
                mix == Mix::AllRegister || (mix == Mix::Mixed && (t + round / 4) % 2 == 0);
            threads.emplace_back([&, t, registers] {
                start.arrive_and_wait();
                results[t] = registers ? twin.Register() : twin.Unregister();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }

        const std::string source = SourceKey();
        bool right = true;
        for (int t = 0; t < kThreads; ++t) {
            right = right && results[t] == S_OK;
            EXPECT_EQ(results[t], S_OK) << "round " << round << ", thread " << t;
        }
        switch (mix) {
            case Mix::AllRegister:
                right = right && source == registered;
                break;
            case Mix::AllUnregister:
                right = right && !SourceKeyExists();
                break;
            case Mix::Mixed:
                right = right && (source == registered || !SourceKeyExists());
                break;
        }
        if (!right) {
            ++wrongRounds;
            ADD_FAILURE() << "round " << round << " (" << MixName(mix) << ") left the source key "
                          << (SourceKeyExists() ? "as\n" + source : "missing");
        }
    }
    // Registering once more, alone, gives the whole source again: nothing was left half-done.
    ASSERT_EQ(twin.Register(), S_OK);
    EXPECT_EQ(SourceKey(), registered);
}

// A registration lock that fails to initialise leaves the exports working, unserialised, and is
// not deleted at unload; the library's other three locks are.
class FailedRegistrationLockTest : public ::testing::TestWithParam<LibraryKind> {
protected:
    FailedRegistrationLockTest() : m_library(GetParam(), m_scratch.Path()) {
        host::ResetRegistry();
        host::ResetProcessControls();
    }
    ~FailedRegistrationLockTest() override {
        host::ResetRegistry();
        host::ResetProcessControls();
    }
    void SetUp() override { TARVON_SKIP_IF_MISSING(MissingBuild(GetParam())); }

    ScratchDirectory m_scratch;
    LibraryUnderTest m_library;
};

std::vector<std::string> Kinds(const std::vector<std::string>& events) {
    std::vector<std::string> kinds;
    for (const std::string& event : events) {
        kinds.push_back(event.substr(0, event.find(' ')));
    }
    return kinds;
}

TEST_P(FailedRegistrationLockTest, LeavesTheExportsWorking) {
    const Placement placement = m_library.Place(u"unserialised");
    host::TakeLockEvents();
    host::FailLockInitialization(4, ERROR_NOT_ENOUGH_MEMORY);  // the registration lock
    std::string error;
    std::unique_ptr<LoadedLibrary> library = m_library.Load(placement, error);
    ASSERT_NE(library, nullptr) << error;
    EXPECT_EQ(Kinds(host::TakeLockEvents()),
              (std::vector<std::string>{"init", "init", "init", "init-failed"}));

    HRESULT result = E_FAIL;
    ASSERT_TRUE(library->Call("DllRegisterServer", result, error)) << error;
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(SourceKey(), RegisteredValues(placement.seenPath));
    ASSERT_TRUE(library->Call("DllUnregisterServer", result, error)) << error;
    EXPECT_EQ(result, S_OK);
    EXPECT_FALSE(SourceKeyExists());

    ASSERT_TRUE(library->Unload(error)) << error;
    EXPECT_EQ(Kinds(host::TakeLockEvents()),
              (std::vector<std::string>{"delete", "delete", "delete"}));
}

INSTANTIATE_TEST_SUITE_P(Libraries, FailedRegistrationLockTest,
                         ::testing::Values(LibraryKind::Twin, LibraryKind::Dll),
                         [](const ::testing::TestParamInfo<LibraryKind>& info) {
                             return std::string(testing_support::KindName(info.param));
                         });

}  // namespace
