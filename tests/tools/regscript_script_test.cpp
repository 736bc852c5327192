// regscript register, unregister and export, run as a user runs them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/required_build.h"

namespace {

using testing_support::ProgramResult;
using testing_support::ReadWholeFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::ScratchDirectory;

// Written with the long root name because exports print keys that way, so the same string serves
// as lookup argument and expected header.
const std::string kSourceKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\"
    "Tarvon Network Service";

// Gives every test a scratch directory with one hive in it. Tests that expect success go through
// Run and Export, which check the exit status themselves. Tests that expect failure call Regscript
// and judge the result.
class RegscriptScriptTest : public ::testing::Test {
protected:
    // Only builds the path. The hive file appears with the first successful register, and an
    // export before that exits with 2.
    std::string HivePath() const { return (m_directory.Path() / "hive.reg").string(); }

    // Passes the result on unchecked, so it suits runs that should fail and command lines that Run
    // and Export cannot build.
    ProgramResult Regscript(std::vector<std::string> arguments, const RunOptions& options = {}) {
        return RunProgram(REGSCRIPT_PATH, arguments, options);
    }

    // Runs register or unregister on the hive and expects success.
    void Run(const std::string& command, const std::vector<std::string>& options,
             const std::string& script) {
        // The command must come first and the script last. The options, with their values, go
        // between them.
        std::vector<std::string> arguments{command, "--hive", HivePath()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(script);
        const ProgramResult result = Regscript(arguments);
        // A failed ASSERT leaves only this helper. The calling test carries on, with the failure
        // recorded.
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }

    // Returns the export's text. An empty key leaves the argument out altogether, which exports
    // the whole hive. The check is an EXPECT because ASSERT needs a function that returns void.
    std::string Export(const std::string& key = {}) {
        std::vector<std::string> arguments{"export", "--hive", HivePath()};
        if (!key.empty()) {
            arguments.push_back(key);
        }
        const ProgramResult result = Regscript(arguments);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        return result.out;
    }

    // Writes text to a new file and returns its path. The files are named script0, script1 and so
    // on in order of the calls, so scripts of one test never overwrite each other. Tests that
    // compare directory listings rely on these names, so an added call changes what they must
    // expect.
    std::string Script(const std::string& text) const {
        return m_directory.Write("script" + std::to_string(m_scripts++), text).string();
    }

    const ScratchDirectory& Directory() const { return m_directory; }

private:
    ScratchDirectory m_directory;
    // Mutable because Script is const but has to count its calls.
    mutable int m_scripts = 0;
};

// Builds the export expected after the event source script ran with path as its module. The path
// goes in as it stands, whereas an export doubles backslashes, so this fits only paths without
// them.
std::string EventSourceExport(const std::string& path) {
    return "Windows Registry Editor Version 5.00\n\n[" + kSourceKey +
           "]\n"
           "\"CategoryCount\"=dword:00000004\n"
           "\"CategoryMessageFile\"=\"" +
           path +
           "\"\n"
           "\"EventMessageFile\"=\"" +
           path +
           "\"\n"
           "\"TypesSupported\"=dword:00000007\n\n";
}

TEST_F(RegscriptScriptTest, RegistersAndUnregistersTheEventSource) {
    // The path holds a space and an apostrophe, the character that scripts quote strings with.
    // Both must reach the exported values unchanged.
    const std::string module = "/opt/Tarvon's Service/TarvonEventLogMessages.dll";
    Run("register", {"--module", module}, EVENT_SOURCE_SCRIPT_PATH);
    EXPECT_EQ(Export(kSourceKey), EventSourceExport(module));

    // Registering again replaces the key whole: what someone added below it is gone.
    const std::string addition = Script(
        "HKLM { SYSTEM { CurrentControlSet { Services { EventLog {"
        " System { 'Tarvon Network Service' { Added"
        " val Extra = s 'x' } 'Other Source' } } } } } }");
    // Adds a subkey with a value below the source key, and a sibling, Other Source. The next
    // register has to clear away the first and leave the second, which the last export of this
    // test shows.
    Run("register", {}, addition);
    Run("register", {"--module", module}, EVENT_SOURCE_SCRIPT_PATH);
    EXPECT_EQ(Export(kSourceKey), EventSourceExport(module));

    // Unregister takes away the source key alone. The keys above it and the sibling stay, and
    // appear in the export as bare headers because they hold no values.
    Run("unregister", {"--module", module}, EVENT_SOURCE_SCRIPT_PATH);
    const std::string log = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog";
    EXPECT_EQ(Export(log), "Windows Registry Editor Version 5.00\n\n[" + log + "]\n\n[" + log +
                               "\\System]\n\n[" + log + "\\System\\Other Source]\n\n");
}

TEST_F(RegscriptScriptTest, DefinesAreAddedInOrder) {
    // Covers both spellings of the option. The text splits at the first equals sign, so
    // --define=A=second defines A again, yet the export shows that the first definition of A stays
    // in force. %a% and %PATH% find A and Path, so case does not matter. EMPTY= defines an empty
    // text, which turns x%EMPTY%y into xy.
    Run("register",
        {"--define", "A=first", "--define=A=second", "--define", "EMPTY=", "--define",
         "Path=C:\\dir"},
        Script("HKCU { Tarvon { val a = s '%a%' val e = s 'x%EMPTY%y' val p = s '%PATH%' } }"));
    // The single backslash of C:\dir comes out doubled, as the export format escapes it.
    EXPECT_EQ(Export("HKEY_CURRENT_USER\\Tarvon"),
              "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Tarvon]\n"
              "\"a\"=\"first\"\n\"e\"=\"xy\"\n\"p\"=\"C:\\\\dir\"\n\n");
}

TEST_F(RegscriptScriptTest, AFailedRegistrationIsRolledBackAndSaved) {
    Run("register", {}, Script("HKCU { Kept }"));
    // Kept gets a value and Made gets a subkey before the backslash in Bad\Name stops the run, so
    // there are finished changes to roll back.
    const ProgramResult result =
        Regscript({"register", "--hive", HivePath(),
                   Script("HKCU { Kept { val v = s 'x' } Made { Below } Bad\\Name }")});
    // Status 1 means that the script was run and failed. Bad arguments and unusable hive files
    // give 2 in the tests below.
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find("0x80020009"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("syntax error"), std::string::npos) << result.err;
    // The first line break is also the last character, so the message is exactly one line. An
    // empty text would pass this comparison too, since both sides would be npos, which is why the
    // searches above come first.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1);
    // The roll-back removed what the failed block created, the key that stood before included.
    EXPECT_EQ(Export(), "Windows Registry Editor Version 5.00\n\n");
}

TEST_F(RegscriptScriptTest, EngineFailuresNameTheirMeaning) {
    struct Case {
        std::string script;
        std::vector<std::string> options;
        std::string message;
    };
    // The scripts fail for different reasons: text where d needs a number, a placeholder that
    // nothing defines, a root key that is refused, and an empty file. Each message must carry the
    // code together with its meaning.
    for (const Case& c : {
             Case{"HKCU { T { val n = d 'x' } }", {}, "0x80020005 (Type mismatch.)"},
             Case{"HKCU { %UNKNOWN% }",
                  {},
                  "0x80020009 (Exception occurred.), the engine's code for a syntax error"},
             Case{"HKPD { T }", {}, "0x80070005 (Access is denied.)"},
             Case{"", {}, "0x80070057 (The parameter is incorrect.)"},
         }) {
        std::vector<std::string> arguments{"register", "--hive", HivePath()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(Script(c.script));
        const ProgramResult result = Regscript(arguments);
        EXPECT_EQ(result.exitStatus, 1) << c.script;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

TEST_F(RegscriptScriptTest, BadUsageAndUnreadableFilesLeaveTheHiveUntouched) {
    Run("register", {}, Script("HKCU { Kept }"));
    // The raw bytes are kept rather than an export, so that a rewrite that changed only the form
    // of the file would show as well.
    const std::string before = ReadWholeFile(HivePath());
    // This script is valid by itself. Had one of the runs below got through to the hive, the key
    // New would have changed its bytes.
    const std::string script = Script("HKCU { New }");
    const std::string malformed = Directory().Write("malformed.reg", "not a hive\n").string();
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"register", "--hive", HivePath()},
             {"register", "--hive", HivePath(), "--bogus", script},
             {"register", "--hive", HivePath(), "--define", "NOEQUALS", script},
             {"register", "--hive", HivePath(), script, script},
             {"register", "--hive", HivePath(), "--module"},
             {"unregister", "--hive", HivePath(), "/nonexistent/script"},
             {"register", "--hive", malformed, script},
             {"export", "--hive", HivePath(), "--bogus"},
             {"export", "--hive", malformed},
         }) {
        const ProgramResult result = Regscript(arguments);
        // The last argument is printed to tell which command line failed.
        EXPECT_EQ(result.exitStatus, 2) << arguments.back() << result.err;
        EXPECT_NE(result.err, "");
    }
    EXPECT_EQ(ReadWholeFile(HivePath()), before);
    EXPECT_EQ(ReadWholeFile(malformed), "not a hive\n");
    const ProgramResult malformedRun = Regscript({"register", "--hive", malformed, script});
    EXPECT_NE(malformedRun.err.find("malformed.reg:1"), std::string::npos) << malformedRun.err;
}

TEST_F(RegscriptScriptTest, ExportOfAMissingKeyFails) {
    // The hive has to exist, or the export would fail with status 2 for the missing file instead
    // of 1 for the missing key.
    Run("register", {}, Script("HKCU { Kept }"));
    const ProgramResult result =
        Regscript({"export", "--hive", HivePath(), "HKEY_CURRENT_USER\\Missing"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("HKEY_CURRENT_USER\\Missing"), std::string::npos) << result.err;
}

// The names in directory.
std::vector<std::string> Entries(const std::filesystem::path& directory) {
    // Subdirectories are not entered. The iterator gives names in no fixed order, so they are
    // sorted, and expected lists must be written in sorted order too.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(RegscriptScriptTest, ExportTakesTheShortRootNames) {
    // Nothing is registered under HKCR. Its key T is the one made below HKLM\Software\Classes,
    // which HKEY_CLASSES_ROOT shows. The values differ from root to root, so a short name that led
    // to the wrong root would give a different export.
    Run("register", {},
        Script("HKLM { Software { Classes { T { val v = d 1 } } } } HKCU { T { val v = d 2 } } "
               "HKU { T { val v = d 3 } } HKCC { T { val v = d 4 } }"));
    // The mixed spellings hklm and Hku check that case does not matter, and hklm also stands
    // alone, without a subkey.
    const std::pair<std::string, std::string> cases[] = {
        {"HKLM\\Software", "HKEY_LOCAL_MACHINE\\Software"},
        {"hklm", "HKEY_LOCAL_MACHINE"},
        {"HKCU\\T", "HKEY_CURRENT_USER\\T"},
        {"HKCR\\T", "HKEY_CLASSES_ROOT\\T"},
        {"Hku\\T", "HKEY_USERS\\T"},
        {"HKCC\\T", "HKEY_CURRENT_CONFIG\\T"},
    };
    for (const auto& [shortName, fullName] : cases) {
        const std::string full = Export(fullName);
        // Makes sure that there is something to compare. Two exports that were both empty would
        // otherwise count as equal.
        EXPECT_NE(full.find("\"v\"=dword:"), std::string::npos) << full;
        EXPECT_EQ(Export(shortName), full) << shortName;
    }
    // Only a whole first name is a short root name.
    EXPECT_EQ(Regscript({"export", "--hive", HivePath(), "HKLMX\\Software"}).exitStatus, 1);
}

TEST_F(RegscriptScriptTest, AnExportOnlyReadsTheHive) {
    // No register has run yet, so there is no hive. An export must report that and not create the
    // file, while a register starts a new hive in the same situation.
    const ProgramResult missing = Regscript({"export", "--hive", HivePath()});
    EXPECT_EQ(missing.exitStatus, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "regscript: " + HivePath() + ": cannot open the hive: No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(HivePath()));

    // A hive in a folder that the user may read but not write, with no lock file beside it.
    Run("register", {}, Script("HKCU { Kept { val v = s 'x' } }"));
    // The register above left this lock file. With it gone, the exports have to manage without
    // one, and the listing at the end shows that they did not make one either.
    std::filesystem::remove(HivePath() + ".lock");
    const std::string expected = Export();
    if (!testing_support::CanRunUnprivileged()) {
        GTEST_SKIP() << "no setpriv to run regscript as an ordinary user";
    }
    // Written before the folder becomes read-only. It is the script1 of the listing at the end.
    const std::string newKey = Script("HKCU { New }");
    ::chmod(HivePath().c_str(), 0444);
    // Declared outside the block so that the results can be checked after readOnly has gone out of
    // scope.
    ProgramResult result;
    ProgramResult writer;
    {
        const testing_support::ReadOnlyDirectory readOnly(Directory().Path());
        result = Regscript({"export", "--hive", HivePath()}, testing_support::Unprivileged());
        // And a writer there cannot even lock the hive.
        writer =
            Regscript({"register", "--hive", HivePath(), newKey}, testing_support::Unprivileged());
    }
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(writer.exitStatus, 2);
    EXPECT_NE(writer.err.find(".lock: cannot open the lock file: Permission denied"),
              std::string::npos)
        << writer.err;
    // Neither the exports nor the refused writer left a lock file or a temporary file behind.
    EXPECT_EQ(Entries(Directory().Path()),
              (std::vector<std::string>{"hive.reg", "script0", "script1"}));
}

TEST_F(RegscriptScriptTest, Version) {
    // PROJECT_VERSION is a string literal that the compiler joins to its neighbours, so the
    // expected line follows the version of the build.
    const ProgramResult result = Regscript({"--version"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "regscript " PROJECT_VERSION "\n");
}

// The script's literal is split after \xDF because a hexadecimal escape takes in every hex digit
// that follows, and the next letter, e, is one.
TEST_F(RegscriptScriptTest, ExportLooksUpKeysAsTheRegistryComparesNames) {
    // Scripts are read in code page 1252, where 0xDF is the sharp s.
    Run("register", {},
        Script("HKCU { 'Stra\xDF"
               "e' { val v = d 1 } }"));
    const std::string header = "Windows Registry Editor Version 5.00\n\n";
    // The header shows the name as it was registered, whatever spelling the lookup used: asking
    // for STRAßE still prints Straße.
    const std::string sharp = header + "[HKEY_CURRENT_USER\\Straße]\n\"v\"=dword:00000001\n\n";
    EXPECT_EQ(Export("HKEY_CURRENT_USER\\STRAßE"), sharp);
    // The sharp s is not treated as equal to SS, so this name is a different key and the lookup
    // fails.
    const ProgramResult missing =
        Regscript({"export", "--hive", HivePath(), "HKEY_CURRENT_USER\\STRASSE"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("no such key: HKEY_CURRENT_USER\\STRASSE"), std::string::npos)
        << missing.err;

    // Registering that name makes a second key, which the export finds by it.
    Run("register", {}, Script("HKCU { STRASSE { val v = d 2 } }"));
    EXPECT_EQ(Export("HKEY_CURRENT_USER\\strasse"),
              header + "[HKEY_CURRENT_USER\\STRASSE]\n\"v\"=dword:00000002\n\n");
    // The first key is still found, with its value 1, next to the new one.
    EXPECT_EQ(Export("HKEY_CURRENT_USER\\Straße"), sharp);
}

TEST_F(RegscriptScriptTest, ScriptsMakingNamesAHiveCannotHoldFailTheSave) {
    Run("register", {}, Script("HKCU { Kept }"));
    const std::string before = ReadWholeFile(HivePath());
    // The control characters stand in a key name, in the name of a key that has a subkey, and in a
    // value name. Quoting lets the script hold them, but the lines of a hive cannot.
    for (const char* text : {
             "HKCU { 'A\rB' }",
             "HKCU { Kept { 'line\nbreak' { Below } } }",
             "HKCU { Kept { val 'a\r\n\tb' = s 'x' } }",
         }) {
        const std::string script = Script(text);
        // The name as the token listing shows it, its control characters escaped.
        const ProgramResult tokens = Regscript({"tokens", script});
        // Reading the script must succeed, which shows that the later failure is not a syntax
        // error.
        ASSERT_EQ(tokens.exitStatus, 0) << tokens.err;
        std::string name;
        for (std::size_t start = 0, end; (end = tokens.out.find('\n', start)) != std::string::npos;
             start = end + 1) {
            if (tokens.out.substr(start, end - start).find("\\u000") != std::string::npos) {
                name = tokens.out.substr(start, end - start);
            }
        }
        ASSERT_NE(name, "") << tokens.out;

        const ProgramResult result = Regscript({"register", "--hive", HivePath(), script});
        EXPECT_EQ(result.exitStatus, 2) << text;
        // The message must show the name in the same escaped form. Printed raw, its line breaks
        // would split the message, which the next check rules out.
        EXPECT_NE(result.err.find(name), std::string::npos) << name << " in: " << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
        EXPECT_EQ(ReadWholeFile(HivePath()), before);
    }
    // The scripts are filtered out, which leaves the hive and its lock file. A save that fails
    // must not leave a temporary file.
    std::vector<std::string> after = Entries(Directory().Path());
    std::erase_if(after, [](const std::string& name) { return name.starts_with("script"); });
    EXPECT_EQ(after, (std::vector<std::string>{"hive.reg", "hive.reg.lock"}));
}

TEST_F(RegscriptScriptTest, HivesHoldingNamesTheFormatCannotCarryAreRefused) {
    const std::string header = "Windows Registry Editor Version 5.00\n\n";
    struct Case {
        std::string hive;
        std::string place;  // Where the message says the bad name is.
    };
    for (const auto& [hive, place] : {
             Case{header + "[HKEY_CURRENT_USER\\A\rB]\n", ":3: key name \"A\\u000DB\""},
             Case{header + "[HKEY_CURRENT_USER\\A" + std::string(1, '\0') + "one]\n",
                  ":3: key name \"A\\u0000one\""},
             Case{header + "[HKEY_CURRENT_USER\\A]\n\"a\rb\"=dword:1\n",
                  ":4: value name \"a\\u000Db\""},
         }) {
        // Each case overwrites the same file, and both commands must leave its bytes as they were.
        const std::string path = Directory().Write("bad.reg", hive).string();
        for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
                 {"register", "--hive", path, Script("HKCU { New }")},
                 {"export", "--hive", path},
             }) {
            const ProgramResult result = Regscript(arguments);
            EXPECT_EQ(result.exitStatus, 2) << arguments[0];
            EXPECT_EQ(result.out, "");
            EXPECT_NE(result.err.find(path + place), std::string::npos) << result.err;
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
            EXPECT_EQ(ReadWholeFile(path), hive);
        }
    }
}

TEST_F(RegscriptScriptTest, AWriterRemovesTheTemporaryFilesThatKilledWritersLeft) {
    Run("register", {}, Script("HKCU { Kept }"));
    // These files are written after the first register, since a writer would have removed the
    // first two. The other two resemble them but have to stay: one has more text after the second
    // number, the other belongs to a different hive.
    Directory().Write("hive.reg.tmp-4242-0", "part of a hive");
    Directory().Write("hive.reg.tmp-4242-1", "part of another");
    Directory().Write("hive.reg.tmp-4242-1.mine", "not a temporary file");
    Directory().Write("other.reg.tmp-4242-2", "another hive's");

    // A reader leaves them; a writer removes those of its hive.
    Export();
    EXPECT_EQ(Entries(Directory().Path()),
              (std::vector<std::string>{"hive.reg", "hive.reg.lock", "hive.reg.tmp-4242-0",
                                        "hive.reg.tmp-4242-1", "hive.reg.tmp-4242-1.mine",
                                        "other.reg.tmp-4242-2", "script0"}));
    Run("register", {}, Script("HKCU { Added }"));
    EXPECT_EQ(Entries(Directory().Path()),
              (std::vector<std::string>{"hive.reg", "hive.reg.lock", "hive.reg.tmp-4242-1.mine",
                                        "other.reg.tmp-4242-2", "script0", "script1"}));
    // The cleaning up does not get in the way of the writer's own change.
    EXPECT_NE(Export().find("[HKEY_CURRENT_USER\\Added]"), std::string::npos);
}

TEST_F(RegscriptScriptTest, AnExportWaitingForItsReaderKeepsNoWriterWaiting) {
    // A hive whose export is many times what the pipe below holds.
    std::string script = "HKCU { Big {";
    // 100 keys with 1000 characters each give at least 100,000 characters of export, against a
    // pipe that is asked to hold 4096 bytes.
    for (int i = 0; i < 100; ++i) {
        script += " K" + std::to_string(i) + " = s '" + std::string(1000, 'x') + "'";
    }
    Run("register", {}, Script(script + " } }"));
    const std::string expected = Export();
    // The test depends on this size. An export that fitted into the pipe would finish at once, and
    // a free lock would then prove nothing.
    ASSERT_GT(expected.size(), 100'000u);

    int pipe[2];
    // O_CLOEXEC keeps the child from inheriting these two descriptors. The copy made for its
    // standard output below does not carry the flag and stays open.
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ::fcntl(pipe[0], F_SETPIPE_SZ, 4096);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    // posix_spawn takes pointers to non-const characters, so the arguments are held in local
    // strings that outlive the call.
    std::string program = REGSCRIPT_PATH;
    std::string command = "export";
    std::string option = "--hive";
    std::string hive = HivePath();
    char* argv[] = {program.data(), command.data(), option.data(), hive.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);

    // Once the export prints, it has loaded the hive; it then waits until the pipe is read.
    pollfd ready{pipe[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30'000), 1);
    // A reader locks the hive file itself.
    const int lockFile = ::open(HivePath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lockFile, 0);
    // Tries for up to 10 seconds, 200 times 50 ms. LOCK_NB matters: the export cannot finish until
    // this test reads the pipe, so a blocking call on a lock it still held would hang both. The
    // check after the loop is an EXPECT, so that the pipe is still emptied and the child waited
    // for.
    bool locked = false;
    for (int attempt = 0; attempt < 200 && !locked; ++attempt) {
        locked = ::flock(lockFile, LOCK_EX | LOCK_NB) == 0;
        if (!locked) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(locked) << "the export still holds the lock while it prints";
    ::close(lockFile);
    // Without the lock, a register could wait for the export, which itself waits for this test.
    // The test's own lock went with the close above, so it does not hold up the writer.
    if (locked) {
        Run("register", {}, Script("HKCU { Written }"));
    }

    std::string out;
    char buffer[65536];
    // Reads until the end of the pipe, which comes once the child has closed its output. That
    // works only because this process closed its own copy of the writing end after the spawn.
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    // Waiting comes after the reading. In the other order the child would still be stuck on a full
    // pipe.
    EXPECT_EQ(testing_support::WaitForProgram(child), 0);
    // The export shows the hive as it was loaded, before the writer's change.
    EXPECT_EQ(out, expected);
    EXPECT_NE(Export().find("[HKEY_CURRENT_USER\\Written]"), std::string::npos);
}

TEST_F(RegscriptScriptTest, TheHiveComesFromTheOptionTheEnvironmentOrTheCurrentDirectory) {
    const std::string script = Script("HKCU { Here }");
    const std::string fromEnvironment = (Directory().Path() / "environment.reg").string();
    // The options set the current directory and the environment, the two places besides --hive
    // that can decide which hive is used.
    RunOptions options{Directory().Path(), {"TARVON_HIVE=" + fromEnvironment}};
    ASSERT_EQ(Regscript({"register", script}, options).exitStatus, 0);
    // An empty variable counts as not set, so this run falls back to registry.reg in the current
    // directory.
    options.environment = {"TARVON_HIVE="};
    ASSERT_EQ(Regscript({"register", script}, options).exitStatus, 0);
    ASSERT_EQ(Regscript({"register", "--hive", HivePath(), script}, options).exitStatus, 0);
    // The three runs must have written three separate files, each of which holds the key.
    for (const std::string& hive :
         {fromEnvironment, (Directory().Path() / "registry.reg").string(), HivePath()}) {
        const ProgramResult result = Regscript({"export", "--hive", hive});
        EXPECT_NE(result.out.find("[HKEY_CURRENT_USER\\Here]"), std::string::npos) << hive;
    }
}

TEST_F(RegscriptScriptTest, ToolsRunningAtOnceLoseNoChanges) {
    constexpr int kTools = 8;
    // One directory for each tool, so that programs running side by side do not share a place for
    // their captured output.
    std::vector<ScratchDirectory> captures(kTools);
    std::vector<pid_t> children;
    for (int i = 0; i < kTools; ++i) {
        const std::string script = Script("HKCU { Tarvon { Tool" + std::to_string(i) +
                                          " { val n = d " + std::to_string(i) + " } } }");
        // All the tools are started before the first is waited for, so that they compete for the
        // same hive. A writer that saved over a hive loaded before another's change would drop
        // that tool's key, and the search below would miss it.
        children.push_back(testing_support::StartProgram(
            REGSCRIPT_PATH, {"register", "--hive", HivePath(), script}, {}, captures[i].Path()));
    }
    for (pid_t child : children) {
        EXPECT_EQ(testing_support::WaitForProgram(child), 0);
    }
    const std::string text = Export("HKEY_CURRENT_USER\\Tarvon");
    for (int i = 0; i < kTools; ++i) {
        EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Tarvon\\Tool" + std::to_string(i) + "]"),
                  std::string::npos)
            << text;
    }
}

}  // namespace

namespace {

// A registration script read out of a library file, loaded as data: the host twin always, the
// Windows DLL when the win64 build has made it (scripts/test builds it before the host tests).
TEST_F(RegscriptScriptTest, RunsTheScriptResourceOfALibrary) {
    std::vector<std::string> libraries{TWIN_LIBRARY_PATH};
    if (std::filesystem::exists(WINDOWS_LIBRARY_PATH)) {
        libraries.push_back(WINDOWS_LIBRARY_PATH);
    }
    for (const std::string& library : libraries) {
        // The library takes the script's place as the last argument, and the resource is given as
        // type and name. No --module is passed, yet the values must hold the library's path.
        Run("register", {"--resource", "REGISTRY:101"}, library);
        EXPECT_EQ(Export(kSourceKey), EventSourceExport(library)) << library;
        // The type is in lower case here, so it has to match without regard to case.
        Run("unregister", {"--resource", "registry:101"}, library);
        EXPECT_EQ(Regscript({"export", "--hive", HivePath(), kSourceKey}).exitStatus, 1);
    }
    // Comes last so that the host twin has been checked in full even where the Windows library is
    // missing.
    TARVON_SKIP_IF_MISSING(testing_support::MissingWindowsBuild(WINDOWS_LIBRARY_PATH));
}

TEST_F(RegscriptScriptTest, ResourceFailures) {
    const ProgramResult missingName = Regscript(
        {"register", "--hive", HivePath(), "--resource", "REGISTRY:102", TWIN_LIBRARY_PATH});
    EXPECT_EQ(missingName.exitStatus, 1);
    EXPECT_NE(missingName.err.find("0x80070716"), std::string::npos) << missingName.err;
    // This file can be read but is not a library, so the failure comes with a code and status 1. A
    // library that does not exist, tried at the end, gives 2.
    const ProgramResult notAModule = Regscript(
        {"register", "--hive", HivePath(), "--resource", "REGISTRY:101", Script("HKCU { A }")});
    EXPECT_EQ(notAModule.exitStatus, 1);
    EXPECT_NE(notAModule.err.find("0x800700C1"), std::string::npos) << notAModule.err;
    // The type and the name must both be there, with the colon between them. Anything less is a
    // usage error.
    for (const char* resource : {"REGISTRY", ":101", "REGISTRY:"}) {
        EXPECT_EQ(
            Regscript({"register", "--hive", HivePath(), "--resource", resource, TWIN_LIBRARY_PATH})
                .exitStatus,
            2)
            << resource;
    }
    EXPECT_EQ(Regscript({"register", "--hive", HivePath(), "--resource", "REGISTRY:101",
                         "/nonexistent/library.so"})
                  .exitStatus,
              2);
}

}  // namespace
