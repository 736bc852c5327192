// evtfmt run as a user runs it on hives registered through regsvr and regscript, and the reading
// of the event-source key it relies on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/required_build.h"
#include "tools/common/utf8.h"
#include "tools/evtfmt/event_source.h"

namespace {

using testing_support::ProgramResult;
using testing_support::ReadWholeFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::ScratchDirectory;

// Must be the name under which the twin and the Windows DLL register themselves, because the tests
// look their registrations up by it.
const std::string kSource = "Tarvon Network Service";
// Ends with kSource written out again, so the two change together. The line break at the end lets
// value lines follow directly.
const std::string kSourceSection =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\"
    "Tarvon Network Service]\n";

// Event Viewer's text for an event of source whose description cannot be found, with the
// insertion strings shown below it, each on a line, and the line for a message file that was read
// but lacks the message.
std::string NotFound(const std::string& id, const std::vector<std::string>& insertions = {},
                     bool tableLacksMessage = false, const std::string& source = kSource) {
    // The part that is the same whether a message file was missing, unreadable or merely without
    // the message.
    std::string text =
        "The description for Event ID " + id + " from source " + source +
        " cannot be found. Either the component that raises this event is not installed on your "
        "local computer or the installation is corrupted. You can install or repair the "
        "component on the local computer.\n\nIf the event originated on another computer, the "
        "display information had to be saved with the event.\n";
    // Without insertion strings the heading goes too, not just the lines below it.
    if (!insertions.empty()) {
        text += "\nThe following information was included with the event:\n\n";
        // An empty string still takes a line: first, "", third gives a blank line between the two
        // others.
        for (const std::string& insertion : insertions) {
            text += insertion + "\n";
        }
    }
    // Set by callers when a message file was loaded and searched; left out when no file could be
    // loaded or the source is not registered.
    if (tableLacksMessage) {
        text +=
            "\nThe message resource is present but the message is not found in the string/message "
            "table\n";
    }
    return text;
}

// What evtfmt prints for an event of the source.
std::string Shown(const std::string& id, const std::string& category,
                  const std::string& description, const std::string& source = kSource) {
    std::string out = "Source: " + source + "\nEvent ID: " + id + "\n";
    // An empty category stands for a run without --category, which prints no such line. Category 0
    // is different: it prints None.
    if (!category.empty()) {
        out += "Category: " + category + "\n";
    }
    // The description brings its own final line break; none is added here.
    return out + "Description:\n" + description;
}

// The data of a REG_EXPAND_SZ value in a hive file: its UTF-16LE units and NUL as hex bytes.
std::string ExpandSzData(const std::string& text) {
    // The type prefix of REG_EXPAND_SZ in a .reg file. For "a" the result is hex(2):61,00,00,00,
    // the last two bytes being the NUL.
    std::string data = "hex(2):";
    // Room for "61,00,", six characters and the NUL.
    char byte[8];
    // Each char becomes one UTF-16 unit with a high byte of 00, so text has to be ASCII. The added
    // '\0' makes the loop write the terminator as well.
    for (const char c : text + '\0') {
        // Without the cast a negative char would be widened with its sign and print as eight hex
        // digits.
        std::snprintf(byte, sizeof byte, "%02x,00,", static_cast<unsigned char>(c));
        data += byte;
    }
    // Drops the comma after the last byte.
    data.pop_back();
    return data;
}

// Runs the programs as separate processes that share nothing but a hive file in a scratch
// directory of the test's own. A test first fills the hive, through a registration or by writing
// its text, and then calls Evtfmt or ExpectShown; with no hive there, evtfmt exits with 2.
class EvtfmtTest : public ::testing::Test {
protected:
    // Only the path: the file is there once a registration or a Write has made it.
    std::string Hive() const { return (m_directory.Path() / "hive.reg").string(); }

    // Registers the event source into the hive through the twin's DllRegisterServer.
    void RegisterTwin() {
        // A failed assertion here leaves this method, not the test that called it.
        const ProgramResult result = RunProgram(REGSVR_PATH, {"/s", "--hive", Hive(), TWIN});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
    }

