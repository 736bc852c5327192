// regsvr, run as a user runs it on the host twin of the library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/required_build.h"

namespace {

using testing_support::ProgramResult;
using testing_support::RunProgram;
using testing_support::ScratchDirectory;

const std::string kSourceKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\"
    "Tarvon Network Service";

class RegsvrTest : public ::testing::Test {
protected:
    std::string Hive() const { return (m_directory.Path() / "hive.reg").string(); }

    ProgramResult Regsvr(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--hive", Hive()});
        return RunProgram(REGSVR_PATH, arguments);
    }

    bool SourceRegistered() {
        return RunProgram(REGSCRIPT_PATH, {"export", "--hive", Hive(), kSourceKey}).exitStatus == 0;
    }

    // A copy of the twin at a path of length units, below the scratch directory.
    std::string TwinOfPathLength(std::size_t units) {
        const std::string name = "TarvonEventLogMessages.so";
        const std::size_t folder = units - m_directory.Path().string().size() - 2 - name.size();
        const std::filesystem::path directory = m_directory.Path() / std::string(folder, 'd');
        std::filesystem::create_directories(directory);
        std::filesystem::copy_file(TWIN_LIBRARY_PATH, directory / name);
        return (directory / name).string();
    }

    const ScratchDirectory& Directory() const { return m_directory; }

private:
    ScratchDirectory m_directory;
};

TEST_F(RegsvrTest, RegistersAndUnregistersTheTwin) {
    const std::string library = TWIN_LIBRARY_PATH;
    ProgramResult result = Regsvr({library});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "DllRegisterServer in " + library + " succeeded.\n");
    EXPECT_TRUE(SourceRegistered());

    result = Regsvr({"/u", library});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "DllUnregisterServer in " + library + " succeeded.\n");
    EXPECT_FALSE(SourceRegistered());

    result = Regsvr({"-s", library});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_TRUE(SourceRegistered());
    result = Regsvr({"/s", "-u", library});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_FALSE(SourceRegistered());
}

TEST_F(RegsvrTest, RunsTheWindowsDllPresentedAtAWindowsPath) {
    TARVON_SKIP_IF_MISSING(testing_support::MissingWindowsBuild(WINDOWS_LIBRARY_PATH));
    const std::string library = WINDOWS_LIBRARY_PATH;
    const std::string presented = "C:\\Program Files\\Tarvon's\\TarvonEventLogMessages.dll";
    ProgramResult result = Regsvr({"--as", presented, library});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "DllRegisterServer in " + library + " succeeded.\n");
    result = RunProgram(REGSCRIPT_PATH, {"export", "--hive", Hive(), kSourceKey});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // The hive file's text, as an installer on Windows would leave it.
    EXPECT_NE(result.out.find("\"EventMessageFile\"=\"C:\\\\Program Files\\\\Tarvon's\\\\"
                              "TarvonEventLogMessages.dll\""),
              std::string::npos)
        << result.out;

    // Without --as the DLL sees its host path.
    result = Regsvr({"/u", library});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_FALSE(SourceRegistered());
    result = Regsvr({library});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    result = RunProgram(REGSCRIPT_PATH, {"export", "--hive", Hive(), kSourceKey});
    EXPECT_NE(result.out.find("TarvonEventLogMessages.dll"), std::string::npos) << result.out;
}

TEST_F(RegsvrTest, AFailedCallGivesItsReturnCode) {
    const std::string library = TwinOfPathLength(260);
    const ProgramResult result = Regsvr({library});
    EXPECT_EQ(result.exitStatus, 5);
    EXPECT_EQ(result.err,
              "DllRegisterServer in " + library + " failed.\nReturn code was: 0x8007007A\n");
    EXPECT_FALSE(SourceRegistered());
    EXPECT_EQ(Regsvr({"/s", library}).err, "");

    // The Windows DLL, shown a path of 260 characters, fails the same way.
    TARVON_SKIP_IF_MISSING(testing_support::MissingWindowsBuild(WINDOWS_LIBRARY_PATH));
    const std::string dll = WINDOWS_LIBRARY_PATH;
    const std::string tooLong = "C:\\" + std::string(260 - 3 - 4, 'p') + ".dll";
    const ProgramResult fromDll = Regsvr({"--as", tooLong, dll});
    EXPECT_EQ(fromDll.exitStatus, 5);
    EXPECT_EQ(fromDll.err,
              "DllRegisterServer in " + dll + " failed.\nReturn code was: 0x8007007A\n");
    EXPECT_FALSE(SourceRegistered());
}

TEST_F(RegsvrTest, LibrariesThatCannotBeCalled) {
    struct Case {
        std::string library;
        int exitStatus;
        std::string message;
    };
    const std::string windows =
        Directory().Write("windows.dll", "MZ\x90 not really a library").string();
    for (const Case& c : {
             Case{windows, 3, "LoadLibrary(\"" + windows + "\") failed: "},
             Case{(Directory().Path() / "missing.so").string(), 3, "missing.so"},
             Case{Directory().Write("text.so", "not a library").string(), 3, "text.so"},
             Case{LIBRARY_WITHOUT_EXPORTS_PATH, 4, "DllRegisterServer was not found"},
         }) {
        const ProgramResult result = Regsvr({c.library});
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.library;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(Regsvr({"/s", c.library}).err, "");
    }
}

TEST_F(RegsvrTest, BadArgumentsExitWith1) {
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{},
                                               {"/x", TWIN_LIBRARY_PATH},
                                               {TWIN_LIBRARY_PATH, TWIN_LIBRARY_PATH},
                                               {"--hive"},
                                               {"--as", "C:\\x.dll", TWIN_LIBRARY_PATH}}) {
        const ProgramResult result = RunProgram(REGSVR_PATH, arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.err, "");
    }
}

}  // namespace
