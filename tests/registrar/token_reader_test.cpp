/*
 * Feeds text from memory to the script parser and checks how it is cut into tokens, where the
 * cursor stands afterwards and when a read is refused. No registrar is needed at this level, so
 * the parsers get a null one. The cursor points into the caller's text, which therefore has to
 * outlive the parser and lets the tests state positions as offsets from its start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registrar/reg_script_parser.h"

namespace {

using Core::CRegScriptParser;
using Core::TokenBuffer;
using WString = std::basic_string<WCHAR>;

// Every token ReadToken delivers from text; whether only white space was left when it failed;
// and where the cursor stood then.
struct Reading {
    std::vector<WString> tokens;
    bool onlySpaceLeft = false;
    std::ptrdiff_t failedAt = -1;
};

Reading ReadAll(const WString& text) {
    CRegScriptParser parser(text.c_str(), nullptr);
    Reading reading;
    TokenBuffer token;
    for (;;) {
        // ReadToken fails both at a plain end of text and inside an unclosed quote. A second
        // parser looks ahead from the same position to tell the two apart, without moving the one
        // under test.
        CRegScriptParser probe(parser.Cursor(), nullptr);
        probe.SkipSpace();
        const bool onlySpaceLeft = *probe.Cursor() == 0;
        if (FAILED(parser.ReadToken(token))) {
            reading.onlySpaceLeft = onlySpaceLeft;
            break;
        }
        reading.tokens.emplace_back(token);
    }
    reading.failedAt = parser.Cursor() - text.c_str();
    return reading;
}

struct TokenCase {
    const char* name;
    WString text;
    std::vector<WString> tokens;
    // False for texts that end inside a quote, where something other than white space was left at
    // the failing read.
    bool endsCleanly = true;
};

class ReadTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ReadTokenTest, DeliversTheTokensThenFailsAtTheEnd) {
    const TokenCase& c = GetParam();
    const Reading reading = ReadAll(c.text);
    EXPECT_EQ(reading.tokens, c.tokens);
    EXPECT_EQ(reading.onlySpaceLeft, c.endsCleanly);
    // Even an unclosed quote is consumed to the end before the read fails: for 'abc the cursor
    // stands at offset 4.
    EXPECT_EQ(reading.failedAt, static_cast<std::ptrdiff_t>(c.text.size()));
}

// In a quoted token two apostrophes stand for one, so '''' is its two delimiters around a pair and
// yields a single apostrophe. A closing apostrophe ends the token without any space, which splits
// 'a'b in two, while a bare token ends at white space alone: HKLM{ stays whole, so a script needs
// a space before the brace.
INSTANTIATE_TEST_SUITE_P(
    Tokens, ReadTokenTest,
    ::testing::Values(
        TokenCase{"BareTokensSplitAtWhiteSpace", u"abc\tdef", {u"abc", u"def"}},
        TokenCase{"AllFourSpaces", u" \t\r\nx \t\r\n", {u"x"}}, TokenCase{"EmptyText", u"", {}},
        TokenCase{"OnlyWhiteSpace", u" \t\r\n", {}},
        TokenCase{"DoubledApostropheIsOne", u"'it''s'", {u"it's"}},
        TokenCase{"TwoApostrophesAreTheEmptyToken", u"''", {u""}},
        TokenCase{"FourApostrophesAreOneApostrophe", u"''''", {u"'"}},
        TokenCase{"QuotedTokenEndsAtItsApostrophe", u"'a'b", {u"a", u"b"}},
        TokenCase{"QuotedTokenKeepsSpaces", u"x = s 'a b'", {u"x", u"=", u"s", u"a b"}},
        TokenCase{"ApostropheInsideBareToken", u"a'b", {u"a'b"}},
        TokenCase{"BraceAgainstNameIsOneToken", u"HKLM{", {u"HKLM{"}},
        TokenCase{"BraceAfterQuotedToken", u"'a'}", {u"a", u"}"}},
        TokenCase{"VerticalTabAndFormFeedAreNoSpace", u"a\vb\fc", {u"a\vb\fc"}},
        TokenCase{"NoBreakSpaceIsNoSpace", u"a\u00A0b", {u"a\u00A0b"}},
        TokenCase{
            "CombiningMarkStaysWithItsLetter", u"e\u0301x 'e\u0301'", {u"e\u0301x", u"e\u0301"}},
        TokenCase{"SurrogatePair", u"'\U0001F600' \U0001F600", {u"\U0001F600", u"\U0001F600"}},
        TokenCase{"UnterminatedQuote", u"'abc", {}, false},
        TokenCase{"UnterminatedAfterDoubledApostrophe", u"'a''", {}, false},
        TokenCase{"UnterminatedAfterAToken", u"x '", {u"x"}, false}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST(ReadToken, LeavesTheCursorOnTheDelimiter) {
    const WString text = u"abc\tdef";
    CRegScriptParser parser(text.c_str(), nullptr);
    TokenBuffer token;
    ASSERT_EQ(parser.ReadToken(token), S_OK);
    // The cursor rests on the tab at offset 3, not behind it; the next read skips the white space
    // itself.
    EXPECT_EQ(parser.Cursor(), text.c_str() + 3);
    ASSERT_EQ(parser.ReadToken(token), S_OK);
    EXPECT_EQ(parser.Cursor(), text.c_str() + 7);
    EXPECT_EQ(parser.ReadToken(token), DISP_E_EXCEPTION);
}

// The bound: a token may fill all but two units of the 4096-unit buffer.
struct BoundCase {
    const char* name;
    WString text;
    bool accepted;
};

class TokenBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(TokenBoundTest, AcceptsUpTo4094Units) {
    const BoundCase& c = GetParam();
    CRegScriptParser parser(c.text.c_str(), nullptr);
    TokenBuffer token;
    EXPECT_EQ(parser.ReadToken(token), c.accepted ? S_OK : DISP_E_EXCEPTION);
    if (c.accepted) {
        EXPECT_EQ(std::char_traits<WCHAR>::length(token), 4094u);
    }
}

// Adds the delimiters only; apostrophes within content have to be doubled by the caller.
WString Quoted(const WString& content) {
    return u"'" + content + u"'";
}

// What counts is the units that reach the buffer, not the length of the text. 4093 letters and a
// doubled apostrophe make 4094 and fit; one letter more makes 4095. Likewise 4092 + 2 units fit,
// while 4093 + 2 do not.
INSTANTIATE_TEST_SUITE_P(
    Bound, TokenBoundTest,
    ::testing::Values(
        BoundCase{"Bare4094", WString(4094, u'a'), true},
        BoundCase{"Bare4095", WString(4095, u'a'), false},
        BoundCase{"Quoted4094", Quoted(WString(4094, u'a')), true},
        BoundCase{"Quoted4095", Quoted(WString(4095, u'a')), false},
        // A doubled apostrophe reaches the buffer once, the delimiters not at all.
        BoundCase{"QuotedDoubledApostrophesCountOnce", Quoted(WString(4093, u'a') + u"''"), true},
        BoundCase{"QuotedDoubledApostropheOverTheBound", Quoted(WString(4094, u'a') + u"''"),
                  false},
        // A character of two units is copied whole or refused whole.
        BoundCase{"TwoUnitCharacterFits", WString(4092, u'a') + u"e\u0301", true},
        BoundCase{"TwoUnitCharacterRefusedWhole", WString(4093, u'a') + u"e\u0301", false}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

TEST(ReadToken, LeavesTheCursorPastTheCharacterThatDidNotFit) {
    const WString text = WString(4095, u'a') + u"bc";
    CRegScriptParser parser(text.c_str(), nullptr);
    TokenBuffer token;
    EXPECT_EQ(parser.ReadToken(token), DISP_E_EXCEPTION);
    // The 4095th letter has been passed although it was not stored, so the cursor stands on b, and
    // reading on from there would not recover the refused token.
    EXPECT_EQ(parser.Cursor(), text.c_str() + 4095);
}

TEST(SkipSpace, StopsAtTheFirstOtherUnit) {
    const WString text = u" \t\r\n\vx";
    CRegScriptParser parser(text.c_str(), nullptr);
    parser.SkipSpace();
    EXPECT_EQ(parser.Cursor(), text.c_str() + 4);
    parser.SkipSpace();
    // The vertical tab is no script space, so a second call does not move the cursor.
    EXPECT_EQ(parser.Cursor(), text.c_str() + 4);
}

TEST(IsScriptSpace, SelectsExactlyTabLineFeedCarriageReturnAndSpace) {
    // The range takes in the no-break space U+00A0 and the typographic spaces from U+2000 on, none
    // of which may separate tokens.
    for (unsigned unit = 0; unit < 0x3000; ++unit) {
        const bool expected = unit == 9 || unit == 10 || unit == 13 || unit == 32;
        EXPECT_EQ(Core::IsScriptSpace(static_cast<WCHAR>(unit)), expected) << unit;
    }
}

TEST(AtQuoteEnd, IsTrueOnlyOnASingleApostrophe) {
    struct Case {
        WString text;
        bool atEnd;
    };
    // The answer depends on the unit at the cursor and the one after it: a second apostrophe makes
    // the pair an escaped one, and an apostrophe further on, as in a', does not matter. The end of
    // the text is no quote end.
    for (const Case& c : {Case{u"'", true}, Case{u"' ", true}, Case{u"''", false},
                          Case{u"a'", false}, Case{u"", false}}) {
        CRegScriptParser parser(c.text.c_str(), nullptr);
        EXPECT_EQ(parser.AtQuoteEnd(), c.atEnd);
    }
}

// The search goes from character to character, and a letter with its combining mark is one
// character led by the letter. Null text gives null, the same as no match.
TEST(FindChar, ComparesTheFirstUnitOfEachCharacter) {
    const WString percent = u"ab%c";
    EXPECT_EQ(Core::FindChar(percent.c_str(), u'%'), percent.c_str() + 2);
    EXPECT_EQ(Core::FindChar(u"abc", u'%'), nullptr);
    EXPECT_EQ(Core::FindChar(nullptr, u'%'), nullptr);
    // A combining mark is no character of its own and is never found.
    EXPECT_EQ(Core::FindChar(u"e\u0301%", u'\u0301'), nullptr);
}

}  // namespace
