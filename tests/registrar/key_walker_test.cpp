#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "registrar/key_walker.h"
#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "tests/support/nested_script.h"
#include "tests/support/registry_dump.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/script_cases.h"

namespace {

using Core::CRegScriptParser;
using Core::TokenBuffer;
using testing_support::DumpTree;
using testing_support::NestedBlocks;
using testing_support::NestedKeys;
using testing_support::SeedTree;
using testing_support::WString;

constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);

// Walks the block that text begins with below parent, as the script runner does; the cursor is
// left after the block's closing token.
HRESULT Walk(HKEY parent, const WString& text, BOOL registerMode, BOOL skip = FALSE) {
    CRegScriptParser parser(text.c_str(), nullptr);
    TokenBuffer buffer;
    EXPECT_EQ(parser.ReadToken(buffer), S_OK);
    EXPECT_EQ(WString(buffer), u"{");
    return parser.WalkKeys(buffer, parent, registerMode, skip);
}

using testing_support::WalkCase;

class WalkKeysTest : public testing_support::RegistryTest,
                     public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkKeysTest, AppliesTheBlock) {
    const WalkCase& c = GetParam();
    SeedTree(HKEY_CURRENT_USER, c.seed);
    EXPECT_EQ(Walk(HKEY_CURRENT_USER, c.block, c.registerMode), c.result);
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), c.tree);
}

INSTANTIATE_TEST_SUITE_P(Register, WalkKeysTest,
                         ::testing::ValuesIn(testing_support::kRegisterWalkCases),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Unregister, WalkKeysTest,
                         ::testing::ValuesIn(testing_support::kUnregisterWalkCases),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                             return std::string(info.param.name);
                         });

class KeyWalkerTest : public testing_support::RegistryTest {};

TEST_F(KeyWalkerTest, ReadOnlyKeysAreOpenedForReading) {
    SeedTree(HKEY_CURRENT_USER, "A\\Existing\n");
    ASSERT_TRUE(host::RefuseKeyAccess(HKEY_CURRENT_USER, u"A", KEY_SET_VALUE | KEY_CREATE_SUB_KEY));
    EXPECT_EQ(Walk(HKEY_CURRENT_USER, u"{ NoRemove A { Existing { val v = d 1 } } }", TRUE), S_OK);
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), "A\nA\\Existing\nA\\Existing:v=dword:1\n");
    // A read-only key cannot receive a new sub-key.
    EXPECT_EQ(Walk(HKEY_CURRENT_USER, u"{ A { New } }", TRUE), kAccessDenied);
}

TEST_F(KeyWalkerTest, ACreateThatFailsEndsTheBlock) {
    EXPECT_EQ(Walk(HKEY_PERFORMANCE_DATA, u"{ A }", TRUE), kAccessDenied);
    EXPECT_EQ(Walk(HKEY_CURRENT_USER, u"{ A { B } C }", TRUE, FALSE), S_OK);
    host::FailRegistryCall(host::RegistryCall::CreateKeyEx, 1, ERROR_OUTOFMEMORY);
    EXPECT_EQ(Walk(HKEY_CURRENT_USER, u"{ A { New } }", TRUE), E_OUTOFMEMORY);
}

TEST_F(KeyWalkerTest, UnregisterStopsAtAKeyItMayNotOpen) {
    SeedTree(HKEY_CURRENT_USER, "A\nA:x=sz:y\nB\n");
    ASSERT_TRUE(host::RefuseKeyAccess(HKEY_CURRENT_USER, u"A", KEY_QUERY_VALUE));
    const WString text = u"{ A { val x = s 'y' } B } rest";
    CRegScriptParser parser(text.c_str(), nullptr);
    TokenBuffer buffer;
    ASSERT_EQ(parser.ReadToken(buffer), S_OK);
    EXPECT_EQ(parser.WalkKeys(buffer, HKEY_CURRENT_USER, FALSE, FALSE), kAccessDenied);
    // The key's nested block was read through before the failure ended the walk.
    EXPECT_EQ(WString(buffer), u"B");
    ASSERT_TRUE(host::RefuseKeyAccess(HKEY_CURRENT_USER, u"A", 0));
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), "A\nA:x=sz:y\nB\n");
}

