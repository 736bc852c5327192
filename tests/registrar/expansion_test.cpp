#include <gtest/gtest.h>

#include <cstdint>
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

// A reference or a doubled percent sign after runs of every length up to 40 units, and runs after
// it: the text is copied around it unchanged wherever it stands.
TEST_F(ExpansionTest, FindsPercentSignsAfterRunsOfEveryLength) {
    const Pairs pairs = {{u"V", u"value"}};
    for (int before = 0; before <= 40; ++before) {
        for (const int after : {0, 1, 7, 8, 9}) {
            const WString head(static_cast<std::size_t>(before), u'a');
            const WString tail(static_cast<std::size_t>(after), u'b');
            SCOPED_TRACE(testing::Message() << before << " units before, " << after << " after");
            EXPECT_EQ(ExpandWith(pairs, head + u"%V%" + tail).text, head + u"value" + tail);
            EXPECT_EQ(ExpandWith(pairs, head + u"%%" + tail).text, head + u"%" + tail);
            EXPECT_EQ(ExpandWith(pairs, head + tail).text, head + tail);
        }
    }
}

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

// One growth of an output buffer: its length before the append that grew it, the capacity after,
// and for Expand the cursor's offset in the source text at that append.
struct Growth {
    std::int64_t length;
    std::int64_t capacity;
    std::ptrdiff_t cursor = 0;
    bool operator==(const Growth&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Growth& growth) {
    return out << "{length " << growth.length << ", capacity " << growth.capacity << ", cursor "
               << growth.cursor << "}";
}

// The growth rule applied to one append at a time: an append of n units that leaves fewer than
// two units free doubles the capacity until length + n + 1 is below it.
class GrowthModel {
public:
    explicit GrowthModel(std::int64_t capacity) : m_capacity(capacity) {}

    void Append(std::int64_t n, std::ptrdiff_t cursor = 0) {
        const std::int64_t need = m_length + n + 1;
        if (need >= m_capacity) {
            while (need >= m_capacity) {
                m_capacity *= 2;
            }
            m_growths.push_back({m_length, m_capacity, cursor});
        }
        m_length += n;
    }

    // Appends text one character (CharNextW step) at a time.
    void AppendCharacters(const WString& text) {
        for (LPCWSTR at = text.c_str(); *at != 0; at = CharNextW(at)) {
            Append(CharNextW(at) - at);
        }
    }

