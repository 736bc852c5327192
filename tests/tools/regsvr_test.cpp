// regsvr, run as a user runs it on the host twin of the library.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/required_build.h"

namespace {

using testing_support::ProgramResult;
using testing_support::ReadWholeFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::ScratchDirectory;

// The adjacent literals join into one key path ending in System\Tarvon Network Service. The tests
// take the presence of this key in the hive as the sign that registration took effect.
const std::string kSourceKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\"
    "Tarvon Network Service";

// Google Test builds a new fixture for each test, so each has its own scratch directory object.
// Within a test, one run of regsvr hands its result to the next through the hive file alone.
class RegsvrTest : public ::testing::Test {
protected:
    // This just names the path and creates nothing. Tests that need a hive with given contents
    // write "hive.reg" first; the others start without one.
    std::string Hive() const { return (m_directory.Path() / "hive.reg").string(); }

    // The arguments come by value, so the insertion stays local. {"/u", library} runs as --hive,
    // the hive's path, /u, library.
    ProgramResult Regsvr(std::vector<std::string> arguments, const RunOptions& options = {}) {
        arguments.insert(arguments.begin(), {"--hive", Hive()});
        return RunProgram(REGSVR_PATH, arguments, options);
    }

    // Reads the hive through regscript, a separate program, so what counts is what was saved on
    // disk. Any exit status but 0, for whatever reason, gives false.
    bool SourceRegistered() {
        return RunProgram(REGSCRIPT_PATH, {"export", "--hive", Hive(), kSourceKey}).exitStatus == 0;
    }

    // A copy of the twin at a path of length units, below the scratch directory.
    std::string TwinOfPathLength(std::size_t units) {
        const std::string name = "TarvonEventLogMessages.so";
        // The 2 stands for the separators around the folder. With a scratch path of 20 characters,
        // units 260 and a name of 25, the folder gets 213 letters: 20 + 1 + 213 + 1 + 25 = 260.
        // The subtraction is unsigned, so units must be larger than the other parts together.
        const std::size_t folder = units - m_directory.Path().string().size() - 2 - name.size();
        const std::filesystem::path directory = m_directory.Path() / std::string(folder, 'd');
        std::filesystem::create_directories(directory);
        // copy_file does not create missing folders, hence the call before it.
        std::filesystem::copy_file(TWIN_LIBRARY_PATH, directory / name);
        return (directory / name).string();
    }

    const ScratchDirectory& Directory() const { return m_directory; }

private:
    ScratchDirectory m_directory;
};

// The four runs share one hive, and each starts from the state the one before left: register,
// unregister, then both again silently.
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

    // The switches are mixed on purpose: "-" and "/" must both introduce s and u, also within one
    // command line.
    result = Regsvr({"-s", library});
    EXPECT_EQ(result.exitStatus, 0);
    // Joining the two streams lets one comparison show that both are empty.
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
    // A space and an apostrophe in the path must reach the registry value unchanged.
    const std::string presented = "C:\\Program Files\\Tarvon's\\TarvonEventLogMessages.dll";
    ProgramResult result = Regsvr({"--as", presented, library});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // The message names the library as given on the command line, not the path presented to the
    // DLL.
    EXPECT_EQ(result.out, "DllRegisterServer in " + library + " succeeded.\n");
    result = RunProgram(REGSCRIPT_PATH, {"export", "--hive", Hive(), kSourceKey});
    // An assertion that ends the test, because the output searched next means nothing if the
    // export failed.
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // The hive file's text, as an installer on Windows would leave it.
    EXPECT_NE(result.out.find("\"EventMessageFile\"=\"C:\\\\Program Files\\\\Tarvon's\\\\"
                              "TarvonEventLogMessages.dll\""),
              std::string::npos)
        << result.out;

    // Without --as the DLL sees its host path.
    result = Regsvr({"/u", library});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // The source was registered under the presented path and is removed without --as, so
    // unregistering must not depend on the path the DLL sees.
    EXPECT_FALSE(SourceRegistered());
    result = Regsvr({library});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    result = RunProgram(REGSCRIPT_PATH, {"export", "--hive", Hive(), kSourceKey});
    // Just the file name is checked, which leaves open how the host path before it is written.
    EXPECT_NE(result.out.find("TarvonEventLogMessages.dll"), std::string::npos) << result.out;

    // Loaded at its preferred base on request, it unregisters as well.
    result = Regsvr({"--preferred-base", "/u", library});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_FALSE(SourceRegistered());
}

