// The loader's checks, each proved by a probe DLL (probes/) that makes the one mistake and
// otherwise returns S_OK, registered with regsvr as a user would: the load is refused (exit 3),
// or the call ends (exit 5) with the access violation or the Windows error the mistake meets,
// and the hive is left as it was. The control probe makes the same calls correctly and registers,
// at both bases.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/hive_file.h"
#include "platform/testing/registry_control.h"
#include "tests/support/program_run.h"
#include "tests/support/registry_dump.h"

namespace {

using testing_support::ReadWholeFile;
using testing_support::RunProgram;
using testing_support::ScratchDirectory;

// The table of cases uses the status for more than the exit code: kLoadRefused also selects the
// LoadLibrary form of the expected first words on stderr, and kCallEnded the DllRegisterServer
// form.
constexpr int kLoadRefused = 3;
constexpr int kCallEnded = 5;

// The result is both the argument given to regsvr and part of the expected messages, so the two
// agree character for character only while both come from here.
std::string ProbePath(const std::string& probe) {
    return std::string(PROBE_DIRECTORY) + "/" + probe;
}

// Each test gets its own scratch directory with a hive file of one seeded value, runs regsvr on it
// as a separate program, and compares the file's bytes with those read in SetUp.
class LoaderCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry is emptied first, so that the saved hive holds the seeded tree and nothing
        // left by an earlier test, and emptied again after saving, so that this process keeps no
        // copy of it.
        host::ResetRegistry();
        testing_support::SeedTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probes:kept=sz:as it was\n");
        std::string error;
        ASSERT_TRUE(host::SaveHive(m_hive, error)) << error;
        host::ResetRegistry();
        m_before = ReadWholeFile(m_hive);
        // An unreadable hive that came back as empty text would equal another failed read later,
        // and the comparisons with m_before would prove nothing.
        ASSERT_FALSE(m_before.empty());
    }

    // The caller's options come first, then the hive, and the probe's path last. options is taken
    // by value, so appending to it leaves the caller's list alone.
    testing_support::ProgramResult Register(const std::string& probe,
                                            std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--hive", m_hive.string(), ProbePath(probe)});
        return RunProgram(REGSVR_PATH, options);
    }

    // Reads the file anew on each call, so it shows what the finished program left on disk.
    std::string Hive() const { return ReadWholeFile(m_hive); }

    ScratchDirectory m_scratch;
    // The initialiser uses m_scratch, so this member has to stay declared after it.
    std::filesystem::path m_hive = m_scratch.Path() / "hive.reg";
    std::string m_before;
};

TEST_F(LoaderCheckTest, EachProbeIsRefusedOrEndedWithAMessageNamingItsFault) {
    struct Case {
        const char* probe;
        int exitStatus;
        // Each part is looked for on its own anywhere in stderr. Splitting a message leaves out
        // the addresses, which are not known beforehand; the order of the parts is not checked.
        std::vector<std::string> message;
    };
    const Case cases[] = {
        {"probe_missing_export.dll",
         kLoadRefused,
         {"probe_missing_export.dll: KERNEL32.dll!GetNativeSystemInfoEx: KERNEL32.dll exports no "
          "such function, so Windows refuses to load the image"}},
        {"probe_missing_ordinal.dll",
         kLoadRefused,
         {"probe_missing_ordinal.dll: OLEAUT32.dll!#9999: OLEAUT32.dll exports no function by "
          "this ordinal, so Windows refuses to load the image"}},
        {"probe_unknown_dll.dll",
         kLoadRefused,
         {"probe_unknown_dll.dll: TarvonNoSuchLibrary.dll!NoSuchFunction: TarvonNoSuchLibrary.dll "
          "is no system DLL the runner knows, and the runner loads no other DLL"}},
        {"probe_newer_import.dll",
         kLoadRefused,
         {"probe_newer_import.dll: KERNEL32.dll!GetSystemTimePreciseAsFileTime: first exported by "
          "Windows 6.2, newer than Windows 6.0, the oldest the image's header admits, so Windows "
          "6.0 refuses to load the image"}},
        {"probe_unserved_import.dll",
         kLoadRefused,
         {"probe_unserved_import.dll: KERNEL32.dll!GetTickCount: the runner does not serve this "
          "function (Windows would load the image; the runner cannot run it)"}},
        {"probe_program_path.dll", kCallEnded, {"Return code was: 0x80070002"}},
        {"probe_program_resource.dll", kCallEnded, {"Return code was: 0x80070714"}},
        {"probe_data_file_as_image.dll",
         kCallEnded,
         {"which is not executable, from code at 0x", "(DllRegisterServer+0x"}},
        {"probe_freed_data_read.dll",
         kCallEnded,
         {"access violation reading 0x",
          " in a data view of probe_freed_data_read.dll, which FreeLibrary unmapped, by code at "
          "0x",
          "(DllRegisterServer+0x"}},
        {"probe_newer_load_flag.dll", kCallEnded, {"Return code was: 0x80070057"}},
        {"probe_frees_loader_reference.dll",
         kCallEnded,
         {"access violation executing 0x",
          " in the image of probe_frees_loader_reference.dll, which FreeLibrary unmapped, by "
          "code at 0x",
          "(DllRegisterServer+0x"}},
        {"probe_kernelbase.dll", kCallEnded, {"Return code was: 0x8007007E"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.probe);
        const testing_support::ProgramResult result = Register(test.probe);
        EXPECT_EQ(result.exitStatus, test.exitStatus) << result.out << result.err;
        const std::string expectedStart =
            test.exitStatus == kLoadRefused
                ? "regsvr: LoadLibrary(\"" + ProbePath(test.probe) + "\") failed: "
                : "DllRegisterServer in " + ProbePath(test.probe) + " failed";
        // rfind with position 0 can match only at the start, so this asks whether stderr begins
        // with the expected text. Output printed before it would fail the case.
        EXPECT_EQ(result.err.rfind(expectedStart, 0), 0u) << result.err;
        for (const std::string& part : test.message) {
            EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
        }
        // The cases share one hive file, so a probe that changed it would make the cases after it
        // fail here too; the first failing trace is the one to look at.
        EXPECT_EQ(Hive(), m_before);
    }
}

// The version check is the header's: the same import loads in an image that asks for 6.2.
TEST_F(LoaderCheckTest, AnImportAsNewAsTheHeaderAdmitsLoads) {
    // The counterpart of the probe_newer_import.dll case above, which is refused with exit status
    // 3.
    const testing_support::ProgramResult result = Register("probe_newer_import_6_2.dll");
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_EQ(Hive(), m_before);
}

TEST_F(LoaderCheckTest, TheControlProbeRegistersAtEitherBase) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--preferred-base"}}) {
        SCOPED_TRACE(options.empty() ? "away from its preferred base" : "at its preferred base");
        const testing_support::ProgramResult result = Register("probe_control.dll", options);
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        // The whole of stdout is compared, so an extra line of output fails as surely as a missing
        // one.
        EXPECT_EQ(result.out,
                  "DllRegisterServer in " + ProbePath("probe_control.dll") + " succeeded.\n");
        EXPECT_EQ(Hive(), m_before);
    }
}

}  // namespace
