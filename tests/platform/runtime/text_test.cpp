// Tests of the host text functions: CharNextW, lstrcmpiW, lstrlenW and MultiByteToWideChar.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/windows_api.h"

namespace {

// The ICU functions the fast paths are compared with: the library whose functions the platform's
// slow paths call.
class Icu {
public:
    static const Icu& Get() {
        static const Icu icu;
        return icu;
    }

    bool Complete() const {
        return charType && strCaseCompare && open && close && setToUCallBack && stopCallback &&
               toUChars;
    }

    decltype(&u_charType) charType = &u_charType;
    decltype(&u_strCaseCompare) strCaseCompare = &u_strCaseCompare;
    decltype(&ucnv_open) open = &ucnv_open;
    decltype(&ucnv_close) close = &ucnv_close;
    decltype(&ucnv_setToUCallBack) setToUCallBack = &ucnv_setToUCallBack;
    UConverterToUCallback stopCallback = &UCNV_TO_U_CALLBACK_STOP;
    decltype(&ucnv_toUChars) toUChars = &ucnv_toUChars;

private:
    Icu() = default;
};

constexpr char16_t kLead = 0xD800;
constexpr char16_t kTrail = 0xDC00;

TEST(CharNextWTest, StepsOverCharactersAndStopsOnTheNul) {
    struct Case {
        const char* name;
        std::u16string text;
        std::vector<std::ptrdiff_t> steps;  // Units of each step up to the first NUL.
    };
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
            ASSERT_EQ(next - position, step);
            position = next;
        }
        EXPECT_EQ(*position, u'\0');
        EXPECT_EQ(position, c.text.c_str() + std::char_traits<char16_t>::length(c.text.c_str()));
        EXPECT_EQ(CharNextW(position), position);
    }
    EXPECT_EQ(CharNextW(nullptr), nullptr);
}

// The step CharNextW takes at text by its rule, with ICU asked for the class of every code point:
// a lone surrogate alone; any other code point with the combining marks (Mn, Mc, Me) after it.
std::ptrdiff_t ReferenceStep(const Icu& icu, const char16_t* text) {
    const auto codePointAt = [](const char16_t* at) -> std::pair<UChar32, int> {
        if (U16_IS_LEAD(at[0]) && U16_IS_TRAIL(at[1])) {
            return {U16_GET_SUPPLEMENTARY(at[0], at[1]), 2};
        }
        return {at[0], 1};
    };
    const auto isMark = [&icu](UChar32 value) {
        return (U_MASK(icu.charType(value)) & U_GC_M_MASK) != 0;
    };
    if (*text == 0) {
        return 0;
    }
    const auto [value, units] = codePointAt(text);
    const char16_t* next = text + units;
    if (!U_IS_SURROGATE(value)) {
        for (auto mark = codePointAt(next); isMark(mark.first); mark = codePointAt(next)) {
            next += mark.second;
        }
    }
    return next - text;
}

// Code point value as UTF-16.
std::u16string Units(UChar32 value) {
    if (U_IS_BMP(value)) {
        return std::u16string(1, static_cast<char16_t>(value));
    }
    return {U16_LEAD(value), U16_TRAIL(value)};
}

// Walks text with CharNextW and the reference in step; the number of steps that differ.
int StepsThatDiffer(const Icu& icu, const std::u16string& text) {
    int differ = 0;
    for (const char16_t* position = text.c_str(); *position != 0;) {
        const std::ptrdiff_t step = CharNextW(position) - position;
        if (step != ReferenceStep(icu, position)) {
            ++differ;
        }
        position += step > 0 ? step : 1;
    }
    return differ;
}

// Around the code point under test: what comes before it and after it. The successors cover a
// character after it, the three kinds of mark, a mark and a character beyond the BMP, lone
// surrogates, and the code point itself.
struct StepContext {
    const char* name;
    std::u16string before;
    std::u16string after;
    bool doubled;  // The code point follows itself.
};