    const std::vector<Growth>& Growths() const { return m_growths; }

private:
    std::int64_t m_length = 0;
    std::int64_t m_capacity;
    std::vector<Growth> m_growths;
};

constexpr WCHAR kLead = 0xD800;
constexpr WCHAR kTrail = 0xDC00;

// Appends each run with AppendCharacters; false from the first that fails.
bool AppendRuns(Core::CExpandBuffer& buffer, const std::vector<WString>& runs) {
    for (const WString& run : runs) {
        if (!buffer.AppendCharacters(run.c_str(), run.c_str() + run.size())) {
            return false;
        }
    }
    return true;
}

// The growths of a buffer that appends runs with AppendCharacters, observed by letting each
// reallocation fail in turn: the failing append leaves the length where that growth happens and
// the capacity the one before made.
TEST_F(ExpansionTest, AppendingCharactersGrowsAsOneAppendPerCharacter) {
    struct Case {
        const char* name;
        int capacity;
        std::vector<WString> runs;
    };
    const WString marked = u"e\u0301\u0301";
    const Case cases[] = {
        {"no growth", 1000, {u"", u"abc", u""}},
        {"up to two units free, then one more", 10, {WString(8, u'x'), u"y", u"z"}},
        {"a run past several doublings", 4, {WString(40, u'x')}},
        {"a combining sequence across the growth point", 8, {u"abcde\u0301\u0301\u0301fghij"}},
        {"one character past two doublings", 4, {u"a" + WString(20, u'\u0301') + u"b"}},
        {"a surrogate pair across the growth point", 6, {u"abcd\U0001F600ef"}},
        {"lone surrogates, marks after them", 6, {{kLead, 0x0301, 0x0301, u'a', kTrail, u'b'}}},
        {"many runs", 4, {u"ab", u"cdefg", marked + marked + marked, WString(100, u'y'), u"z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GrowthModel model(c.capacity);
        WString all;
        for (const WString& run : c.runs) {
            model.AppendCharacters(run);
            all += run;
        }
        const std::size_t growths = model.Growths().size();

        std::vector<Growth> observed;
        for (unsigned failing = 1; failing <= growths; ++failing) {
            SCOPED_TRACE(testing::Message() << "reallocation " << failing << " failing");
            Core::CExpandBuffer buffer;
            ASSERT_TRUE(buffer.Allocate(c.capacity));
            host::ScopedAllocationFailure fail(failing);
            EXPECT_FALSE(AppendRuns(buffer, c.runs));
            EXPECT_EQ(WString(buffer.Text()), all.substr(0, buffer.Length()));
            if (observed.empty()) {
                EXPECT_EQ(buffer.Capacity(), c.capacity);
            } else {
                observed.back().capacity = buffer.Capacity();
            }
            observed.push_back({buffer.Length(), 0});
        }

        Core::CExpandBuffer buffer;
        ASSERT_TRUE(buffer.Allocate(c.capacity));
        host::ResetAllocations();
        EXPECT_TRUE(AppendRuns(buffer, c.runs));
        EXPECT_EQ(WString(buffer.Text()), all);
        EXPECT_EQ(host::AllocationCount(host::Allocation::TaskMemRealloc), growths);
        if (observed.empty()) {
            EXPECT_EQ(buffer.Capacity(), c.capacity);
        } else {
            observed.back().capacity = buffer.Capacity();
        }
        EXPECT_EQ(observed, model.Growths());
    }
}

// Expand as its rule reads, one character (CharNextW step) at a time, for a text whose every
// reference is closed and known: the expanded text, and every growth with the cursor at the
// append that makes it (the character appended, the second of two percent signs, the name).
struct ModelExpansion {
    WString text;
    std::vector<Growth> growths;
};

ModelExpansion ModelExpand(const Pairs& pairs, const WString& source) {
    const std::int64_t doubled = 2 * static_cast<std::int64_t>(source.size());
    GrowthModel model(doubled < 100 ? 1000 : doubled);
    WString text;
    const auto append = [&](const WString& units, LPCWSTR cursor) {
        model.Append(static_cast<std::int64_t>(units.size()), cursor - source.c_str());
        text += units;
    };
    for (LPCWSTR at = source.c_str(); *at != 0;) {
        LPCWSTR next = CharNextW(at);
        if (*at != u'%') {
            append(WString(at, next), at);
            at = next;
            continue;
        }
        at = next;
        if (*at == u'%') {
            append(u"%", at);
            at = CharNextW(at);
            continue;
        }
        LPCWSTR closing = at;
        while (*closing != u'%') {
            closing = CharNextW(closing);
        }
        const WString name(at, closing);
        for (const auto& [pairName, value] : pairs) {
            if (lstrcmpiW(pairName.c_str(), name.c_str()) == 0) {
                append(value, at);
                break;
            }
        }
        at = CharNextW(closing);
    }
    return {text, model.Growths()};
}

// Expand's growths, observed by letting each reallocation fail in turn, against the model: the
// cursor stands where the model's append grows the buffer, and without a failure the text and
// the number of reallocations are the model's.
TEST_F(ExpansionTest, ExpandGrowsAsOneAppendPerCharacter) {
    struct Case {
        const char* name;
        WString value;  // Of the name V.
        WString text;
    };
    WString marked;
    for (int i = 0; i < 20; ++i) {
        marked += u"e\u0301\u0301";
    }
    WString surrogatePairs;
    for (int i = 0; i < 30; ++i) {
        surrogatePairs += u"\U0001F600";
    }
    const Case cases[] = {
        {"no growth", u"value", u"[%V%] and 100%%"},
        {"a run across the growth point", WString(70, u'v'), u"%V%" + WString(57, u'x')},
        {"a combining sequence across it", WString(101, u'v'), u"%V%ab" + marked},
        {"a surrogate pair across it", WString(65, u'v'), u"%V%" + surrogatePairs},
        {"a value past two doublings", WString(2500, u'v'), u"x%V%y"},
        {"values and a doubled percent sign", WString(998, u'v'), u"%V%%%%V%-%v%"},
        {"marks after the closing sign", WString(100, u'v'), u"%V%\u0301" + WString(60, u'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pairs pairs{{u"V", c.value}};
        const ModelExpansion model = ModelExpand(pairs, c.text);

        CRegObject registrar;
        ASSERT_EQ(registrar.PutReplacement(u"V", c.value.c_str()), S_OK);
        // The first allocation is the initial block; the growths follow.
        for (unsigned failing = 2; failing <= model.growths.size() + 1; ++failing) {
            CRegScriptParser parser(nullptr, &registrar);
            LPWSTR out = reinterpret_cast<LPWSTR>(1);
            host::ScopedAllocationFailure fail(failing);
            EXPECT_EQ(Core::Expand(parser, c.text.c_str(), &out), E_OUTOFMEMORY);
            EXPECT_EQ(out, nullptr);
            const std::size_t growth = failing - 2;
            EXPECT_EQ(parser.Cursor() - c.text.c_str(), model.growths[growth].cursor)
                << "growth " << growth;
        }

        host::ResetAllocations();
        const Expansion expansion = ExpandWith(pairs, c.text);
        ASSERT_EQ(expansion.result, S_OK);
        EXPECT_EQ(expansion.text, model.text);
        EXPECT_EQ(host::AllocationCount(host::Allocation::TaskMemRealloc), model.growths.size());
    }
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