TEST_F(RegsvrTest, AFailedCallGivesItsReturnCode) {
    // 260 is MAX_PATH on Windows, which counts the terminating null, so a path of 260 characters
    // is one too long for a buffer of that size.
    const std::string library = TwinOfPathLength(260);
    const ProgramResult result = Regsvr({library});
    // Status 5 stands for a call that was made and failed. The code in the message is Win32 error
    // 122, since 7A in hexadecimal is 122.
    EXPECT_EQ(result.exitStatus, 5);
    EXPECT_EQ(result.err, "DllRegisterServer in " + library +
                              " failed.\nReturn code was: 0x8007007A (The data area passed to a "
                              "system call is too small.)\n");
    EXPECT_FALSE(SourceRegistered());
    // /s silences failures too, not just the success message.
    EXPECT_EQ(Regsvr({"/s", library}).err, "");

    // The Windows DLL, shown a path of 260 characters, fails the same way.
    TARVON_SKIP_IF_MISSING(testing_support::MissingWindowsBuild(WINDOWS_LIBRARY_PATH));
    const std::string dll = WINDOWS_LIBRARY_PATH;
    // "C:\" takes 3 characters and ".dll" takes 4, so 253 letters bring the path to exactly 260.
    const std::string tooLong = "C:\\" + std::string(260 - 3 - 4, 'p') + ".dll";
    const ProgramResult fromDll = Regsvr({"--as", tooLong, dll});
    EXPECT_EQ(fromDll.exitStatus, 5);
    EXPECT_EQ(fromDll.err, "DllRegisterServer in " + dll +
                               " failed.\nReturn code was: 0x8007007A (The data area passed to a "
                               "system call is too small.)\n");
    EXPECT_FALSE(SourceRegistered());
}

TEST_F(RegsvrTest, LibrariesThatCannotBeCalled) {
    // The message is a part that standard error must contain, not its whole text. Status 3 means
    // that the library did not load, 4 that it loaded but lacks the function.
    struct Case {
        std::string library;
        int exitStatus;
        std::string message;
    };
    // The file starts with the MZ signature of Windows executables but has no valid contents after
    // it. The space after \x90 also ends the hex escape.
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

// Cases that differ from a valid command line in one respect: no library, an unknown switch, two
// libraries, --hive without its value, and --as or --preferred-base with the host twin instead of
// a Windows DLL.
TEST_F(RegsvrTest, BadArgumentsExitWith1) {
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{},
                                               {"/x", TWIN_LIBRARY_PATH},
                                               {TWIN_LIBRARY_PATH, TWIN_LIBRARY_PATH},
                                               {"--hive"},
                                               {"--as", "C:\\x.dll", TWIN_LIBRARY_PATH},
                                               {"--preferred-base", TWIN_LIBRARY_PATH}}) {
        // Calls RunProgram directly, because Regsvr would put --hive and a path in front and
        // change the cases being tested.
        const ProgramResult result = RunProgram(REGSVR_PATH, arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.err, "");
    }
}

// Refused are relative and drive-relative paths, forward slashes, a drive that is not a letter, a
// bare root, and network paths with an empty or missing server, share or file name. This loop
// comes before the skip, so a bad path must be refused even where the Windows DLL was not built.
TEST_F(RegsvrTest, AsTakesOnlyAnAbsoluteWindowsPath) {
    for (const char* presented :
         {"relative\\x.dll", "x.dll", "C:x.dll", "C:/x.dll", "/host/x.dll", "C:\\", "1:\\x.dll",
          "\\\\server\\x.dll", "\\\\server\\share", "\\\\server\\share\\", "\\\\\\share\\x.dll",
          "\\\\server\\\\x.dll", "\\x.dll", ""}) {
        const ProgramResult result = Regsvr({"--as", presented, WINDOWS_LIBRARY_PATH});
        EXPECT_EQ(result.exitStatus, 1) << presented;
        EXPECT_NE(result.err.find("--as takes an absolute Windows path"), std::string::npos)
            << result.err;
    }
    TARVON_SKIP_IF_MISSING(testing_support::MissingWindowsBuild(WINDOWS_LIBRARY_PATH));
    // The shortest complete form of a network path: server, share and file.
    const std::string share = "\\\\files\\tarvon\\TarvonEventLogMessages.dll";
    ProgramResult result = Regsvr({"/s", "--as", share, WINDOWS_LIBRARY_PATH});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    result = RunProgram(REGSCRIPT_PATH, {"export", "--hive", Hive(), kSourceKey});
    // Backslashes are doubled once by the export and once more by C++, so the eight here are the
    // two that open the path.
    EXPECT_NE(result.out.find("\"EventMessageFile\"=\"\\\\\\\\files\\\\tarvon\\\\"),
              std::string::npos)
        << result.out;
}