TEST_F(KeyWalkerTest, RefusedValueDeletionEndsTheBlock) {
    SeedTree(HKEY_CURRENT_USER, "A\nA:x=sz:y\n");
    ASSERT_TRUE(host::RefuseKeyAccess(HKEY_CURRENT_USER, u"A", KEY_SET_VALUE));
    EXPECT_EQ(Walk(HKEY_CURRENT_USER, u"{ A { val x = s 'y' } }", FALSE), kAccessDenied);
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), "A\nA:x=sz:y\n");
}

TEST_F(KeyWalkerTest, RefusedKeyDeletionEndsTheBlock) {
    SeedTree(HKEY_CURRENT_USER, "A\nB\n");
    ASSERT_TRUE(host::RefuseKeyAccess(HKEY_CURRENT_USER, u"A", DELETE));
    EXPECT_EQ(Walk(HKEY_CURRENT_USER, u"{ A B }", FALSE), kAccessDenied);
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), "A\nB\n");
    // In register mode the refusal of a ForceRemove does not stop the walk.
    EXPECT_EQ(Walk(HKEY_CURRENT_USER, u"{ ForceRemove A { val v = s 'x' } }", TRUE), S_OK);
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), "A\nA:v=sz:x\nB\n");
}

TEST_F(KeyWalkerTest, SkipFlagOnlyReads) {
    SeedTree(HKEY_CURRENT_USER, "A\nA:x=sz:y\n");
    const WString text = u"{ A { val x = s 'y' } val x = s 'y' Delete A ForceRemove A } rest";
    CRegScriptParser parser(text.c_str(), nullptr);
    TokenBuffer buffer;
    ASSERT_EQ(parser.ReadToken(buffer), S_OK);
    EXPECT_EQ(parser.WalkKeys(buffer, HKEY_CURRENT_USER, FALSE, TRUE), S_OK);
    EXPECT_EQ(WString(buffer), u"}");
    EXPECT_EQ(WString(parser.Cursor()), u" rest");
    EXPECT_EQ(host::RegistryCallCount(host::RegistryCall::OpenKeyEx), 0u);
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), "A\nA:x=sz:y\n");
}

TEST_F(KeyWalkerTest, TheEventSourceBlockRegistersAndUnregisters) {
    const WString script =
        u"{ NoRemove SYSTEM { NoRemove CurrentControlSet { NoRemove Services { NoRemove EventLog {"
        u" NoRemove System { ForceRemove 'Tarvon Network Service' {"
        u" val CategoryCount = d '4' val CategoryMessageFile = s 'C:\\x.dll'"
        u" val EventMessageFile = s 'C:\\x.dll' val TypesSupported = d '7' } } } } } } }";
    const WString services = u"SYSTEM\\CurrentControlSet\\Services";
    SeedTree(
        HKEY_LOCAL_MACHINE,
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network Service\\Stale\n"
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Tarvon Network Service:Extra=sz:x\n"
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other Source\n");
    ASSERT_TRUE(
        host::RefuseKeyAccess(HKEY_LOCAL_MACHINE, u"SYSTEM", KEY_SET_VALUE | KEY_CREATE_SUB_KEY));

    ASSERT_EQ(Walk(HKEY_LOCAL_MACHINE, script, TRUE), S_OK);
    const std::string source = "EventLog\\System\\Tarvon Network Service";
    EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE, services),
              "EventLog\nEventLog\\System\nEventLog\\System\\Other Source\n" + source + "\n" +
                  source + ":CategoryCount=dword:4\n" + source +
                  ":CategoryMessageFile=sz:C:\\x.dll\n" + source +
                  ":EventMessageFile=sz:C:\\x.dll\n" + source + ":TypesSupported=dword:7\n");

    ASSERT_EQ(Walk(HKEY_LOCAL_MACHINE, script, FALSE), S_OK);
    EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE, services),
              "EventLog\nEventLog\\System\nEventLog\\System\\Other Source\n");
    // Unregistering again finds nothing to remove.
    EXPECT_EQ(Walk(HKEY_LOCAL_MACHINE, script, FALSE), S_OK);
}