    // Writes the hive with the source key holding the given value lines.
    void WriteSourceKey(const std::string& values) {
        // Values come straight after the section line, so the caller ends each of them with a line
        // break and escapes backslashes as the .reg format asks.
        m_directory.Write("hive.reg",
                          "Windows Registry Editor Version 5.00\n\n" + kSourceSection + values);
    }

    // Takes the arguments by value because it puts --hive in front of them. Options have to come
    // before a possible "--", after which everything is an insertion string.
    ProgramResult Evtfmt(std::vector<std::string> arguments, const RunOptions& options = {}) {
        arguments.insert(arguments.begin(), {"--hive", Hive()});
        return RunProgram(EVTFMT_PATH, arguments, options);
    }

    // Runs evtfmt for the source and expects it to show the event: out and exit status 0.
    void ExpectShown(const std::vector<std::string>& arguments, const std::string& out,
                     const RunOptions& options = {}) {
        // The source goes first for the same reason: arguments may end with insertion strings.
        std::vector<std::string> all{"--source", kSource};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const ProgramResult result = Evtfmt(all, options);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, out);
        // Files that were tried in vain must go unreported once the message is found, and so must
        // a category file that cannot be loaded; the tests of file lists and of expansion depend
        // on this check.
        EXPECT_EQ(result.err, "");
    }

    const ScratchDirectory& Directory() const { return m_directory; }

    // Expected literally in evtfmt's error output, so it has to be spelled as the twin records its
    // own path in the hive.
    static constexpr const char* TWIN = TWIN_LIBRARY_PATH;

private:
    ScratchDirectory m_directory;
};

TEST_F(EvtfmtTest, ShowsEventsOfTheRegisteredTwin) {
    RegisterTwin();
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    // Numbers may be hexadecimal: 0x14 is event 20. A category without a text shows its number, as
    // 9 gives (9). The messages use only %1, so "second" is dropped, and without any string %1
    // stays as it is. A CR LF in a string comes out as a single line break. A lone "-" is a
    // string, and after "--" so is "--category".
    const Case cases[] = {
        {{"--event", "16", "--category", "1", "service started"},
         Shown("16", "Service State Event", "service started\n")},
        {{"--category=2", "--event=17", "x"}, Shown("17", "Configuration Files", "x\n")},
        {{"--event", "0x14", "--category", "0x3", "y"}, Shown("20", "Static LIB Event", "y\n")},
        {{"--event", "18", "--category", "9", "z"}, Shown("18", "(9)", "z\n")},
        {{"--event", "19", "--category", "0", "z"}, Shown("19", "None", "z\n")},
        {{"--event", "16"}, Shown("16", "", "%1\n")},
        {{"--event", "16", "first", "second"}, Shown("16", "", "first\n")},
        {{"--event", "16", "line one\r\nline two"}, Shown("16", "", "line one\nline two\n")},
        {{"--event", "16", "--", "--category"}, Shown("16", "", "--category\n")},
        {{"--event", "0", "-"}, Shown("0", "", "-\n")},
        {{"--event", "16", "caf\xC3\xA9 \xE2\x82\xAC"},
         Shown("16", "", "caf\xC3\xA9 \xE2\x82\xAC\n")},
    };
    for (const Case& c : cases) {
        ExpectShown(c.arguments, c.out);
    }
}

