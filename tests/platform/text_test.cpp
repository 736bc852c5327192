// Tests of the host text functions: CharNextW, lstrcmpiW, lstrlenW and MultiByteToWideChar.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/windows_api.h"

namespace {

constexpr char16_t kLead = 0xD800;
constexpr char16_t kTrail = 0xDC00;

TEST(CharNextWTest, StepsOverCharactersAndStopsOnTheNul) {
    struct Case {
        const char* name;
        std::u16string text;
        // The steps add up to the number of units before the first NUL. For e, U+0301, x they are
        // 2 and 1: the mark goes with its base, and x stands alone.
        std::vector<std::ptrdiff_t> steps;  // Units of each step up to the first NUL.
    };
    // Marks join a base or a run of marks, but not a lone surrogate: kLead followed by U+0301
    // takes two steps of 1. A NUL also ends a character, so in the row with an embedded NUL the
    // step from e is 1, although a mark stands right behind that NUL.
    const Case cases[] = {
        {"empty", u"", {}},
        {"ASCII", u"ab", {1, 1}},
        {"surrogate pair", u"\U0001F600x", {2, 1}},
        {"nonspacing mark (Mn)", u"e\u0301x", {2, 1}},
        {"two marks", u"e\u0301\u0323x", {3, 1}},
        {"spacing mark (Mc)", u"\u0915\u093Ex", {2, 1}},
        {"enclosing mark (Me)", u"a\u20DDx", {2, 1}},
        {"mark outside the BMP", u"a\U0001D167x", {3, 1}},
        {"surrogate pair with a mark", u"\U0001F600\u0301x", {3, 1}},
        {"marks without a base", u"\u0301\u0301a", {2, 1}},
        {"mark before the NUL", u"e\u0301", {2}},
        {"mark after an embedded NUL", std::u16string{u'e', 0, 0x0301}, {1}},
        {"lone lead surrogate", std::u16string{kLead, u'a'}, {1, 1}},
        {"lone trail surrogate", std::u16string{kTrail, u'a'}, {1, 1}},
        {"lead surrogate before the NUL", std::u16string{kLead}, {1}},
        {"reversed pair", std::u16string{kTrail, kLead}, {1, 1}},
        {"lone surrogate before a mark", std::u16string{kLead, 0x0301}, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char16_t* position = c.text.c_str();
        for (const std::ptrdiff_t step : c.steps) {
            const char16_t* next = CharNextW(position);
            // A wrong step ends the test here, because every later step is measured from the
            // position this one reaches.
            ASSERT_EQ(next - position, step);
            position = next;
        }
        EXPECT_EQ(*position, u'\0');
        // The length is counted up to the first NUL and not taken from size(). For the text with
        // an embedded NUL that is 1, where size() is 3.
        EXPECT_EQ(position, c.text.c_str() + std::char_traits<char16_t>::length(c.text.c_str()));
        // At the NUL the function returns its argument, so a loop that steps once too often stays
        // inside the string.
        EXPECT_EQ(CharNextW(position), position);
    }
    EXPECT_EQ(CharNextW(nullptr), nullptr);
}

TEST(LstrcmpiWTest, ComparesUnderFullCaseFolding) {
    struct Case {
        const char16_t* first;
        const char16_t* second;
        // The exact return value, not just its sign: -1, 0 or 1.
        int order;
    };
    // Raw units would put "apple" after "BANANA", since a is 0x61 and B is 0x42. Folded, B becomes
    // 0x62 and the order is -1. U+0130 folds to two units that begin with i, so it sorts after the
    // plain "i" that is its prefix. Null equals null and sorts before the empty string.
    const Case cases[] = {
        {u"HKEY_LOCAL_MACHINE", u"hkey_local_machine", 0},
        {u"ForceRemove", u"FORCEREMOVE", 0},
        {u"\u00C4rger", u"\u00E4RGER", 0},
        {u"\u041A\u043B\u044E\u0447", u"\u041A\u041B\u042E\u0427", 0},
        {u"Stra\u00DFe", u"STRASSE", 0},  // ß folds to "ss".
        {u"\u1E9E", u"ss", 0},            // Capital sharp s too.
        {u"\u03C3", u"\u03C2", 0},        // Medial and final small sigma...
        {u"\u03A3", u"\u03C2", 0},        // ...and capital sigma are one letter.
        {u"\u212A", u"k", 0},             // Kelvin sign.
        {u"\uFB01le", u"FILE", 0},        // The fi ligature folds to two letters.
        {u"", u"", 0},
        {u"abc", u"ABD", -1},
        {u"apple", u"BANANA", -1},  // Ordered after folding, not by raw units.
        {u"ab", u"ABC", -1},
        {u"", u"a", -1},
        {u"a", u"\u00E1", -1},
        {u"e\u0301", u"\u00E9", -1},  // Folding does not normalise.
        {u"\u0130", u"i", 1},         // Default, not Turkic, folding: İ is "i\u0307".
        {nullptr, nullptr, 0},
        {nullptr, u"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(lstrcmpiW(c.first, c.second), c.order);
        // Swapping the arguments must negate the result, which a sort relies on. It also covers
        // null as the second argument with a string as the first.
        EXPECT_EQ(lstrcmpiW(c.second, c.first), -c.order);
    }
}

TEST(LstrlenWTest, CountsUnitsBeforeTheNul) {
    struct Case {
        const char16_t* text;
        int length;
    };
    // The length is in UTF-16 units, so one character outside the BMP counts as 2. Null counts as
    // 0, and an embedded NUL ends the count at 2 for "ab\0cd".
    const Case cases[] = {
        {nullptr, 0}, {u"", 0}, {u"abc", 3}, {u"\U0001F600", 2}, {u"ab\0cd", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lstrlenW(c.text), c.length);
    }
}

// The units 0x80 to 0x9F of code page 1252 convert to, from its published definition; every other
// byte converts to the unit of the same value.
constexpr std::array<char16_t, 32> kWindows1252From0x80 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

TEST(MultiByteToWideCharTest, ConvertsEveryByteOfCodePage1252) {
    // Holds every byte value once, 0 included. The calls pass the size 256 explicitly, so byte 0
    // is converted like the others and does not end the input.
    std::array<char, 256> bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i);
    }
    // Both symbolic code pages must convert exactly as 1252 does, whatever the host's own settings
    // are.
    for (const UINT codePage : {CP_ACP, CP_THREAD_ACP, 1252u}) {
        // The strict flag must succeed too: bytes such as 0x81 have a unit in the table, so no
        // byte of this code page counts as invalid.
        for (const DWORD flags : {DWORD{0}, MB_PRECOMPOSED, MB_ERR_INVALID_CHARS}) {
            SCOPED_TRACE(testing::Message() << "code page " << codePage << ", flags " << flags);
            std::array<char16_t, 256> units{};
            ASSERT_EQ(MultiByteToWideChar(codePage, flags, bytes.data(), 256, units.data(), 256),
                      256);
            for (std::size_t i = 0; i < units.size(); ++i) {
                // The table index is the byte less 0x80: byte 0x80 takes entry 0, U+20AC, and byte
                // 0x9F takes entry 31, U+0178. Byte 0xA0 is past the table and stays U+00A0.
                const char16_t expected =
                    i >= 0x80 && i < 0xA0 ? kWindows1252From0x80[i - 0x80] : char16_t(i);
                EXPECT_EQ(units[i], expected) << "byte 0x" << std::hex << i;
            }
        }
    }
}

TEST(MultiByteToWideCharTest, ConvertsQueriesAndRefusesTooSmallAnOutput) {
    struct Case {
        const char* name;
        UINT codePage;
        DWORD flags;
        bool nulTerminated;  // Passed as -1 bytes; else as the size of input.
        std::string input;
        std::u16string expected;
    };
    constexpr bool kSized = false;
    constexpr bool kTerminated = true;
    // Strings with an embedded NUL are given a length, since construction from a bare pointer
    // would stop at the NUL. Literals are split after escapes such as \x80 because a following a
    // or b would be read as another hex digit. In the malformed UTF-8 rows, a truncated but so far
    // valid sequence becomes one U+FFFD, as E2 82 does, while bytes that cannot start or continue
    // a valid sequence become one each: ED A0 80 gives three.
    const Case cases[] = {
        {"1252 ASCII", CP_THREAD_ACP, 0, kSized, "HKLM {", u"HKLM {"},
        {"1252 embedded NUL", CP_THREAD_ACP, 0, kSized, std::string("a\0b", 3),
         std::u16string(u"a\0b", 3)},
        {"1252 NUL-terminated", CP_THREAD_ACP, 0, kTerminated, "ab", std::u16string(u"ab\0", 3)},
        {"1252 up to the first NUL", CP_ACP, 0, kTerminated, std::string("ab\0cd", 5),
         std::u16string(u"ab\0", 3)},
        {"1252 single NUL", CP_ACP, 0, kSized, std::string(1, '\0'), std::u16string(1, u'\0')},
        {"UTF-8 two, three and four bytes", CP_UTF8, 0, kSized,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00E9\u20AC\U0001F600"},
        {"UTF-8 byte-order mark kept", CP_UTF8, 0, kSized,
         "\xEF\xBB\xBF"
         "a",
         u"\uFEFFa"},
        {"UTF-8 NUL-terminated", CP_UTF8, 0, kTerminated, "\xC3\xA9",
         std::u16string(u"\u00E9\0", 2)},
        {"UTF-8 strict, valid", CP_UTF8, MB_ERR_INVALID_CHARS, kSized, "\xC3\xA9", u"\u00E9"},
        {"UTF-8 lone continuation", CP_UTF8, 0, kSized,
         "a\x80"
         "b",
         u"a\uFFFDb"},
        {"UTF-8 truncated sequence", CP_UTF8, 0, kSized,
         "\xE2\x82"
         "a",
         u"\uFFFDa"},
        {"UTF-8 truncated at the end", CP_UTF8, 0, kSized, "a\xF0\x9F\x98", u"a\uFFFD"},
        {"UTF-8 overlong", CP_UTF8, 0, kSized, "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"UTF-8 encoded surrogate", CP_UTF8, 0, kSized, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"UTF-8 above U+10FFFF", CP_UTF8, 0, kSized, "\xF4\x90\x80\x80",
         u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    // A unit that no expected text contains, so any write over it shows.
    constexpr char16_t kUntouched = 0x7777;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int inputBytes = c.nulTerminated ? -1 : static_cast<int>(c.input.size());
        // For input passed as -1 the count includes the terminator: "ab" needs 3 units. With an
        // explicit size no NUL is added.
        const int needed = static_cast<int>(c.expected.size());

        // One unit more than needed. The last one is a guard that shows a write past the stated
        // capacity.
        std::u16string output(needed + 1, kUntouched);
        EXPECT_EQ(
            MultiByteToWideChar(c.codePage, c.flags, c.input.data(), inputBytes, output.data(), 0),
            needed);
        EXPECT_EQ(output, std::u16string(needed + 1, kUntouched)) << "a size query writes nothing";

        // A capacity of exactly the queried size must be enough. The check stops the test on a
        // mismatch, since the comparisons below rely on a full output.
        ASSERT_EQ(MultiByteToWideChar(c.codePage, c.flags, c.input.data(), inputBytes,
                                      output.data(), needed),
                  needed);
        EXPECT_EQ(output.substr(0, needed), c.expected);
        EXPECT_EQ(output[needed], kUntouched);

        if (needed > 1) {  // A capacity of 0 would be a size query.
            // Cleared first, so that the error read below must come from this call. What a too
            // small output holds afterwards is left open.
            SetLastError(0);
            EXPECT_EQ(MultiByteToWideChar(c.codePage, c.flags, c.input.data(), inputBytes,
                                          output.data(), needed - 1),
                      0);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
        }
    }
}

TEST(MultiByteToWideCharTest, FailsWithTheLastErrorSet) {
    struct Case {
        const char* name;
        UINT codePage;
        DWORD flags;
        const char* input;
        int inputBytes;
        // A null output is valid only with a capacity of 0, which makes the call a size query.
        // With a capacity of 8 it is an error in itself.
        bool nullOutput;
        int outputUnits;
        LONG error;
    };
    // Each row breaks one rule, and 8 units are ample for these inputs, so lack of room is not the
    // cause. Zero input bytes is an error and not an empty success. The last row shows that a size
    // query validates as well: the terminator after E2 82 does not complete the sequence.
    const Case cases[] = {
        {"no input bytes", CP_THREAD_ACP, 0, "a", 0, false, 8, ERROR_INVALID_PARAMETER},
        {"no input bytes, size query", CP_THREAD_ACP, 0, "a", 0, true, 0, ERROR_INVALID_PARAMETER},
        {"null input", CP_THREAD_ACP, 0, nullptr, 1, false, 8, ERROR_INVALID_PARAMETER},
        {"null NUL-terminated input", CP_UTF8, 0, nullptr, -1, false, 8, ERROR_INVALID_PARAMETER},
        {"size below -1", CP_THREAD_ACP, 0, "a", -2, false, 8, ERROR_INVALID_PARAMETER},
        {"unknown code page", 437, 0, "a", 1, false, 8, ERROR_INVALID_PARAMETER},
        {"unsupported UTF-7", 65000, 0, "a", 1, false, 8, ERROR_INVALID_PARAMETER},
        {"unknown flag", CP_THREAD_ACP, 0x4, "a", 1, false, 8, ERROR_INVALID_PARAMETER},
        {"negative capacity", CP_THREAD_ACP, 0, "a", 1, false, -1, ERROR_INVALID_PARAMETER},
        {"null output", CP_THREAD_ACP, 0, "a", 1, true, 8, ERROR_INVALID_PARAMETER},
        {"strict UTF-8, lone continuation", CP_UTF8, MB_ERR_INVALID_CHARS, "a\x80", 2, false, 8,
         ERROR_NO_UNICODE_TRANSLATION},
        {"strict UTF-8, truncated, size query", CP_UTF8, MB_ERR_INVALID_CHARS, "\xE2\x82", -1, true,
         0, ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<char16_t, 8> output{};
        // Clears the error left by the row before, as neighbouring rows often expect the same one.
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(c.codePage, c.flags, c.input, c.inputBytes,
                                      c.nullOutput ? nullptr : output.data(), c.outputUnits),
                  0);
        EXPECT_EQ(GetLastError(), DWORD(c.error));
    }
}

}  // namespace