TEST_F(KeyWalkerTest, NestingIsBoundedInBothModes) {
    const int deepest = Core::kMaxNestedBlocks;
    EXPECT_EQ(Walk(HKEY_CURRENT_USER, NestedBlocks(deepest), TRUE), S_OK);
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), NestedKeys(deepest));
    EXPECT_EQ(Walk(HKEY_CURRENT_USER, NestedBlocks(deepest), FALSE), S_OK);
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), "");

    // One level more is refused when the walk reaches it, in either mode.
    EXPECT_EQ(Walk(HKEY_CURRENT_USER, NestedBlocks(deepest + 1), TRUE), DISP_E_EXCEPTION);
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), NestedKeys(deepest + 1));
    EXPECT_EQ(Walk(HKEY_CURRENT_USER, NestedBlocks(deepest + 1), FALSE), DISP_E_EXCEPTION);
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), NestedKeys(deepest + 1));
}

// "k { k { ... } } ": levels key entries, each nested in the block of the one before.
WString KeyChain(int levels) {
    WString text;
    for (int i = 0; i < levels; ++i) {
        text += u"k { ";
    }
    for (int i = 0; i < levels; ++i) {
        text += u"} ";
    }
    return text;
}

// The keys "prefix\k", "prefix\k\k", ... levels deep, as DumpTree lists them.
std::string ChainKeys(const std::string& prefix, int levels) {
    std::string tree;
    std::string path = prefix;
    for (int i = 0; i < levels; ++i) {
        path += "\\k";
        tree += path + "\n";
    }
    return tree;
}

// Blocks near the nesting bound below keys that are missing, where the walk skips what it
// reads: a block nested too deep ends the run there in every mode, while other syntax errors of
// a skipped block are passed over as ever.
struct SkippedDepthCase {
    const char* name;
    std::string seed;  // HKEY_CURRENT_USER before
    WString text;      // a block for the walker, or a whole script for the runner
    bool wholeScript;  // run by RunScript (with its roll-back) rather than walked
    BOOL registerMode;
    BOOL skip;  // the walker's skip flag for the outermost block
    HRESULT result;
    std::string tree;  // HKEY_CURRENT_USER after
};

constexpr int kDeepest = Core::kMaxNestedBlocks;