TEST_F(EvtfmtTest, AnEventWithoutAMessageIsDescribedAsEventViewerDoes) {
    RegisterTwin();
    struct Case {
        std::vector<std::string> insertions;
        std::vector<std::string> shown;
    };
    // Here all strings are listed, unlike in a message that uses only %1. The empty one between
    // first and third must survive, both on the command line and in the output.
    const Case cases[] = {
        {{"kept"}, {"kept"}},
        {{"first", "", "third"}, {"first", "", "third"}},
        {{"two\r\nlines"}, {"two\nlines"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // Neither event 4 nor category 4 has a text in the twin, so the category shows as (4). The
        // "--" keeps the strings from being read as options.
        std::vector<std::string> arguments{"--source",   kSource, "--event", "4",
                                           "--category", "4",     "--"};
        arguments.insert(arguments.end(), c.insertions.begin(), c.insertions.end());
        const ProgramResult result = Evtfmt(arguments);
        EXPECT_EQ(result.exitStatus, 1);
        // True, because the twin was loaded and its table searched; the error line below says the
        // same.
        EXPECT_EQ(result.out, Shown("4", "(4)", NotFound("4", c.shown, true)));
        EXPECT_EQ(result.err,
                  "evtfmt: " + std::string(TWIN) + ": its message table has no message 4\n");
    }
}

TEST_F(EvtfmtTest, ASourceThatIsNotRegistered) {
    struct Case {
        bool registered;
        std::vector<std::string> arguments;
        std::string source;
    };
    // The three ways to miss: a hive without the source, another source name in a filled hive, and
    // the right name under another log. The twin registers below System, so --log Application
    // finds nothing.
    const Case cases[] = {
        {false, {"--source", kSource}, kSource},
        {true, {"--source", "Other Service"}, "Other Service"},
        {true, {"--source", kSource, "--log", "Application"}, kSource},
    };
    for (const Case& c : cases) {
        if (c.registered) {
            RegisterTwin();
        } else {
            // The header line alone is a valid hive with no keys, so evtfmt gets past opening it
            // and fails at the lookup.
            Directory().Write("hive.reg", "Windows Registry Editor Version 5.00\n");
        }
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--event", "16", "--category", "1", "x"});
        const ProgramResult result = Evtfmt(arguments);
        EXPECT_EQ(result.exitStatus, 1) << c.source;
        // The category stays (1): the file with its name would have come from the same missing
        // key.
        EXPECT_EQ(result.out, Shown("16", "(1)", NotFound("16", {"x"}, false, c.source), c.source));
        EXPECT_NE(result.err.find("'" + c.source + "' is not registered"), std::string::npos)
            << result.err;
    }
}

TEST_F(EvtfmtTest, TheHiveNamedByTarvonHiveIsOnlyRead) {
    // UTF-8 text without the parent keys: saving the hive would rewrite it in UTF-16LE.
    WriteSourceKey("\"EventMessageFile\"=\"" + std::string(TWIN) + "\"\n");
    // Taken before the run, so that comparing bytes afterwards shows a rewrite even when the keys
    // and values stay the same.
    const std::string before = ReadWholeFile(Hive());
    RunOptions fromEnvironment;
    fromEnvironment.environment = {"TARVON_HIVE=" + Hive()};
    // Calls RunProgram directly, because Evtfmt would add --hive and the environment variable
    // would not be tested.
    const ProgramResult result =
        RunProgram(EVTFMT_PATH, {"--source", kSource, "--event", "16", "x"}, fromEnvironment);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, Shown("16", "", "x\n"));
    EXPECT_EQ(ReadWholeFile(Hive()), before);
}

TEST_F(EvtfmtTest, SearchesTheFilesOfAListInOrder) {
    // A file that does not exist and, on the next line, one that exists but is no module: two
    // different reasons to go on to the next entry.
    const std::string missing = (Directory().Path() / "missing.so").string();
    const std::string text = Directory().Write("notes.txt", "not a module").string();
    // The category list also has blanks around an entry, an entry of one blank and an empty one.
    // They must be trimmed or skipped, not tried as files.
    WriteSourceKey("\"EventMessageFile\"=\"" + missing + ";" + std::string(TWIN) + "\"\n" +
                   "\"CategoryMessageFile\"=\" " + text + " ; ;" + std::string(TWIN) + "\"\n");
    ExpectShown({"--event", "16", "--category", "1", "x"},
                Shown("16", "Service State Event", "x\n"));

    // Now no entry leads to the message, and the key has no category list.
    WriteSourceKey("\"EventMessageFile\"=\"" + missing + ";" + text + "\"\n");
    const ProgramResult result = Evtfmt({"--source", kSource, "--event", "16", "--category", "1"});
    EXPECT_EQ(result.exitStatus, 1);
    // No table could be read, so the text must not claim that the message is missing from one.
    EXPECT_EQ(result.out, Shown("16", "(1)", NotFound("16")));
    // One line for each file, in the order of the list. The %1 belongs to the system's text for
    // this error and is not filled in.
    EXPECT_EQ(result.err, "evtfmt: " + missing +
                              ": cannot be loaded: 0x80070002 (The system cannot find the file "
                              "specified.)\nevtfmt: " +
                              text +
                              ": cannot be loaded: 0x800700C1 (%1 is not a valid Win32 "
                              "application.)\n");
}

TEST_F(EvtfmtTest, ExpandsEnvironmentReferencesOfExpandableValues) {
    const std::string folder = std::filesystem::path(TWIN).parent_path().string();
    const std::string name = std::filesystem::path(TWIN).filename().string();
    // Both values hold this same text and differ only in type, so only the type can decide which
    // is expanded.
    const std::string reference = "%EVTFMT_TEST_FOLDER%/" + name;
    WriteSourceKey("\"EventMessageFile\"=" + ExpandSzData(reference) + "\n" +
                   "\"CategoryMessageFile\"=\"" + reference + "\"\n");
    RunOptions set;
    set.environment = {"EVTFMT_TEST_FOLDER=" + folder};
    // Only the REG_EXPAND_SZ value is expanded: the REG_SZ one names no file.
    ExpectShown({"--event", "16", "--category", "1", "x"}, Shown("16", "(1)", "x\n"), set);

    // The same hive without a folder for the reference.
    RunOptions unset;
    unset.environment = {"EVTFMT_TEST_FOLDER="};
    const ProgramResult result = Evtfmt({"--source", kSource, "--event", "16"}, unset);
    EXPECT_EQ(result.exitStatus, 1);
    // Expansion leaves a reference to an unset variable as written, and the error shows the file
    // name in that form.
    EXPECT_NE(result.err.find("evtfmt: " + reference + ": cannot be loaded"), std::string::npos)
        << result.err;
}

TEST_F(EvtfmtTest, ShowsEventsOfTheWindowsLibrary) {
    TARVON_SKIP_IF_MISSING(testing_support::MissingWindowsBuild(WINDOWS_LIBRARY_PATH));
    // Takes the registration script from the DLL's resource REGISTRY:101, where RegisterTwin goes
    // through DllRegisterServer.
    const ProgramResult registered = RunProgram(
        REGSCRIPT_PATH,
        {"register", "--hive", Hive(), "--resource", "REGISTRY:101", WINDOWS_LIBRARY_PATH});
    ASSERT_EQ(registered.exitStatus, 0) << registered.err;
    ExpectShown({"--event", "16", "--category", "1", "from the DLL"},
                Shown("16", "Service State Event", "from the DLL\n"));
    const ProgramResult missing = Evtfmt({"--source", kSource, "--event", "4"});
    EXPECT_EQ(missing.exitStatus, 1);
    // The DLL's table was read and lacks message 4. No category was given, so its line is absent.
    EXPECT_EQ(missing.out, Shown("4", "", NotFound("4", {}, true)));
}

TEST_F(EvtfmtTest, MapsWindowsPathsToHostFolders) {
    // A registration made on Windows, its message file installed below "C:\Program Files".
    const std::filesystem::path programFiles = Directory().Path() / "Program Files";
    // The folder below Tarvon leaves something to translate after the prefix: sub\Messages.so has
    // to become sub/Messages.so.
    const std::filesystem::path installed = programFiles / "Tarvon" / "sub";
    std::filesystem::create_directories(installed);
    std::filesystem::copy_file(TWIN, installed / "Messages.so");
    // Four backslashes here are two in the hive and one in the path. The drive letter is written
    // in both cases, so one mapping has to match either.
    WriteSourceKey(
        "\"EventMessageFile\"=\"C:\\\\Program Files\\\\Tarvon\\\\sub\\\\Messages.so\"\n"
        "\"CategoryMessageFile\"=\"c:\\\\Program Files\\\\Tarvon\\\\sub\\\\Messages.so\"\n");
    const std::string tarvon = (programFiles / "Tarvon").string();
    struct Case {
        std::vector<std::string> maps;
        bool shown;
    };
    // A mapping replaces its prefix and keeps the rest: C:\Program Files\Tarvon gives way to the
    // host's Tarvon folder, followed by sub/Messages.so. Prefixes ignore case, separators at the
    // end make no difference, C: equals C:\, and a prefix may be the whole file. With both
    // C:\Program Files and C:\Program Files\Tarvon=/nowhere, the longer one wins and the shorter
    // is not tried after it fails. Without a mapping the Windows path cannot be loaded.
    const Case cases[] = {
        {{"C:\\Program Files\\Tarvon=" + tarvon}, true},
        {{"c:\\PROGRAM FILES\\tarvon\\=" + tarvon + "/"}, true},
        {{"C:\\=" + Directory().Path().string()}, true},
        {{"C:=" + Directory().Path().string()}, true},
        {{"C:\\Program Files\\Tarvon\\sub\\Messages.so=" + (installed / "Messages.so").string()},
         true},
        // The longest prefix counts, in whatever order the mappings come.
        {{"C:\\=/nowhere", "C:\\Program Files=" + programFiles.string(), "D:\\=/nowhere"}, true},
        {{"C:\\Program Files=" + programFiles.string(), "C:\\Program Files\\Tarvon=/nowhere"},
         false},
        // A prefix ends at a backslash.
        {{"C:\\Program Files\\Tarv=" + tarvon}, false},
        {{"D:\\Program Files\\Tarvon=" + tarvon}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments;
        for (const std::string& map : c.maps) {
            // Each mapping gets an option of its own, in the order of the case.
            arguments.insert(arguments.end(), {"--map", map});
        }
        arguments.insert(arguments.end(), {"--event", "16", "--category", "1", "mapped"});
        if (c.shown) {
            ExpectShown(arguments, Shown("16", "Service State Event", "mapped\n"));
            continue;
        }
        // ExpectShown adds the source itself; this way of running evtfmt does not.
        arguments.insert(arguments.begin(), {"--source", kSource});
        const ProgramResult result = Evtfmt(arguments);
        EXPECT_EQ(result.exitStatus, 1) << testing::PrintToString(c.maps);
        // The category file lies below the same prefix, so its name is lost along with the
        // message.
        EXPECT_EQ(result.out, Shown("16", "(1)", NotFound("16", {"mapped"})));
        EXPECT_NE(result.err.find(": cannot be loaded: 0x80070002"), std::string::npos)
            << result.err;
    }
}

TEST_F(EvtfmtTest, RendersTheWindowsRegistrationOfTheDll) {
    TARVON_SKIP_IF_MISSING(testing_support::MissingWindowsBuild(WINDOWS_LIBRARY_PATH));
    // With --as the hive records the given Windows path instead of the place where the DLL lies on
    // the host, as an installation on Windows would.
    const ProgramResult registered =
        RunProgram(REGSVR_PATH,
                   {"/s", "--hive", Hive(), "--as",
                    "C:\\Program Files\\Tarvon\\TarvonEventLogMessages.dll", WINDOWS_LIBRARY_PATH});
    ASSERT_EQ(registered.exitStatus, 0) << registered.err;
    // Maps only the folder. The file name comes from the path given to --as, so the built DLL must
    // be called TarvonEventLogMessages.dll.
    const std::string map = "C:\\Program Files\\Tarvon=" +
                            std::filesystem::path(WINDOWS_LIBRARY_PATH).parent_path().string();
    ExpectShown({"--map", map, "--event", "16", "--category", "1", "from Windows"},
                Shown("16", "Service State Event", "from Windows\n"));
    const ProgramResult missing =
        Evtfmt({"--map", map, "--source", kSource, "--event", "4", "--category", "3", "s"});
    EXPECT_EQ(missing.exitStatus, 1);
    // Category and message are looked up separately: category 3 has its name although event 4 has
    // no message.
    EXPECT_EQ(missing.out, Shown("4", "Static LIB Event", NotFound("4", {"s"}, true)));
}

TEST_F(EvtfmtTest, TheHiveIsOnlyReadAndMustExist) {
    // Has to run before RegisterTwin, which makes the hive. A missing hive exits with 2, not with
    // the 1 of an event that has no message.
    const ProgramResult missing = Evtfmt({"--source", kSource, "--event", "16"});
    EXPECT_EQ(missing.exitStatus, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "evtfmt: " + Hive() + ": cannot open the hive: No such file or directory\n");

    // A hive in a folder that the user may read but not write, with no lock file beside it.
    if (!testing_support::CanRunUnprivileged()) {
        // Skips only what follows; the check of the missing hive has been made by now.
        GTEST_SKIP() << "no setpriv to run evtfmt as an ordinary user";
    }
    RegisterTwin();
    // With the file gone, the run shows that evtfmt neither needs a lock file nor, as checked at
    // the end, makes one.
    std::filesystem::remove(Hive() + ".lock");
    ::chmod(Hive().c_str(), 0444);
    // Declared outside the block so that it outlives readOnly.
    ProgramResult result;
    {
        // Lives for this one run, and ends before the checks and before the scratch directory is
        // destroyed.
        const testing_support::ReadOnlyDirectory readOnly(Directory().Path());
        result =
            Evtfmt({"--source", kSource, "--event", "16", "x"}, testing_support::Unprivileged());
    }
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, Shown("16", "", "x\n"));
    EXPECT_FALSE(std::filesystem::exists(Hive() + ".lock"));
}

TEST_F(EvtfmtTest, BadArgumentsExitWith2) {
    // A missing hive would exit with 2 as well; with a good one in place, the arguments are the
    // only cause left.
    RegisterTwin();
    const std::string malformed = Directory().Write("malformed.reg", "not a hive\n").string();
    // The numbers include the first ones out of range: 4294967296 and 0x100000000 are one more
    // than 32 bits hold, 65536 one more than 16 bits. Signs, a bare 0x and trailing characters are
    // refused too. A source with a backslash would reach into another key. A mapping needs a
    // Windows path with a drive, an equals sign and a folder after it.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--event", "16"},
        {"--source", kSource},
        {"--source"},
        {"--source", kSource, "--event"},
        {"--source", kSource, "--event", ""},
        {"--source", kSource, "--event", "sixteen"},
        {"--source", kSource, "--event", "16x"},
        {"--source", kSource, "--event", "-1"},
        {"--source", kSource, "--event", "+16"},
        {"--source", kSource, "--event", "0x"},
        {"--source", kSource, "--event", "0x1g"},
        {"--source", kSource, "--event", "4294967296"},
        {"--source", kSource, "--event", "0x100000000"},
        {"--source", kSource, "--event", "16", "--category", "65536"},
        {"--source", kSource, "--event", "16", "--category", "1.5"},
        {"--source", kSource, "--event", "16", "--bogus"},
        {"--source", kSource, "--event", "16", "-x"},
        {"--source", "", "--event", "16"},
        {"--source", "System\\" + kSource, "--event", "16"},
        {"--source", kSource, "--log", "", "--event", "16"},
        {"--source", kSource, "--event", "16", "--hive", malformed},
        {"--source", kSource, "--event", "16", "--map"},
        {"--source", kSource, "--event", "16", "--map", "relative\\dir=/tmp"},
        {"--source", kSource, "--event", "16", "--map", "/unix=/tmp"},
        {"--source", kSource, "--event", "16", "--map", "C:\\Tarvon"},
        {"--source", kSource, "--event", "16", "--map", "C:\\Tarvon="},
        {"--source", kSource, "--event", "16", "--map", "=/tmp"},
        {"--source", kSource, "--event", "16", "--map", "\\\\server=/tmp"},
    };
    // Exit status 2 with nothing on standard output sets a bad call apart from an event without a
    // message, which exits with 1 and still prints its description.
    for (const std::vector<std::string>& arguments : cases) {
        const ProgramResult result = Evtfmt(arguments);
        EXPECT_EQ(result.exitStatus, 2) << testing::PrintToString(arguments);
        EXPECT_EQ(result.out, "");
        // rfind with position 0 tests whether the text starts with the prefix.
        EXPECT_EQ(result.err.rfind("evtfmt: ", 0), 0u) << result.err;
    }
    // The largest numbers are in range.
    const ProgramResult largest =
        Evtfmt({"--source", kSource, "--event", "0xFFFFFFFF", "--category", "65535"});
    EXPECT_EQ(largest.exitStatus, 1);
    // The number given as 0xFFFFFFFF is shown in decimal.
    EXPECT_EQ(largest.out, Shown("4294967295", "(65535)", NotFound("4294967295", {}, true)));
}