const std::vector<StepContext>& StepContexts() {
    static const std::vector<StepContext> contexts = {
        {"alone", u"", u"", false},
        {"before a letter", u"", u"x", false},
        {"before Mn", u"", u"\u0301x", false},
        {"before two marks", u"", u"\u0301\u0323", false},
        {"before Mc", u"", u"\u093E", false},
        {"before Me", u"", u"\u20DD", false},
        {"before a mark beyond the BMP", u"", u"\U0001D167x", false},
        {"before a pair", u"", u"\U0001F600", false},
        {"before a lone lead", u"", std::u16string{kLead, u'x'}, false},
        {"before a trail", u"", std::u16string{kTrail}, false},
        {"after a letter", u"a", u"x", false},
        {"after a lead", std::u16string{kLead}, u"x", false},
        {"after a mark", u"\u0301", u"", false},
        {"twice", u"", u"x", true},
    };
    return contexts;
}

// Every BMP unit as the character stepped over and as the unit after one.
TEST(CharNextWTest, StepsAsIcuClassifiesOverEveryBmpUnit) {
    const Icu& icu = Icu::Get();
    ASSERT_TRUE(icu.Complete());
    for (const StepContext& context : StepContexts()) {
        SCOPED_TRACE(context.name);
        int failures = 0;
        for (UChar32 unit = 1; unit <= 0xFFFF && failures < 10; ++unit) {
            const std::u16string middle(context.doubled ? 2 : 1, static_cast<char16_t>(unit));
            if (StepsThatDiffer(icu, context.before + middle + context.after) != 0) {
                ADD_FAILURE() << "unit U+" << std::hex << unit;
                ++failures;
            }
        }
    }
}

// Beyond the BMP: all of planes 1 and 14, which hold marks, and a sample of the others.
TEST(CharNextWTest, StepsAsIcuClassifiesBeyondTheBmp) {
    const Icu& icu = Icu::Get();
    ASSERT_TRUE(icu.Complete());
    for (const StepContext& context : StepContexts()) {
        SCOPED_TRACE(context.name);
        int failures = 0;
        for (UChar32 value = 0x10000; value <= 0x10FFFF && failures < 10;) {
            const std::u16string middle =
                context.doubled ? Units(value) + Units(value) : Units(value);
            if (StepsThatDiffer(icu, context.before + middle + context.after) != 0) {
                ADD_FAILURE() << "code point U+" << std::hex << value;
                ++failures;
            }
            const int plane = value >> 16;
            value += plane == 1 || plane == 14 ? 1 : 61;
        }
    }
}

TEST(LstrcmpiWTest, ComparesUnderFullCaseFolding) {
    struct Case {
        const char16_t* first;
        const char16_t* second;
        int order;
    };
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
        EXPECT_EQ(lstrcmpiW(c.second, c.first), -c.order);
    }
}

// The order ICU's full default case folding gives two strings, as -1, 0 or 1.
int ReferenceOrder(const Icu& icu, const std::u16string& first, const std::u16string& second) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t order =
        icu.strCaseCompare(first.c_str(), -1, second.c_str(), -1,
                           U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER, &status);
    EXPECT_TRUE(U_SUCCESS(status));
    return (order > 0) - (order < 0);
}

// Where two compared units stand: the text before and after each. An ASCII context, or one of
// equal units, keeps both strings on the fast path up to the units; one of unequal units beyond
// ASCII before them sends both to ICU, one after them sends there only pairs that are equal up
// to it.
struct CompareContext {
    const char* name;
    std::u16string firstBefore;
    std::u16string secondBefore;
    std::u16string firstAfter;
    std::u16string secondAfter;
};