TEST_F(RegsvrTest, AHiveThatCannotBeUsedStopsTheCallWith2) {
    // Not a hive, a hive with a bad line, and a folder in the hive's place.
    struct Case {
        std::string hive;
        std::string message;
    };
    const std::string good = "Windows Registry Editor Version 5.00\r\n\r\n";
    const Case cases[] = {
        {"just text\n", Hive() + ":1: "},
        {good + "[HKEY_CURRENT_USER\\A]\r\n\"v\"=dword:xyz\r\n", Hive() + ":4: "},
    };
    for (const Case& c : cases) {
        Directory().Write("hive.reg", c.hive);
        // A plan reads the hive as the call does.
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{TWIN_LIBRARY_PATH}, {"--plan", TWIN_LIBRARY_PATH}}) {
            const ProgramResult result = Regsvr(arguments);
            EXPECT_EQ(result.exitStatus, 2) << result.err;
            EXPECT_EQ(result.out, "");
            // rfind with position 0 can match only at the start, so this tests a prefix; the
            // wording after the line number is left open.
            EXPECT_EQ(result.err.rfind("regsvr: " + c.message, 0), 0u) << result.err;
            // A hive that cannot be parsed must keep its bytes, so that the user can still repair
            // it.
            EXPECT_EQ(ReadWholeFile(Hive()), c.hive);
        }
    }
    // The file has to go first, as create_directory fails where a file of that name exists.
    std::filesystem::remove(Hive());
    std::filesystem::create_directory(Hive());
    ProgramResult result = Regsvr({TWIN_LIBRARY_PATH});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err.rfind("regsvr: " + Hive() + ": cannot read the hive", 0), 0u)
        << result.err;

    // A hive whose lock cannot be made, in a folder the user may not write.
    if (!testing_support::CanRunUnprivileged()) {
        GTEST_SKIP() << "no setpriv to run regsvr as an ordinary user";
    }
    std::filesystem::remove(Hive());
    Directory().Write("hive.reg", good);
    {
        // The block limits the guard's life to this one run. The result is declared outside so
        // that it can be checked afterwards.
        const testing_support::ReadOnlyDirectory readOnly(Directory().Path());
        result = Regsvr({TWIN_LIBRARY_PATH}, testing_support::Unprivileged());
    }
    // A lock that cannot be had gives 2, not 5, as the call into the library is never reached.
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "regsvr: " + Hive() + ".lock: cannot open the lock file: Permission denied\n");
    EXPECT_EQ(ReadWholeFile(Hive()), good);
}

TEST_F(RegsvrTest, APlanOnlyReadsTheHive) {
    if (!testing_support::CanRunUnprivileged()) {
        GTEST_SKIP() << "no setpriv to run regsvr as an ordinary user";
    }
    // A hive in a folder that the user may read but not write, with no lock file beside it.
    const std::string hive = "Windows Registry Editor Version 5.00\r\n\r\n";
    Directory().Write("hive.reg", hive);
    ::chmod(Hive().c_str(), 0444);
    ProgramResult result;
    {
        const testing_support::ReadOnlyDirectory readOnly(Directory().Path());
        result = Regsvr({"--plan", TWIN_LIBRARY_PATH}, testing_support::Unprivileged());
    }
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // The plan shows the key in brackets, as a registry file would, though nothing is written.
    EXPECT_NE(result.out.find("[" + kSourceKey + "]"), std::string::npos) << result.out;
    EXPECT_EQ(ReadWholeFile(Hive()), hive);
    // The distance to the end iterator counts the folder's entries. One entry means that hive.reg
    // is alone, with no lock or temporary file left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Directory().Path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(RegsvrTest, AResultThatCannotBeSavedIsAFailureAndLeavesTheHive) {
    if (!testing_support::CanRunUnprivileged()) {
        GTEST_SKIP() << "no setpriv to run regsvr as an ordinary user";
    }
    // The user may lock the hive and read it, but not write into its folder.
    const std::string hive = "Windows Registry Editor Version 5.00\r\n\r\n";
    Directory().Write("hive.reg", hive);
    // The lock file must exist beforehand: the user cannot create it in this folder, and the run
    // would then stop with 2 before the library is called.
    Directory().Write("hive.reg.lock", "");
    ::chmod((Hive() + ".lock").c_str(), 0666);
    ProgramResult result;
    {
        const testing_support::ReadOnlyDirectory readOnly(Directory().Path());
        result = Regsvr({TWIN_LIBRARY_PATH}, testing_support::Unprivileged());
    }
    // Here the function has already run and just the saving fails, so the status is 5 and no
    // success message may appear.
    EXPECT_EQ(result.exitStatus, 5);
    EXPECT_EQ(result.out, "");
    // The comparison stops at ".tmp-" because the rest of the temporary name varies.
    EXPECT_EQ(
        result.err.rfind("regsvr: what DllRegisterServer in " + std::string(TWIN_LIBRARY_PATH) +
                             " did could not be saved: " + Hive() + ".tmp-",
                         0),
        0u)
        << result.err;
    EXPECT_NE(result.err.find("Permission denied"), std::string::npos) << result.err;
    EXPECT_EQ(ReadWholeFile(Hive()), hive);
}

TEST_F(RegsvrTest, HelpAndVersion) {
    // Neither option needs a library or a hive, so Regsvr is not used.
    ProgramResult result = RunProgram(REGSVR_PATH, {"--version"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "regsvr " PROJECT_VERSION "\n");
    result = RunProgram(REGSVR_PATH, {"--help"});
    EXPECT_EQ(result.exitStatus, 0);
    for (const char* line :
         {"  1  bad arguments\n", "  2  the hive cannot be read, locked or parsed",
          "  5  the call failed"}) {
        EXPECT_NE(result.out.find(line), std::string::npos) << line;
    }
}

}  // namespace
