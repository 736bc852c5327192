// regsvr --plan and regscript plan, run as a user runs them: the plan is printed or written, the
// hive and its folder stay as they were, and the exit status is the call's.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/required_build.h"

namespace {

using testing_support::ProgramResult;
using testing_support::ReadWholeFile;
using testing_support::RunProgram;
using testing_support::ScratchDirectory;

// Starts the built command-line programs on a hive file in a scratch directory and judges them
// from outside, by exit status, printed text and the files left behind. The fixture writes an
// empty hive before each test, and Regsvr points the program at it. Where a test must show that
// planning saves nothing, it compares the bytes of the hive, or of the whole directory, with those
// from before. The tests cover the registry editor, JSON and WiX forms, runs that fail, a missing
// hive and bad arguments.
const std::string kSourceKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\"
    "Tarvon Network Service";
const std::string kInstalled = "C:\\Program Files\\Tarvon\\TarvonEventLogMessages.dll";

// Tests compare the hive file with this text byte for byte, so the CR LF line ends matter.
const std::string kEmptyHive = "Windows Registry Editor Version 5.00\r\n\r\n";

class PlanCommandTest : public ::testing::Test {
protected:
    // A plan reads the hive, which must exist: each test starts with an empty one.
    PlanCommandTest() { m_directory.Write("hive.reg", kEmptyHive); }

    std::string Hive() const { return (m_directory.Path() / "hive.reg").string(); }
    const ScratchDirectory& Directory() const { return m_directory; }

    // Every file of the directory with its bytes.
    std::map<std::string, std::string> Files() const {
        // Looks at the top level only and reads each entry as a file, so tests that call it keep
        // no sub-directories there.
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(m_directory.Path())) {
            files[entry.path().filename().string()] = ReadWholeFile(entry.path());
        }
        return files;
    }

    // Puts --hive in front of the given arguments. Without --plan the program really changes this
    // hive, which a test can use to prepare a registration.
    ProgramResult Regsvr(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--hive", Hive()});
        return RunProgram(REGSVR_PATH, arguments);
    }

private:
    ScratchDirectory m_directory;
};

TEST_F(PlanCommandTest, PlanShowsTheChangesAndSavesNothing) {
    // A real registration, so that the plans below have an existing key to delete. ASSERT, since
    // they would mean nothing without it.
    ASSERT_EQ(Regsvr({"/s", TWIN_LIBRARY_PATH}).exitStatus, 0);
    // A hive with no lock file beside it, as one that no writer has used.
    std::filesystem::remove(Hive() + ".lock");
    // Taken after the lock file is removed, so the comparisons below also fail if planning creates
    // a new one.
    const std::map<std::string, std::string> before = Files();

    // Registering again deletes the key (ForceRemove) and makes it anew.
    ProgramResult result = Regsvr({"--plan", TWIN_LIBRARY_PATH});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::string registration = "[" + kSourceKey + "]\n\"CategoryCount\"=dword:00000004\n";
    // rfind with position 0 can match only at the start, so this tests how the output begins and
    // leaves the values after CategoryCount open.
    EXPECT_EQ(
        result.out.rfind(
            "Windows Registry Editor Version 5.00\n\n[-" + kSourceKey + "]\n\n" + registration, 0),
        0u)
        << result.out;
    EXPECT_EQ(Files(), before);

    result = Regsvr({"--plan", "/u", "--format", "json", TWIN_LIBRARY_PATH});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("\"entry\": \"DllUnregisterServer\",\n  \"hresult\": \"0x00000000\""),
              std::string::npos)
        << result.out;
    // The text stops at SYSTEM, so this shows that a key is deleted there without fixing its full
    // path. A backslash is doubled once for JSON and once more for C++.
    EXPECT_NE(result.out.find("{\"op\": \"delete-key\", \"key\": \"HKEY_LOCAL_MACHINE\\\\SYSTEM"),
              std::string::npos)
        << result.out;
    // The registration is still in the hive, although its removal was just planned.
    EXPECT_EQ(Files(), before);

    // To FILE: the registry editor's own form, and FILE is the one new file.
    const std::string file = (Directory().Path() / "plan.reg").string();
    // The printed plan is the reference from which the expected bytes of the file are built.
    const ProgramResult printed = Regsvr({"--plan", TWIN_LIBRARY_PATH});
    result = Regsvr({"--plan", "--output", file, TWIN_LIBRARY_PATH});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "");
    std::map<std::string, std::string> after = Files();
    // If the file was not written, operator[] gives an empty string, and the last comparison
    // fails.
    const std::string written = after["plan.reg"];
    after.erase("plan.reg");
    EXPECT_EQ(after, before);
    // FF FE is the byte-order mark of UTF-16LE.
    std::string expected = "\xFF\xFE";
    // Each printed byte becomes a two-byte unit and each LF gains a CR: "A\n" turns into 41 00 0D
    // 00 0A 00. This holds because the plan is plain ASCII here.
    for (const char c : printed.out) {
        if (c == '\n') {
            // The length is given because a string made from the bare literal would end at its
            // null byte and lose half of the unit.
            expected += std::string("\r\0", 2);
        }
        expected += std::string(1, c) + '\0';
    }
    EXPECT_EQ(written, expected);
}

