/*
 * Runs registry scripts through the parser and compares the result code with a text dump of the
 * tree they leave. A run builds a fresh parser on the registrar of the test, so replacements last
 * from one run to the next while the parser's own state does not. Further tests check the
 * registrar object by itself and the table that maps root key names to predefined handles.
 */
#include <gtest/gtest.h>

#include <string>

#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "registrar/root_key_table.h"
#include "tests/support/nested_script.h"
#include "tests/support/registry_dump.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/script_cases.h"

namespace {

using Core::CRegObject;
using Core::CRegScriptParser;
using testing_support::DumpTree;
using testing_support::NestedBlocks;
using testing_support::NestedKeys;
using testing_support::SeedTree;
using testing_support::WString;

class ScriptRunnerTest : public testing_support::RegistryTest {
protected:
    HRESULT Run(const WString& script, BOOL registerMode) {
        CRegScriptParser parser(nullptr, &m_registrar);
        return parser.RunScript(script.c_str(), registerMode);
    }
    CRegObject& Registrar() { return m_registrar; }

private:
    CRegObject m_registrar;
};

using testing_support::RunCase;

class RunScriptTest : public ScriptRunnerTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunScriptTest, RunsTheRootBlocks) {
    const RunCase& c = GetParam();
    SeedTree(HKEY_CURRENT_USER, c.seed);
    ASSERT_EQ(Registrar().PutReplacement(u"EMPTY", u""), S_OK);
    EXPECT_EQ(Run(c.script, c.registerMode), c.result);
    // The tree is compared after failed runs as well, so a case also states what a failure leaves
    // behind.
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), c.tree);
}

INSTANTIATE_TEST_SUITE_P(Scripts, RunScriptTest,
                         ::testing::ValuesIn(testing_support::kRunScriptCases),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ScriptRunnerTest, RollBackUsesTheSameReplacements) {
    ASSERT_EQ(Registrar().PutReplacement(u"Key", u"Made"), S_OK);
    // 'x' is no number, so the value fails inside the block of %KEY%, which stands for Made. The
    // empty tree shows that the roll-back expanded the name in the same way; otherwise Made would
    // remain.
    EXPECT_EQ(Run(u"HKCU { %KEY% { val v = d 'x' } }", TRUE), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), "");
}

TEST_F(ScriptRunnerTest, RegistersThroughTheClassesRootView) {
    ASSERT_EQ(Run(u"HKCR { Tarvon.Test = s 'x' }", TRUE), S_OK);
    // HKEY_CLASSES_ROOT is a merged view, and the new key written through it is found in the
    // machine-wide classes. In the dump, @ marks the default value.
    EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes"),
              "Tarvon.Test\nTarvon.Test:@=sz:x\n");
}

TEST_F(ScriptRunnerTest, DeepNestingIsASyntaxErrorInBothModes) {
    const WString deepest = u"HKCU " + NestedBlocks(Core::kMaxNestedBlocks);
    EXPECT_EQ(Run(deepest, TRUE), S_OK);
    EXPECT_EQ(Run(deepest, FALSE), S_OK);
    // Registering and then unregistering the same script at the greatest accepted depth has to
    // leave nothing.
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), "");

    const WString tooDeep = u"HKCU " + NestedBlocks(100000);
    EXPECT_EQ(Run(tooDeep, TRUE), DISP_E_EXCEPTION);
    // The roll-back stops at the same block, so the keys above it stay.
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), NestedKeys(Core::kMaxNestedBlocks + 1));
    EXPECT_EQ(Run(tooDeep, FALSE), DISP_E_EXCEPTION);
}

TEST(RegObject, IsNotReferenceCounted) {
    CRegObject registrar;
    IRegistrarBase& base = registrar;
    // The pointer is set beforehand so that a change would show: the refused QueryInterface leaves
    // it alone and does not null it.
    void* object = &registrar;
    const IID anyInterface{};
    EXPECT_EQ(base.QueryInterface(anyInterface, &object), E_NOTIMPL);
    EXPECT_EQ(object, &registrar);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(base.AddRef(), 1u);
        // Release returns 0 each time yet destroys nothing; the registrar is a local object and
        // still accepts a replacement after the loop.
        EXPECT_EQ(base.Release(), 0u);
    }
    EXPECT_EQ(base.PutReplacement(u"A", u"1"), S_OK);
    EXPECT_EQ(registrar.Replacements().Count(), 1);
}

TEST(RegObject, PutAndResetReplacements) {
    CRegObject registrar;
    EXPECT_EQ(registrar.PutReplacement(nullptr, u"1"), E_INVALIDARG);
    EXPECT_EQ(registrar.PutReplacement(u"A", nullptr), E_INVALIDARG);
    EXPECT_EQ(registrar.Replacements().Count(), 0);
    EXPECT_EQ(registrar.PutReplacement(u"A", u"1"), S_OK);
    EXPECT_EQ(registrar.PutReplacement(u"A", u"2"), S_OK);
    // A name put twice is stored twice; the second call does not replace the first entry.
    EXPECT_EQ(registrar.Replacements().Count(), 2);
    {
        host::ScopedAllocationFailure fail(1);
        EXPECT_EQ(registrar.PutReplacement(u"B", u"3"), E_OUTOFMEMORY);
    }
    // The put that ran out of memory added no entry and lost none.
    EXPECT_EQ(registrar.Replacements().Count(), 2);
    EXPECT_EQ(registrar.ResetReplacements(), S_OK);
    EXPECT_EQ(registrar.Replacements().Count(), 0);
    CRegScriptParser parser(nullptr, &registrar);
    // The reset has made A unknown again, and an unknown name in the text fails the script.
    EXPECT_EQ(parser.RunScript(u"HKCU { %A% }", TRUE), DISP_E_EXCEPTION);
}

TEST(RootKeyTable, HoldsTheFourteenNamesInOrder) {
    const std::pair<WString, HKEY> expected[] = {
        {u"HKCR", HKEY_CLASSES_ROOT},
        {u"HKCU", HKEY_CURRENT_USER},
        {u"HKLM", HKEY_LOCAL_MACHINE},
        {u"HKU", HKEY_USERS},
        {u"HKPD", HKEY_PERFORMANCE_DATA},
        {u"HKDD", HKEY_DYN_DATA},
        {u"HKCC", HKEY_CURRENT_CONFIG},
        {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {u"HKEY_USERS", HKEY_USERS},
        {u"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
        {u"HKEY_DYN_DATA", HKEY_DYN_DATA},
        {u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    };
    // Asserted before the loop, because the loop indexes both arrays by the same count and would
    // overrun a shorter one.
    ASSERT_EQ(Core::kRootKeyCount, std::size(expected));
    for (std::size_t i = 0; i < Core::kRootKeyCount; ++i) {
        EXPECT_EQ(WString(Core::RootKeyTable[i].name), expected[i].first);
        EXPECT_EQ(Core::RootKeyTable[i].key, expected[i].second);
    }
    // Predefined handles are 32-bit values sign-extended to pointer width, so 0x80000000 becomes
    // 0xFFFFFFFF80000000 on a 64-bit platform.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT), 0xFFFFFFFF80000000ull);
    EXPECT_EQ(Core::LookupRootKey(u"hkey_local_machine"), HKEY_LOCAL_MACHINE);
    EXPECT_EQ(Core::LookupRootKey(u"HKXX"), nullptr);
}

}  // namespace