const CompareContext kCompareContexts[] = {
    {"alone", u"", u"", u"", u""},
    {"ASCII before", u"Key", u"kEY", u"", u""},
    {"ASCII around", u"Key", u"KEY", u"Name", u"nAME"},
    {"ASCII after, differing", u"", u"", u"a", u"B"},
    {"beyond ASCII after", u"Ab", u"aB", u"\u00E9", u"\u00C9"},
    {"beyond ASCII after, folding to two", u"", u"", u"\u00DF", u"SS"},
    {"beyond ASCII before", u"\u00C4", u"\u00E4", u"", u""},
    {"equal beyond ASCII before", u"\u00DF\U00010400", u"\u00DF\U00010400", u"", u""},
};

// Counts the pairs drawn from first and second in context that lstrcmpiW orders otherwise than
// ICU, either way round; reports the first few.
int OrdersThatDiffer(const Icu& icu, const CompareContext& context, const std::u16string& first,
                     const std::u16string& second) {
    const std::u16string a = context.firstBefore + first + context.firstAfter;
    const std::u16string b = context.secondBefore + second + context.secondAfter;
    int differ = 0;
    for (const auto& [x, y] : {std::pair(&a, &b), std::pair(&b, &a)}) {
        if (lstrcmpiW(x->c_str(), y->c_str()) != ReferenceOrder(icu, *x, *y)) {
            ++differ;
        }
    }
    return differ;
}

TEST(LstrcmpiWTest, OrdersEveryPairOfAsciiUnitsAsIcu) {
    const Icu& icu = Icu::Get();
    ASSERT_TRUE(icu.Complete());
    for (const CompareContext& context : kCompareContexts) {
        SCOPED_TRACE(context.name);
        int failures = 0;
        for (char16_t a = 0; a < 0x80 && failures < 10; ++a) {
            for (char16_t b = 0; b < 0x80 && failures < 10; ++b) {
                // A NUL unit ends the string there.
                if (OrdersThatDiffer(icu, context, std::u16string(1, a), std::u16string(1, b))) {
                    ADD_FAILURE() << "units 0x" << std::hex << int(a) << " and 0x" << int(b);
                    ++failures;
                }
            }
        }
    }
}

// Every BMP unit against itself, its neighbours, its ASCII case partner, and units that matter to
// folding: ASCII letters and the units just outside them, and units beyond ASCII that fold to
// ASCII letters or from them. (Pairs of ASCII units are all compared above.)
TEST(LstrcmpiWTest, OrdersEveryBmpUnitAsIcu) {
    const Icu& icu = Icu::Get();
    ASSERT_TRUE(icu.Complete());
    const std::u16string fixedPartners = u"aZ@{k\u00C0\u212A\u017F";
    for (const CompareContext& context : kCompareContexts) {
        SCOPED_TRACE(context.name);
        int failures = 0;
        for (UChar32 unit = 1; unit <= 0xFFFF && failures < 10; ++unit) {
            std::u16string partners = fixedPartners;
            for (const UChar32 partner : {unit, unit + 1, unit - 1, unit ^ 0x20}) {
                if (partner > 0 && partner <= 0xFFFF) {
                    partners += static_cast<char16_t>(partner);
                }
            }
            const std::u16string self(1, static_cast<char16_t>(unit));
            for (const char16_t partner : partners) {
                if (OrdersThatDiffer(icu, context, self, std::u16string(1, partner)) != 0) {
                    ADD_FAILURE() << "U+" << std::hex << unit << " and U+" << int(partner);
                    ++failures;
                }
            }
        }
    }
}

// Beyond the BMP: every code point of plane 1, where the scripts with case beyond the BMP lie,
// against itself, its case partners at the usual distances, and an ASCII letter.
TEST(LstrcmpiWTest, OrdersPlaneOneAsIcu) {
    const Icu& icu = Icu::Get();
    ASSERT_TRUE(icu.Complete());
    for (const CompareContext& context : kCompareContexts) {
        SCOPED_TRACE(context.name);
        int failures = 0;
        for (UChar32 value = 0x10000; value <= 0x1FFFF && failures < 10; ++value) {
            for (const UChar32 partner :
                 {value, value + 0x22, value - 0x22, value + 0x28, value - 0x28, UChar32{'a'}}) {
                if (OrdersThatDiffer(icu, context, Units(value), Units(partner)) != 0) {
                    ADD_FAILURE() << "U+" << std::hex << value << " and U+" << partner;
                    ++failures;
                }
            }
        }
    }
}