TEST_F(PlanCommandTest, AFailedRunIsPlannedWithWhatItsRollBackLeft) {
    // The first root block stays registered; the second fails and is rolled back.
    const std::string script =
        Directory().Write("two.regscript", "HKCU { A } HKCU { B { C val v = s 'x' } D\\E }");
    ProgramResult result =
        RunProgram(REGSCRIPT_PATH, {"plan", "register", "--hive", Hive(), script.c_str()});
    // The status tells of the failure, yet the plan is still printed; the message goes to the
    // error stream and stays out of the plan.
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find("registering failed"), std::string::npos) << result.err;
    // Neither B nor C appears, because a plan shows what remains after the run and not each step
    // taken.
    EXPECT_EQ(result.out, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n\n");
    EXPECT_EQ(ReadWholeFile(Hive()), kEmptyHive);

    result = RunProgram(REGSCRIPT_PATH,
                        {"plan", "register", "--format", "json", "--hive", Hive(), script.c_str()});
    EXPECT_EQ(result.exitStatus, 1);
    // A script file was run and no library, so "library" is null, while "entry" holds the command
    // word.
    EXPECT_NE(result.out.find("\"library\": null,\n  \"entry\": \"register\",\n"
                              "  \"hresult\": \"0x80020009\""),
              std::string::npos)
        << result.out;

    // regsvr: a library whose call fails before it changes anything.
    const std::filesystem::path folder = Directory().Path() / std::string(240, 'd');
    std::filesystem::create_directories(folder);
    const std::filesystem::path longTwin = folder / "TarvonEventLogMessages.so";
    std::filesystem::copy_file(TWIN_LIBRARY_PATH, longTwin);
    result = Regsvr({"--plan", "--format", "json", longTwin.string()});
    // regsvr reports a failed call with 5, where regscript above used 1. The plan is still
    // printed, with an empty list of changes.
    EXPECT_EQ(result.exitStatus, 5);
    EXPECT_NE(result.out.find("\"hresult\": \"0x8007007A\",\n  \"changes\": []"), std::string::npos)
        << result.out;
}

TEST_F(PlanCommandTest, APlanOfAHiveThatDoesNotExistIsAnErrorNamingIt) {
    std::filesystem::remove(Hive());
    // This script is the one file that the count at the end of the loop allows.
    const std::string script = Directory().Write("key.regscript", "HKCU { A }");
    const struct {
        std::string program;
        std::vector<std::string> arguments;
    } cases[] = {
        {REGSVR_PATH, {"--plan", "--hive", Hive(), TWIN_LIBRARY_PATH}},
        {REGSCRIPT_PATH, {"plan", "register", "--hive", Hive(), script}},
        {REGSCRIPT_PATH, {"plan", "unregister", "--hive", Hive(), script}},
    };
    for (const auto& c : cases) {
        const ProgramResult result = RunProgram(c.program, c.arguments);
        // A missing hive gives 2 from both programs, apart from the 1 and 5 of a run that failed.
        EXPECT_EQ(result.exitStatus, 2) << c.program;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(Hive() + ": cannot open the hive: No such file or directory"),
                  std::string::npos)
            << result.err;
        // Nothing appears: neither the hive nor its lock file.
        EXPECT_EQ(Files().size(), 1u) << c.program;
    }
}