TEST_F(EvtfmtTest, HelpAndVersion) {
    // The second call lacks --event, so help must be answered before the arguments are checked for
    // completeness. Neither call names a hive.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--help"}, {"--source", "x", "-h"}}) {
        const ProgramResult result = RunProgram(EVTFMT_PATH, arguments);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.out.rfind("Usage: evtfmt [--hive PATH]", 0), 0u) << result.out;
    }
    const ProgramResult version = RunProgram(EVTFMT_PATH, {"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    // The strings are joined by the compiler, so PROJECT_VERSION has to be a string literal.
    EXPECT_EQ(version.out, "evtfmt " PROJECT_VERSION "\n");
}

// Reading the source key in this process, from a registry the test fills.
class EventSourceTest : public testing_support::RegistryTest {
protected:
    // Builds the path with the function under test's own helper, so these tests cover the reading
    // of the values, not the spelling of the path. The fixture closes the handle.
    HKEY CreateSourceKey() {
        return Create(HKEY_LOCAL_MACHINE, evtfmt::EventSourceKeyPath(u"System", u"Src"));
    }
    static void SetString(HKEY key, const char16_t* name, DWORD type, const std::u16string& text) {
        // Includes the NUL, which the registry expects to be counted in the size of a string
        // value.
        const std::vector<BYTE> bytes = testing_support::StringBytes(text);
        ASSERT_EQ(
            RegSetValueExW(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
    }
    // Replaces a value of the same name together with its type, which the second half of
    // ReadsTheFourValues uses.
    static void SetDword(HKEY key, const char16_t* name, DWORD value) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                 sizeof value),
                  ERROR_SUCCESS);
    }
};