TEST(LstrlenWTest, CountsUnitsBeforeTheNul) {
    struct Case {
        const char16_t* text;
        int length;
    };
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
    std::array<char, 256> bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i);
    }
    for (const UINT codePage : {CP_ACP, CP_THREAD_ACP, 1252u}) {
        for (const DWORD flags : {DWORD{0}, MB_PRECOMPOSED, MB_ERR_INVALID_CHARS}) {
            SCOPED_TRACE(testing::Message() << "code page " << codePage << ", flags " << flags);
            std::array<char16_t, 256> units{};
            ASSERT_EQ(MultiByteToWideChar(codePage, flags, bytes.data(), 256, units.data(), 256),
                      256);
            for (std::size_t i = 0; i < units.size(); ++i) {
                const char16_t expected =
                    i >= 0x80 && i < 0xA0 ? kWindows1252From0x80[i - 0x80] : char16_t(i);
                EXPECT_EQ(units[i], expected) << "byte 0x" << std::hex << i;
            }
        }
    }
}

// ICU's windows-1252 converter for every byte, a byte it leaves unmapped being the C1 control of
// its value; converted alone and all together.
TEST(MultiByteToWideCharTest, ConvertsCodePage1252AsIcuDoes) {
    const Icu& icu = Icu::Get();
    ASSERT_TRUE(icu.Complete());
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UConverter, decltype(icu.close)> converter(
        icu.open("windows-1252", &status), icu.close);
    icu.setToUCallBack(converter.get(), icu.stopCallback, nullptr, nullptr, nullptr, &status);
    ASSERT_TRUE(U_SUCCESS(status)) << "ICU error " << status;

    std::array<char, 256> bytes;
    std::array<char16_t, 256> expected;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i);
        std::array<char16_t, 2> units{};
        UErrorCode byteStatus = U_ZERO_ERROR;
        const int32_t count =
            icu.toUChars(converter.get(), units.data(), 2, &bytes[i], 1, &byteStatus);
        expected[i] = U_SUCCESS(byteStatus) && count == 1 ? units[0] : char16_t(i);

        char16_t unit = 0;
        EXPECT_EQ(MultiByteToWideChar(1252, 0, &bytes[i], 1, &unit, 1), 1);
        EXPECT_EQ(unit, expected[i]) << "byte 0x" << std::hex << i;
    }
    std::array<char16_t, 256> units{};
    ASSERT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), 256, units.data(), 256), 256);
    EXPECT_EQ(units, expected);
}