TEST_F(PlanCommandTest, WixFragmentIsTheSameOnEveryHarvest) {
    ProgramResult first = Regsvr({"--plan", "--format", "wix", "--wix-group", "Events",
                                  "--wix-directory", "APPDIR", TWIN_LIBRARY_PATH});
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    // The same arguments must give the same text, so identifiers in the fragment cannot be random
    // or depend on the time.
    EXPECT_EQ(Regsvr({"--plan", "--format", "wix", "--wix-group", "Events", "--wix-directory",
                      "APPDIR", TWIN_LIBRARY_PATH})
                  .out,
              first.out);
    EXPECT_NE(first.out.find("xmlns=\"http://schemas.microsoft.com/wix/2006/wi\""),
              std::string::npos);
    EXPECT_NE(first.out.find("<ComponentGroup Id=\"Events\" Directory=\"APPDIR\">"),
              std::string::npos);
    // The twin is no x64 Windows image, and its path becomes the file reference.
    EXPECT_EQ(first.out.find("Win64"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Value=\"[#TarvonEventLogMessages.so]\""), std::string::npos)
        << first.out;

    // The checks from here on need the Windows build, so they stand last and the ones above run
    // without it.
    TARVON_SKIP_IF_MISSING(testing_support::MissingWindowsBuild(WINDOWS_LIBRARY_PATH));
    const ProgramResult dll = Regsvr({"--plan", "--format", "wix", "--wix-file", "Messages", "--as",
                                      kInstalled, WINDOWS_LIBRARY_PATH});
    ASSERT_EQ(dll.exitStatus, 0) << dll.err;
    EXPECT_NE(dll.out.find("Win64=\"yes\""), std::string::npos) << dll.out;
    // With --wix-file the reference uses the given name, where the run above took the library's
    // file name.
    EXPECT_NE(dll.out.find("<RegistryValue Name=\"EventMessageFile\" Type=\"string\" "
                           "Value=\"[#Messages]\" />"),
              std::string::npos)
        << dll.out;
    // The dword 00000004 of the registry editor form appears here as a decimal integer.
    EXPECT_NE(dll.out.find("<RegistryValue Name=\"CategoryCount\" Type=\"integer\" Value=\"4\" "
                           "KeyPath=\"yes\" />"),
              std::string::npos)
        << dll.out;
    // Here the script comes from a resource inside the DLL, and the fragment must still be marked
    // as 64-bit.
    const ProgramResult resource =
        RunProgram(REGSCRIPT_PATH, {"plan", "register", "--hive", Hive(), "--format", "wix",
                                    "--resource", "REGISTRY:101", WINDOWS_LIBRARY_PATH});
    EXPECT_EQ(resource.exitStatus, 0) << resource.err;
    EXPECT_NE(resource.out.find("Win64=\"yes\""), std::string::npos) << resource.out;
}

TEST_F(PlanCommandTest, BadPlanArguments) {
    // In the last case --output takes the library path as its own value, so no library is left. In
    // the third, the group name is refused because an identifier cannot start with a digit.
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"--format", "wix", TWIN_LIBRARY_PATH}, "need --plan"},
        {{"--plan", "--format", "xml", TWIN_LIBRARY_PATH}, "--format takes reg, json or wix"},
        {{"--plan", "--format", "wix", "--wix-group", "1st", TWIN_LIBRARY_PATH},
         "--wix-group takes an identifier"},
        {{"--plan", "--output", TWIN_LIBRARY_PATH}, "no LIBRARY given"},
    };
    for (const auto& c : cases) {
        const ProgramResult result = Regsvr(c.arguments);
        EXPECT_EQ(result.exitStatus, 1) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // The word register or unregister is absent after plan; regscript answers bad usage with 2,
    // where regsvr gives 1.
    EXPECT_EQ(RunProgram(REGSCRIPT_PATH, {"plan", "--hive", Hive(), "x.regscript"}).exitStatus, 2);
    EXPECT_EQ(
        RunProgram(REGSCRIPT_PATH, {"register", "--format", "json", "x.regscript"}).exitStatus, 2);
    // The rejected commands leave the hive as it was and create no file beside it, not even a lock
    // file.
    EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"hive.reg", kEmptyHive}}));

    const std::string help = RunProgram(REGSVR_PATH, {"--help"}).out;
    // The searched text spans a line break and its indent, so wrapping the help differently breaks
    // this check.
    EXPECT_NE(help.find("An event-source key stays plain registry\n      values"),
              std::string::npos)
        << help;
}

}  // namespace