const SkippedDepthCase kSkippedDepthCases[] = {
    // Missing's block is one level down, so its chain of kDeepest keys opens one block too many.
    {"TooDeepBelowAMissingKeyEndsTheWalk", "Victim\n",
     u"{ Missing { " + KeyChain(kDeepest) + u"Victim } }", false, FALSE, FALSE, DISP_E_EXCEPTION,
     "Victim\n"},
    {"TooDeepBelowAKeyMissingFurtherDown", "Present\nVictim\n",
     u"{ Present { " + KeyChain(kDeepest) + u"} Victim }", false, FALSE, FALSE, DISP_E_EXCEPTION,
     "Present\nVictim\n"},
    {"TooDeepInASkippedRootBlock", "Victim\n", u"{ Missing { " + KeyChain(kDeepest) + u"} }", false,
     FALSE, TRUE, DISP_E_EXCEPTION, "Victim\n"},
    {"TooDeepEndsTheUnregisterScript", "Victim\nOther\n",
     u"HKCU { Missing { " + KeyChain(kDeepest) + u"Victim } } HKCU { Other }", true, FALSE, FALSE,
     DISP_E_EXCEPTION, "Other\nVictim\n"},
    // The roll-back of the failed block skips Missing, which register mode only deleted.
    {"TooDeepEndsTheRollBack", "Victim\n",
     u"HKCU { A Delete Missing { " + KeyChain(kDeepest) + u"Victim } }", true, TRUE, FALSE,
     DISP_E_EXCEPTION, "A\n" + ChainKeys("A", kDeepest) + "Victim\n"},
    {"TooDeepInRegisterMode", "Victim\n", u"{ Missing { " + KeyChain(kDeepest) + u"Victim } }",
     false, TRUE, FALSE, DISP_E_EXCEPTION,
     "Missing\n" + ChainKeys("Missing", kDeepest) + "Victim\n"},
    // At the bound the skipped block is read through and the walk goes on behind it.
    {"DeepestBelowAMissingKeyIsReadThrough", "Victim\n",
     u"{ Missing { " + KeyChain(kDeepest - 1) + u"} Victim }", false, FALSE, FALSE, S_OK, ""},
    {"SyntaxErrorAtTheBoundBelowAMissingKeyIsPassedOver", "Next\n",
     u"{ Missing { " + KeyChain(kDeepest - 1).insert(4 * (kDeepest - 1), u"val x ") + u"} Next }",
     false, FALSE, FALSE, S_OK, ""},
    {"SyntaxErrorBelowAMissingKeyIsPassedOver", "Next\n", u"{ Missing { val x } Next }", false,
     FALSE, FALSE, S_OK, ""},
    // The walk reads on behind the refused name, so the missing key's "}" closes the outer block.
    {"BackslashBelowAMissingKeyIsPassedOver", "Next\n", u"{ Missing { A\\B } Next }", false, FALSE,
     FALSE, S_OK, "Next\n"},
    // The roll-back passes over the error below Missing and goes on to remove Next.
    {"SyntaxErrorBelowAMissingKeyInTheRollBack", "Next\n",
     u"HKCU { A Delete Missing { val x } Next B\\C }", true, TRUE, FALSE, DISP_E_EXCEPTION, ""},
};

void PrintTo(const SkippedDepthCase& c, std::ostream* out) {
    *out << c.name;
}

class SkippedDepthTest : public testing_support::RegistryTest,
                         public ::testing::WithParamInterface<SkippedDepthCase> {};

TEST_P(SkippedDepthTest, EndsTheRunOnlyForTheNestingBound) {
    const SkippedDepthCase& c = GetParam();
    SeedTree(HKEY_CURRENT_USER, c.seed);
    if (c.wholeScript) {
        Core::CRegObject registrar;
        CRegScriptParser parser(nullptr, &registrar);
        EXPECT_EQ(parser.RunScript(c.text.c_str(), c.registerMode), c.result);
    } else {
        EXPECT_EQ(Walk(HKEY_CURRENT_USER, c.text, c.registerMode, c.skip), c.result);
    }
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), c.tree);
}

INSTANTIATE_TEST_SUITE_P(NestingBound, SkippedDepthTest, ::testing::ValuesIn(kSkippedDepthCases),
                         [](const ::testing::TestParamInfo<SkippedDepthCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ProtectedKeyNames, AreTheTwelveNamesInOrder) {
    const std::vector<WString> expected = {u"AppID",    u"CLSID",     u"Component Categories",
                                           u"FileType", u"Interface", u"Hardware",
                                           u"Mime",     u"SAM",       u"SECURITY",
                                           u"SYSTEM",   u"Software",  u"TypeLib"};
    ASSERT_EQ(Core::kProtectedKeyNameCount, expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(WString(Core::ProtectedKeyNames[i]), expected[i]);
    }
    EXPECT_TRUE(Core::IsProtectedKeyName(u"typelib"));
    EXPECT_FALSE(Core::IsProtectedKeyName(u"TypeLibs"));
}

}  // namespace
