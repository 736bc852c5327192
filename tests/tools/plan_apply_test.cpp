// The plan of a run, checked by applying it: the registry editor file and the JSON changes of
// what a script run did, made on the registry as it was before the run, must give the registry
// exactly as the run left it (values in their order included).
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/hive_file.h"
#include "platform/registry/hive_registry.h"
#include "platform/testing/registry_control.h"
#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "tests/support/program_run.h"
#include "tests/support/registry_dump.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/script_cases.h"
#include "tools/common/utf8.h"
#include "tools/plan/plan_formats.h"
#include "tools/plan/registry_change_recorder.h"

namespace {

using testing_support::WString;

// Runs registrar scripts on a registry that the whole process shares, records the changes, and
// replays them as a plan on the state before the run. A case goes through Seed, Everything, Run
// and Everything again, then through Restore and an apply step for each plan form, and the
// registry text must match each time. The host library applies the registry editor form, while the
// JSON form is replayed here with plain registry calls. Since the state is shared, each replay
// needs its own Restore first. A second fixture reuses these steps to check fixed plan texts and a
// change made without a script.
struct PlanCase {
    std::string name;
    std::string seed;  // HKEY_CURRENT_USER before the run, as SeedTree takes it
    WString script;
    BOOL registerMode;
};

// The whole registry as a saved hive shows it.
std::string Everything() {
    std::string text;
    std::string error;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so fits only void
    // functions.
    EXPECT_TRUE(host::ExportHive(std::nullopt, text, error)) << error;
    return text;
}

// Splits a full key path at its first backslash: "HKEY_CURRENT_USER\A\B" gives the
// HKEY_CURRENT_USER handle and "A\B" in below. A bare root name leaves below empty, and a root
// other than the two named here is taken as HKEY_USERS.
HKEY RootOf(const std::u16string& path, std::u16string& below) {
    // find gives npos, the largest size_t, when there is no backslash; min turns that into the
    // path's length, so the whole path becomes the root name.
    const std::size_t slash = std::min(path.find(u'\\'), path.size());
    below = slash < path.size() ? path.substr(slash + 1) : u"";
    const std::u16string root = path.substr(0, slash);
    return root == u"HKEY_CURRENT_USER"    ? HKEY_CURRENT_USER
           : root == u"HKEY_LOCAL_MACHINE" ? HKEY_LOCAL_MACHINE
                                           : HKEY_USERS;
}

// Deletes the key at path with everything below it.
void DeleteTree(HKEY parent, const std::u16string& path) {
    HKEY key = nullptr;
    // A key that cannot be opened ends the call without a failure, so deleting an absent key
    // counts as done.
    if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    // A key name has at most 255 characters, which leaves room for the terminating null.
    WCHAR name[256];
    // The index stays 0 because each pass deletes the first sub-key and the next one takes its
    // place; counting up would skip keys. units is set back to 256 each time, since the call
    // overwrites it with the length of the name it found.
    for (DWORD units = 256;
         RegEnumKeyExW(key, 0, name, &units, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
         units = 256) {
        DeleteTree(key, std::u16string(name, units));
    }
    // RegDeleteKeyW refuses a key that still has sub-keys, so it comes after the loop, and after
    // this function's own handle on the key is closed.
    RegCloseKey(key);
    ASSERT_EQ(RegDeleteKeyW(parent, path.c_str()), ERROR_SUCCESS);
}

// Opens the key, or makes it along with missing parents. The caller owns the handle and must close
// it.
HKEY CreateKey(const std::u16string& path) {
    std::u16string below;
    const HKEY root = RootOf(path, below);
    HKEY key = nullptr;
    EXPECT_EQ(
        RegCreateKeyExW(root, below.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    return key;
}

// The value must exist: RegDeleteValueW fails on a missing one, so a plan that lists a needless
// deletion fails the test here.
void DeleteValue(const std::u16string& key, const std::u16string& name) {
    const HKEY opened = CreateKey(key);
    EXPECT_EQ(RegDeleteValueW(opened, name.c_str()), ERROR_SUCCESS);
    RegCloseKey(opened);
}

// Applies a registry editor file of changes as regscript import does.
void ApplyRegFile(const std::u16string& text) {
    std::string error;
    EXPECT_TRUE(host::ApplyHive(text, "plan.reg", host::HiveContent::Changes, error)) << error;
}

// Lays the units out as UTF-16LE, low byte first: the unit 0x0041 becomes 41 00. No terminator is
// added; callers append their own.
std::vector<BYTE> Bytes(const std::u16string& units) {
    std::vector<BYTE> bytes;
    for (const char16_t unit : units) {
        bytes.push_back(static_cast<BYTE>(unit));
        bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    return bytes;
}

// A value's bytes from its JSON type and data.
std::pair<DWORD, std::vector<BYTE>> JsonData(const boost::property_tree::ptree& change) {
    // The property tree keeps JSON scalars as text, so a number such as 2 arrives as "2". For a
    // list, text is empty and the items are child nodes.
    const std::string type = change.get<std::string>("type");
    const boost::property_tree::ptree& data = change.get_child("data");
    const std::string text = data.get_value<std::string>();
    if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
        // The JSON text has no terminator, but registry strings are stored with one: "x" becomes
        // 78 00 00 00.
        return {type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ,
                Bytes(tools::FromUtf8(text) + std::u16string(1, u'\0'))};
    }
    if (type == "REG_MULTI_SZ") {
        std::u16string units;
        for (const auto& item : data) {
            // Each string brings its own null, and the list one more at the end: "a" and "b" give
            // 61 00 00 00 62 00 00 00 00 00. An empty list gives just 00 00.
            units += tools::FromUtf8(item.second.get_value<std::string>()) + u'\0';
        }
        return {REG_MULTI_SZ, Bytes(units + u'\0')};
    }
    if (type == "REG_DWORD") {
        return {REG_DWORD, testing_support::ValueBytes("dword", text)};
    }
    // A type not handled above is reported as a failure here and then still read as binary, so
    // that the function has something to return.
    EXPECT_EQ(type, "REG_BINARY");
    return {REG_BINARY, testing_support::ValueBytes("binary", text)};
}

// Applies the JSON changes one after the other.
void ApplyJson(const std::string& json) {
    std::istringstream input(json);
    boost::property_tree::ptree plan;
    // Malformed JSON makes read_json throw, which gtest reports as a failed test.
    boost::property_tree::read_json(input, plan);
    // Plan order matters: a key deleted and made again must be deleted first, and values set in
    // another order could end up in another order in the exported text.
    for (const auto& [unused, change] : plan.get_child("changes")) {
        const std::string op = change.get<std::string>("op");
        const std::u16string key = tools::FromUtf8(change.get<std::string>("key"));
        if (op == "delete-key") {
            std::u16string below;
            const HKEY root = RootOf(key, below);
            DeleteTree(root, below);
        } else if (op == "create-key") {
            RegCloseKey(CreateKey(key));
        } else if (op == "delete-value") {
            DeleteValue(key, tools::FromUtf8(change.get<std::string>("name")));
        } else {
            // An unknown operation stops the replay, so the registry comparison after it fails as
            // well.
            ASSERT_EQ(op, "set-value");
            const auto [type, bytes] = JsonData(change);
            // The key is made if it is missing, so a set-value does not depend on an earlier
            // create-key.
            const HKEY opened = CreateKey(key);
            const std::u16string name = tools::FromUtf8(change.get<std::string>("name"));
            EXPECT_EQ(RegSetValueExW(opened, name.c_str(), 0, type, bytes.data(),
                                     static_cast<DWORD>(bytes.size())),
                      ERROR_SUCCESS);
            RegCloseKey(opened);
        }
    }
}

std::string ReadEventSourceScript() {
    // Binary mode passes the script's line ends to the parser as they are on disk.
    std::ifstream file(EVENT_SOURCE_SCRIPT_PATH, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::vector<PlanCase> Cases() {
    std::vector<PlanCase> cases;
    for (const auto& c : testing_support::kRunScriptCases) {
        cases.push_back({std::string("Script") + c.name, c.seed, c.script, c.registerMode});
        // The same script on the same seed in the opposite mode, so that each script is planned
        // both for registering and for unregistering.
        cases.push_back(
            {std::string("Script") + c.name + "Reversed", c.seed, c.script, !c.registerMode});
    }
    using Walks = std::span<const testing_support::WalkCase>;
    // The spans let one loop run over two arrays that may differ in length, which as plain arrays
    // would be different types.
    for (const Walks table : {Walks(testing_support::kRegisterWalkCases),
                              Walks(testing_support::kUnregisterWalkCases)}) {
        for (const auto& c : table) {
            // The walk tables hold a block without a root key, so the root is put in front to make
            // a full script.
            cases.push_back({std::string(c.registerMode ? "Register" : "Unregister") + c.name,
                             c.seed, u"HKCU " + c.block, c.registerMode});
        }
    }
    const std::string script = ReadEventSourceScript();
    // Each byte becomes one UTF-16 unit, which holds only while the script is plain ASCII.
    const WString eventSource(script.begin(), script.end());
    for (const BOOL mode : {TRUE, FALSE}) {
        const std::string prefix = mode ? "EventSourceRegister" : "EventSourceUnregister";
        cases.push_back({prefix + "OnEmptyRegistry", "", eventSource, mode});
        // The name's ending is more than a label: Seed looks for "OnRegisteredSource" to add the
        // earlier registration under HKEY_LOCAL_MACHINE, so the two must be renamed together.
        cases.push_back({prefix + "OnRegisteredSource", "X\n", eventSource, mode});
    }
    return cases;
}

class PlanApplyTest : public ::testing::TestWithParam<PlanCase> {
protected:
    // The registry outlives a test, so it is emptied on both sides; otherwise keys from one case
    // would show up in the exported text of the next.
    void SetUp() override { host::ResetRegistry(); }
    void TearDown() override { host::ResetRegistry(); }

    // The registry before the run; for the event-source cases "OnRegisteredSource" a registration
    // in place with a sub-key and a value someone added, and a neighbour that stays.
    void Seed(const PlanCase& c) {
        testing_support::SeedTree(HKEY_CURRENT_USER, c.seed);
        if (c.name.ends_with("OnRegisteredSource")) {
            // Added and Extra would survive a plan that merely sets the new values, so they show
            // whether the deletion of the old key was recorded.
            testing_support::SeedTree(
                HKEY_LOCAL_MACHINE,
                "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other:v=sz:kept\n"
                "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network "
                "Service\\Added\n"
                "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network "
                "Service:EventMessageFile=sz:C:\\old.dll\n"
                "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network "
                "Service:Extra=dword:1\n");
        }
    }

    // Runs the script as "regscript plan" does; the changes recorded.
    plan::RegistryChanges Run(const PlanCase& c) {
        std::string error;
        // Started after the caller has seeded the registry, so the seed does not count as a
        // change.
        std::optional<plan::RegistryChangeRecorder> recorder =
            plan::RegistryChangeRecorder::Start(error);
        EXPECT_TRUE(recorder) << error;
        Core::CRegObject registrar;
        EXPECT_EQ(registrar.PutReplacement(u"EMPTY", u""), S_OK);
        // Registrar scripts write a quote inside a quoted string as two, so the path reads
        // "it's.dll" once parsed.
        EXPECT_EQ(registrar.PutReplacement(u"MODULE_RAW", u"C:\\Program Files\\it''s.dll"), S_OK);
        Core::CRegScriptParser parser(nullptr, &registrar);
        // The result is not checked: a run that fails must also give a plan that matches what it
        // left behind.
        parser.RunScript(c.script.c_str(), c.registerMode);
        plan::RegistryChanges changes;
        EXPECT_TRUE(recorder->Finish(changes, error)) << error;
        return changes;
    }

    // Back to the registry before, from its saved text.
    void Restore(const std::string& before) {
        // Emptied first, so that nothing from the run or an earlier replay stays beside the loaded
        // keys.
        host::ResetRegistry();
        const std::filesystem::path hive = m_directory.Path() / "before.reg";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before LoadHive reads it.
        std::ofstream(hive, std::ios::binary) << before;
        std::string error;
        ASSERT_TRUE(host::LoadHive(hive, error)) << error;
    }

private:
    testing_support::ScratchDirectory m_directory;
};

TEST_P(PlanApplyTest, RegAndJsonGiveTheRegistryTheRunLeaves) {
    const PlanCase& c = GetParam();
    Seed(c);
    const std::string before = Everything();
    const plan::RegistryChanges changes = Run(c);
    const std::string after = Everything();

    std::u16string reg;
    std::string error;
    ASSERT_TRUE(plan::FormatRegPlan(changes, u"\n", reg, error)) << error;
    Restore(before);
    ApplyRegFile(reg);
    // EXPECT lets the JSON half run even when this form differs.
    EXPECT_EQ(Everything(), after) << "reg plan:\n" << tools::ToUtf8(reg);

    // ApplyJson reads only the "changes" list, so the library, entry and result given here do not
    // affect the replay.
    const std::string json = plan::FormatJsonPlan({"lib", "register", S_OK}, changes);
    Restore(before);
    ApplyJson(json);
    EXPECT_EQ(Everything(), after) << "json plan:\n" << json;
}

// gtest calls Cases while it registers the tests, before the first SetUp, so Cases must not rely
// on registry contents.
INSTANTIATE_TEST_SUITE_P(Runs, PlanApplyTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<PlanCase>& info) {
                             // gtest accepts only unique names made of letters, digits and
                             // underscores, which binds the names in the case tables too.
                             return info.param.name;
                         });

// TEST_F supplies no parameter, so these tests build their own PlanCase and must not call
// GetParam.
class PlanRecordTest : public PlanApplyTest {};

TEST_F(PlanRecordTest, AKeyDeletedAndMadeAgainIsDeletedFirst) {
    // ForceRemove deletes A and makes it again as it was: the plan still shows the deletion,
    // which an import needs to remove what the run removed below A.
    const PlanCase c{"", "A\nA:v=sz:x\n", u"HKCU { ForceRemove A { val v = s 'x' } }", TRUE};
    Seed(c);
    std::u16string reg;
    std::string error;
    ASSERT_TRUE(plan::FormatRegPlan(Run(c), u"\n", reg, error));
    EXPECT_EQ(tools::ToUtf8(reg),
              "Windows Registry Editor Version 5.00\n\n"
              "[-HKEY_CURRENT_USER\\A]\n\n"
              "[HKEY_CURRENT_USER\\A]\n\"v\"=\"x\"\n\n");
}

TEST_F(PlanRecordTest, ChangedValuesCarryTheirOldDataAndUnchangedOnesAreLeftOut) {
    const PlanCase c{"", "A\nA:same=sz:x\nA:n=dword:1\nA:gone=sz:y\n",
                     u"HKCU { A { val same = s 'x' val n = d 2 } }", TRUE};
    Seed(c);
    const plan::RegistryChanges changes = Run(c);
    // Only n changes, from 1 to 2: same is written with the data it already has, and gone is not
    // mentioned by the script, so it stays.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(plan::FormatJsonPlan({"lib.dll", "DllRegisterServer", S_OK}, changes),
              "{\n  \"library\": \"lib.dll\",\n  \"entry\": \"DllRegisterServer\",\n"
              "  \"hresult\": \"0x00000000\",\n  \"changes\": [\n"
              "    {\"op\": \"set-value\", \"key\": \"HKEY_CURRENT_USER\\\\A\", \"name\": \"n\", "
              "\"type\": \"REG_DWORD\", \"data\": 2, \"old\": {\"type\": \"REG_DWORD\", "
              "\"data\": 1}}\n  ]\n}\n");
}

TEST_F(PlanRecordTest, AValueDeletedAndSetAgainMovesInThePlanToo) {
    // A call may delete a value and set it again, which moves it behind the others; the plan
    // must leave the values in that order too.
    testing_support::SeedTree(HKEY_CURRENT_USER, "A\nA:first=sz:1\nA:second=sz:2\nA:third=sz:3\n");
    const std::string before = Everything();
    std::string error;
    std::optional<plan::RegistryChangeRecorder> recorder =
        plan::RegistryChangeRecorder::Start(error);
    ASSERT_TRUE(recorder) << error;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"A", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    const std::vector<BYTE> one = testing_support::StringBytes(u"1");
    ASSERT_EQ(RegDeleteValueW(key, u"first"), ERROR_SUCCESS);
    // The name differs only in case and so means the same value. The 4 bytes are "1" and its null,
    // two UTF-16 units. The order is now second, third, FIRST.
    ASSERT_EQ(RegSetValueExW(key, u"FIRST", 0, REG_SZ, one.data(), 4), ERROR_SUCCESS);
    RegCloseKey(key);
    plan::RegistryChanges changes;
    ASSERT_TRUE(recorder->Finish(changes, error)) << error;
    const std::string after = Everything();
    // Without a visible difference, the comparisons below would pass even for an empty plan.
    ASSERT_NE(after, before);

    std::u16string reg;
    ASSERT_TRUE(plan::FormatRegPlan(changes, u"\n", reg, error));
    Restore(before);
    ApplyRegFile(reg);
    EXPECT_EQ(Everything(), after) << tools::ToUtf8(reg);
    Restore(before);
    ApplyJson(plan::FormatJsonPlan({"", "", S_OK}, changes));
    EXPECT_EQ(Everything(), after);
}

}  // namespace
