// Tests of the host VarUI4FromStr.
#include <gtest/gtest.h>

#include <string>

#include "platform/windows/windows_api.h"

namespace {

// A non-zero pattern that no successful row of the table expects. An output that still holds it
// after a failure shows that the call stored neither a zero nor the digits it had read so far.
constexpr ULONG kUnwritten = 0xA5A5A5A5;

TEST(VarUI4FromStrTest, ConvertsDecimalTextWithSurroundingSpaces) {
    struct Case {
        std::u16string text;
        HRESULT result;
        ULONG value;  // Expected on success; otherwise the result must stay unwritten.
    };
    const Case cases[] = {
        {u"0", S_OK, 0},
        {u"42", S_OK, 42},
        {u"4294967295", S_OK, 4294967295u},
        {u"  17  ", S_OK, 17},
        {u"007", S_OK, 7},
        {u"000000000000000000000000004294967295", S_OK, 4294967295u},
        {u"4294967296", DISP_E_OVERFLOW, kUnwritten},
        {u" 10000000000 ", DISP_E_OVERFLOW, kUnwritten},
        {u"184467440737095516160000000000000000000000", DISP_E_OVERFLOW, kUnwritten},
        {u"", DISP_E_TYPEMISMATCH, kUnwritten},
        {u"   ", DISP_E_TYPEMISMATCH, kUnwritten},
        {u"-1", DISP_E_TYPEMISMATCH, kUnwritten},
        {u"+1", DISP_E_TYPEMISMATCH, kUnwritten},
        {u"1 2", DISP_E_TYPEMISMATCH, kUnwritten},
        {u"12a", DISP_E_TYPEMISMATCH, kUnwritten},
        {u"0x10", DISP_E_TYPEMISMATCH, kUnwritten},
        {u"1.0", DISP_E_TYPEMISMATCH, kUnwritten},
        {u"\t5", DISP_E_TYPEMISMATCH, kUnwritten},  // Only U+0020 is a space.
        {u"5\n", DISP_E_TYPEMISMATCH, kUnwritten},
        {u"\uFF15", DISP_E_TYPEMISMATCH, kUnwritten},        // Fullwidth digit five.
        {u"99999999999x", DISP_E_TYPEMISMATCH, kUnwritten},  // Shape is checked before size.
    };
    // Each row runs four times, under two locales and with flags of no bits and of all bits, and
    // must give the same result and value each time. Neither argument may change the conversion.
    for (const Case& c : cases) {
        for (const LCID locale : {LCID{0}, LCID{0x0407}}) {
            for (const ULONG flags : {ULONG{0}, ULONG{0xFFFFFFFF}}) {
                SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << ", locale " << locale
                                                << ", flags " << flags);
                // The row is const, so its data() would yield a pointer to const units. The local
                // copy gives a writable buffer, fresh for each run.
                std::u16string text = c.text;
                // Set again for every call, so that a value stored by an earlier success cannot
                // pass for this one's.
                ULONG value = kUnwritten;
                EXPECT_EQ(VarUI4FromStr(text.data(), locale, flags, &value), c.result);
                EXPECT_EQ(value, c.value);
            }
        }
    }
}

// With a null text, the output must keep its old value as well as the call failing. The second
// call passes convertible text, so the null output alone causes the refusal.
TEST(VarUI4FromStrTest, RefusesNullPointers) {
    std::u16string text = u"1";
    ULONG value = kUnwritten;
    EXPECT_EQ(VarUI4FromStr(nullptr, 0, 0, &value), E_INVALIDARG);
    EXPECT_EQ(value, kUnwritten);
    EXPECT_EQ(VarUI4FromStr(text.data(), 0, 0, nullptr), E_INVALIDARG);
}

}  // namespace