TEST_F(EventSourceTest, ReadsTheFourValues) {
    // Without the key there is no source at all, unlike a key without usable values, which gives a
    // source with empty fields.
    EXPECT_EQ(evtfmt::ReadEventSource(u"System", u"Src"), std::nullopt);
    const HKEY key = CreateSourceKey();
    SetString(key, u"EventMessageFile", REG_SZ, u"/a/events.dll;/b/more.dll");
    SetString(key, u"CategoryMessageFile", REG_SZ, u"/a/categories.dll");
    SetDword(key, u"CategoryCount", 4);
    SetDword(key, u"TypesSupported", 7);
    // The key was made as Src: names in the registry ignore case.
    std::optional<evtfmt::EventSource> source = evtfmt::ReadEventSource(u"System", u"src");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->eventMessageFiles,
              (std::vector<std::u16string>{u"/a/events.dll", u"/b/more.dll"}));
    EXPECT_EQ(source->categoryMessageFiles, std::vector<std::u16string>{u"/a/categories.dll"});
    EXPECT_EQ(source->categoryCount, 4u);
    EXPECT_EQ(source->typesSupported, 7u);
    EXPECT_EQ(evtfmt::ReadEventSource(u"Application", u"Src"), std::nullopt);

    // Values of other types count as missing.
    SetDword(key, u"EventMessageFile", 1);
    SetString(key, u"CategoryMessageFile", REG_MULTI_SZ, u"/a/categories.dll");
    SetString(key, u"CategoryCount", REG_SZ, u"4");
    // The right type with the wrong size: seven bytes and the literal's own NUL make eight, where
    // a DWORD has four.
    ASSERT_EQ(RegSetValueExW(key, u"TypesSupported", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>("\x07\0\0\0\0\0\0"), 8),
              ERROR_SUCCESS);
    source = evtfmt::ReadEventSource(u"System", u"Src");
    // The key still exists, so the source is found, with two empty lists and two missing numbers.
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->eventMessageFiles.empty());
    EXPECT_TRUE(source->categoryMessageFiles.empty());
    EXPECT_EQ(source->categoryCount, std::nullopt);
    EXPECT_EQ(source->typesSupported, std::nullopt);
}

