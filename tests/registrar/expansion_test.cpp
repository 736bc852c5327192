#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "registrar/expansion.h"
#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "registrar/replacement_map.h"
#include "tests/support/registry_fixture.h"

namespace {

using Core::CRegObject;
using Core::CRegScriptParser;
using Core::CReplacementMap;
using WString = std::basic_string<WCHAR>;
using Pairs = std::vector<std::pair<WString, WString>>;

class ExpansionTest : public ::testing::Test {
protected:
    void SetUp() override { host::ResetAllocations(); }
    void TearDown() override { host::ResetAllocations(); }
};

struct TaskMemFree {
    void operator()(WCHAR* block) const noexcept { CoTaskMemFree(block); }
};

// Expands text with a registrar holding pairs; the text, or the failure.
struct Expansion {
    HRESULT result;
    WString text;
};

Expansion ExpandWith(const Pairs& pairs, const WString& text) {
    CRegObject registrar;
    for (const auto& [name, value] : pairs) {
        EXPECT_EQ(registrar.PutReplacement(name.c_str(), value.c_str()), S_OK);
    }
    CRegScriptParser parser(nullptr, &registrar);
    LPWSTR out = reinterpret_cast<LPWSTR>(1);
    const HRESULT result = Core::Expand(parser, text.c_str(), &out);
    std::unique_ptr<WCHAR, TaskMemFree> owned(out);
    if (FAILED(result)) {
        EXPECT_EQ(out, nullptr);
        return {result, {}};
    }
    EXPECT_EQ(parser.Cursor(), text.c_str() + text.size());
    return {result, WString(out)};
}

struct ExpandCase {
    const char* name;
    Pairs pairs;
    WString text;
    HRESULT result;
    WString expanded;
};

class ExpandTest : public ExpansionTest, public ::testing::WithParamInterface<ExpandCase> {};

TEST_P(ExpandTest, ReplacesReferences) {
    const ExpandCase& c = GetParam();
    const Expansion expansion = ExpandWith(c.pairs, c.text);
    EXPECT_EQ(expansion.result, c.result);
    EXPECT_EQ(expansion.text, c.expanded);
}

const WString k31(31, u'N');
const WString k32(32, u'N');

INSTANTIATE_TEST_SUITE_P(
    Texts, ExpandTest,
    ::testing::Values(
        ExpandCase{"EmptyValue", {{u"APPID", u""}}, u"x%APPID%y", S_OK, u"xy"},
        ExpandCase{"NamesIgnoreCase", {{u"APPID", u""}}, u"x%appid%y", S_OK, u"xy"},
        ExpandCase{"DoubledPercent", {}, u"100%%", S_OK, u"100%"},
        ExpandCase{"TwoDoubledPercents", {}, u"%%%%", S_OK, u"%%"},
        ExpandCase{"EarliestPairWins", {{u"A", u"1"}, {u"a", u"2"}}, u"%A%%a%", S_OK, u"11"},
        ExpandCase{"InsideQuotesToo",
                   {{u"M", u"C:\\it''s"}},
                   u"s '%M%' %M%",
                   S_OK,
                   u"s 'C:\\it''s' C:\\it''s"},
        ExpandCase{"ValuesAreNotScanned", {{u"X", u"%Y%"}}, u"%X%", S_OK, u"%Y%"},
        ExpandCase{"NamesMayHoldAnyUnit", {{u"a b'c", u"v"}}, u"[%a b'c%]", S_OK, u"[v]"},
        ExpandCase{"MultiUnitCharactersAreCopied",
                   {{u"e\u0301", u"\U0001F600"}},
                   u"e\u0301%e\u0301%",
                   S_OK,
                   u"e\u0301\U0001F600"},
        ExpandCase{"EmptyText", {}, u"", S_OK, u""},
        ExpandCase{"NameOf31Units", {{k31, u"v"}}, u"%" + k31 + u"%", S_OK, u"v"},
        ExpandCase{"NameOf32Units", {{k32, u"v"}}, u"%" + k32 + u"%", E_FAIL, u""},
        ExpandCase{"TrailingPercent", {{u"abc", u"v"}}, u"abc%", DISP_E_EXCEPTION, u""},
        ExpandCase{"UnclosedReference", {{u"abc", u"v"}}, u"%abc", DISP_E_EXCEPTION, u""},
        ExpandCase{"UnknownName", {}, u"%X%", DISP_E_EXCEPTION, u""}),
    [](const ::testing::TestParamInfo<ExpandCase>& info) { return std::string(info.param.name); });

TEST_F(ExpansionTest, NullArgumentsAllocateNothing) {
    CRegObject registrar;
    CRegScriptParser parser(nullptr, &registrar);
    LPWSTR out = nullptr;
    EXPECT_EQ(Core::Expand(parser, nullptr, &out), E_POINTER);
    EXPECT_EQ(Core::Expand(parser, u"text", nullptr), E_POINTER);
    EXPECT_EQ(host::AllocationCount(host::Allocation::TaskMemAlloc), 0u);
}

// The output starts with twice the text's length (1000 units under 50) and doubles only when an
// append would leave less than two units free.
TEST_F(ExpansionTest, GrowsOnlyPastTheInitialCapacity) {
    struct Case {
        std::size_t textUnits;  // the text is "%V%" padded with x to this length
        std::size_t valueUnits;
        unsigned reallocations;
    };
    for (const Case& c : {Case{3, 998, 0}, Case{3, 999, 1}, Case{49, 952, 0}, Case{49, 953, 1},
                          Case{60, 61, 0}, Case{60, 62, 1}, Case{60, 240 - 57 + 240, 2}}) {
        const WString text = u"%V%" + WString(c.textUnits - 3, u'x');
        host::ResetAllocations();
        const Expansion expansion = ExpandWith({{u"V", WString(c.valueUnits, u'v')}}, text);
        ASSERT_EQ(expansion.result, S_OK);
        EXPECT_EQ(expansion.text.size(), c.valueUnits + c.textUnits - 3);
        EXPECT_EQ(host::AllocationCount(host::Allocation::TaskMemRealloc), c.reallocations)
            << c.textUnits << " " << c.valueUnits;
    }
}

TEST_F(ExpansionTest, ExhaustedMemoryReleasesTheBlock) {
    // The first task-allocator call of Expand allocates the block, the second grows it.
    for (const unsigned failing : {1u, 2u}) {
        CRegObject registrar;
        ASSERT_EQ(registrar.PutReplacement(u"V", WString(2000, u'v').c_str()), S_OK);
        CRegScriptParser parser(nullptr, &registrar);
        LPWSTR out = nullptr;
        host::ScopedAllocationFailure fail(failing);
        EXPECT_EQ(Core::Expand(parser, u"%V%", &out), E_OUTOFMEMORY);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(ExpandBuffer, AppendChars) {
    Core::CExpandBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(4));
    EXPECT_TRUE(buffer.AppendChars(u"ab", 2));
    EXPECT_EQ(buffer.Capacity(), 4);
    EXPECT_TRUE(buffer.AppendChars(u"c", 1));
    EXPECT_EQ(buffer.Capacity(), 8);
    EXPECT_TRUE(buffer.AppendChars(u"", 0));
    EXPECT_FALSE(buffer.AppendChars(u"x", -1));
    EXPECT_EQ(WString(buffer.Text()), u"abc");
    EXPECT_EQ(buffer.Length(), 3);
}

TEST(ReplacementMap, KeepsPairsInOrderAndFindsTheEarliest) {
    CReplacementMap map;
    EXPECT_TRUE(map.AddEntry(u"A", u"1"));
    EXPECT_TRUE(map.AddEntry(u"", u""));
    EXPECT_TRUE(map.AddEntry(u"a", u"2"));
    EXPECT_FALSE(map.AddEntry(nullptr, u"x"));
    EXPECT_FALSE(map.AddEntry(u"x", nullptr));
    ASSERT_EQ(map.Count(), 3);
    EXPECT_EQ(WString(map.Name(2)), u"a");
    EXPECT_EQ(WString(Core::LookupReplacement(map, u"a")), u"1");
    EXPECT_EQ(WString(Core::LookupReplacement(map, u"")), u"");
    EXPECT_EQ(Core::LookupReplacement(map, u"B"), nullptr);
    EXPECT_EQ(map.ClearEntries(), S_OK);
    EXPECT_EQ(map.Count(), 0);
    EXPECT_EQ(Core::LookupReplacement(map, u"A"), nullptr);
}

TEST_F(ExpansionTest, AFailedAddLeavesTheMapAsItWas) {
    // An add takes, in order: the name copy, the value copy, the names array, the values array.
    for (unsigned failing = 1; failing <= 4; ++failing) {
        CReplacementMap map;
        ASSERT_TRUE(map.AddEntry(u"First", u"1"));
        {
            host::ScopedAllocationFailure fail(failing);
            EXPECT_FALSE(map.AddEntry(u"Second", u"2")) << failing;
        }
        EXPECT_EQ(map.Count(), 1);
        EXPECT_TRUE(map.AddEntry(u"Third", u"3"));
        EXPECT_EQ(WString(Core::LookupReplacement(map, u"third")), u"3");
        EXPECT_EQ(Core::LookupReplacement(map, u"Second"), nullptr);
    }
}

TEST_F(ExpansionTest, AnAddGrowsEachArrayByOneElement) {
    CReplacementMap map;
    ASSERT_TRUE(map.AddEntry(u"First", u"1"));
    EXPECT_EQ(host::AllocationCount(host::Allocation::NothrowNew), 2u);
    EXPECT_EQ(host::AllocationCount(host::Allocation::Recalloc), 2u);
}

}  // namespace