// Texts of up to 72 bytes, ASCII but for one byte of each kind at every position: every unit
// converts as its byte alone does, also where a run of ASCII meets that byte or the end of an
// output too small for the text, and no unit beyond the capacity is written.
TEST(MultiByteToWideCharTest, ConvertsCodePage1252TextsAsItsBytesAlone) {
    const auto alone = [](char byte) {
        char16_t unit = 0;
        EXPECT_EQ(MultiByteToWideChar(1252, 0, &byte, 1, &unit, 1), 1);
        return unit;
    };
    constexpr char16_t kUntouched = 0x7777;
    for (const char odd : {'\x80', '\x9F', '\xE9', '\0'}) {
        for (int length = 1; length <= 72; ++length) {
            for (int at = 0; at < length; ++at) {
                std::string text;
                for (int i = 0; i < length; ++i) {
                    text += i == at ? odd : static_cast<char>('a' + i % 26);
                }
                SCOPED_TRACE(testing::Message()
                             << "length " << length << ", byte 0x" << std::hex
                             << (static_cast<unsigned>(odd) & 0xFF) << " at " << std::dec << at);
                for (const int capacity : {length, length - 1, at + 1, at}) {
                    if (capacity == 0) {
                        continue;  // A size query.
                    }
                    std::u16string output(length + 1, kUntouched);
                    const int converted =
                        MultiByteToWideChar(1252, 0, text.data(), length, output.data(), capacity);
                    EXPECT_EQ(converted, capacity == length ? length : 0);
                    for (int i = 0; i < capacity; ++i) {
                        EXPECT_EQ(output[i], alone(text[i])) << "unit " << i;
                    }
                    EXPECT_EQ(output[capacity], kUntouched) << "capacity " << capacity;
                }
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
    constexpr char16_t kUntouched = 0x7777;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int inputBytes = c.nulTerminated ? -1 : static_cast<int>(c.input.size());
        const int needed = static_cast<int>(c.expected.size());

        std::u16string output(needed + 1, kUntouched);
        EXPECT_EQ(
            MultiByteToWideChar(c.codePage, c.flags, c.input.data(), inputBytes, output.data(), 0),
            needed);
        EXPECT_EQ(output, std::u16string(needed + 1, kUntouched)) << "a size query writes nothing";

        ASSERT_EQ(MultiByteToWideChar(c.codePage, c.flags, c.input.data(), inputBytes,
                                      output.data(), needed),
                  needed);
        EXPECT_EQ(output.substr(0, needed), c.expected);
        EXPECT_EQ(output[needed], kUntouched);

        if (needed > 1) {  // A capacity of 0 would be a size query.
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
        bool nullOutput;
        int outputUnits;
        LONG error;
    };
    const Case cases[] = {
        {"no input bytes", CP_THREAD_ACP, 0, "a", 0, false, 8, ERROR_INVALID_PARAMETER},
        {"no input bytes, size query", CP_THREAD_ACP, 0, "a", 0, true, 0, ERROR_INVALID_PARAMETER},
        {"null input", CP_THREAD_ACP, 0, nullptr, 1, false, 8, ERROR_INVALID_PARAMETER},
        {"null NUL-terminated input", CP_UTF8, 0, nullptr, -1, false, 8, ERROR_INVALID_PARAMETER},
        {"size below -1", CP_THREAD_ACP, 0, "a", -2, false, 8, ERROR_INVALID_PARAMETER},
        {"unknown code page", 437, 0, "a", 1, false, 8, ERROR_INVALID_PARAMETER},
        {"unsupported UTF-7", 65000, 0, "a", 1, false, 8, ERROR_INVALID_PARAMETER},
        {"unknown flag", CP_THREAD_ACP, 0x10, "a", 1, false, 8, ERROR_INVALID_FLAGS},
        {"precomposed with UTF-8", CP_UTF8, MB_PRECOMPOSED, "a", 1, false, 8, ERROR_INVALID_FLAGS},
        {"precomposed with composite", CP_THREAD_ACP, MB_PRECOMPOSED | MB_COMPOSITE, "a", 1, false,
         8, ERROR_INVALID_FLAGS},
        {"glyph characters with UTF-8", CP_UTF8, MB_USEGLYPHCHARS, "a", 1, false, 8,
         ERROR_INVALID_FLAGS},
        {"glyph characters, not implemented", CP_THREAD_ACP, MB_USEGLYPHCHARS, "a", 1, false, 8,
         ERROR_INVALID_PARAMETER},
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
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(c.codePage, c.flags, c.input, c.inputBytes,
                                      c.nullOutput ? nullptr : output.data(), c.outputUnits),
                  0);
        EXPECT_EQ(GetLastError(), DWORD(c.error));
    }
    // The output may not be the input.
    alignas(WCHAR) char buffer[8] = "ab";
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, buffer, 2, reinterpret_cast<LPWSTR>(buffer), 4),
              0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