TEST_F(EventSourceTest, ExpandsOnlyExpandableStrings) {
    // The variable holds UTF-8: the bytes C3 A4 must come out as the single unit U+00E4, not as
    // two.
    ASSERT_EQ(setenv("EVTFMT_TEST_ROOT", "/opt/t\xC3\xA4", 1), 0);
    const HKEY key = CreateSourceKey();
    SetString(key, u"EventMessageFile", REG_EXPAND_SZ, u"%EVTFMT_TEST_ROOT%/e.dll");
    SetString(key, u"CategoryMessageFile", REG_SZ, u"%EVTFMT_TEST_ROOT%/c.dll");
    const std::optional<evtfmt::EventSource> source = evtfmt::ReadEventSource(u"System", u"Src");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->eventMessageFiles, std::vector<std::u16string>{u"/opt/t\u00e4/e.dll"});
    EXPECT_EQ(source->categoryMessageFiles,
              std::vector<std::u16string>{u"%EVTFMT_TEST_ROOT%/c.dll"});
}

TEST(EnvironmentReferenceTest, Expansion) {
    ASSERT_EQ(setenv("EVTFMT_TEST_DIR", "/opt/x", 1), 0);
    ASSERT_EQ(setenv("EVTFMT_TEST_EQ", "x=y", 1), 0);
    ASSERT_EQ(setenv("EVTFMT_TEST_EMPTY", "", 1), 0);
    // Makes the result independent of the environment the test was started from.
    ASSERT_EQ(unsetenv("EVTFMT_TEST_UNSET"), 0);
    // A reference to an unset variable stays, and its closing % may open the next one: in
    // %EVTFMT_TEST_UNSET%EVTFMT_TEST_DIR% the second % starts the reference that becomes /opt/x.
    // The case with EVTFMT_TEST_EQ=x guards the lookup: the environment holds EVTFMT_TEST_EQ=x=y,
    // so comparing mere prefixes of entries would wrongly find y. An empty variable expands to
    // nothing, %% and a lone % stay, and names are case-sensitive.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"%EVTFMT_TEST_DIR%/a.dll", u"/opt/x/a.dll"},
        {u"%EVTFMT_TEST_DIR%%EVTFMT_TEST_DIR%", u"/opt/x/opt/x"},
        {u"a%EVTFMT_TEST_EMPTY%b", u"ab"},
        {u"%EVTFMT_TEST_UNSET%/a.dll", u"%EVTFMT_TEST_UNSET%/a.dll"},
        {u"%EVTFMT_TEST_UNSET%EVTFMT_TEST_DIR%", u"%EVTFMT_TEST_UNSET/opt/x"},
        {u"%EVTFMT_TEST_EQ=x%", u"%EVTFMT_TEST_EQ=x%"},
        {u"a%%b", u"a%%b"},
        {u"50%", u"50%"},
        {u"%evtfmt_test_dir%", u"%evtfmt_test_dir%"},
        {u"/plain/path.dll", u"/plain/path.dll"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(evtfmt::ExpandEnvironmentReferences(text), expected) << tools::ToUtf8(text);
    }
}

TEST(FileListTest, Splitting) {
    using List = std::vector<std::u16string>;
    // Spaces and tabs are trimmed around an entry but kept inside it, as in "/my files/a.dll".
    // Entries left empty are dropped, so ";;/a.dll;; ;" gives one file and an empty list gives
    // none.
    const std::pair<std::u16string, List> cases[] = {
        {u"/a.dll", {u"/a.dll"}},
        {u"/a.dll;/b.dll", {u"/a.dll", u"/b.dll"}},
        {u" /a.dll ;\t/b.dll\t", {u"/a.dll", u"/b.dll"}},
        {u";;/a.dll;; ;", {u"/a.dll"}},
        {u"/my files/a.dll", {u"/my files/a.dll"}},
        {u"", {}},
    };
    for (const auto& [list, expected] : cases) {
        EXPECT_EQ(evtfmt::SplitFileList(list), expected) << tools::ToUtf8(list);
    }
}

}  // namespace
