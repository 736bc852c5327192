/*
 * Checks how one value assignment of a script is converted and stored, or stepped over when it is
 * not to be written. The caller has already read the equals sign into a token buffer; the parser
 * then reads the type letter and the value, writes the data, and leaves the following token in
 * that same buffer. The tests therefore look at three things: the result, the buffer and the
 * stored value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "registrar/reg_script_parser.h"
#include "tests/support/registry_fixture.h"

namespace {

using Core::CRegScriptParser;
using Core::TokenBuffer;
using testing_support::StoredValue;
using testing_support::StringBytes;
using testing_support::WString;

// Runs WriteValue or SkipValue on "= <assignment> <rest>" with the "=" already read, as the key
// walker calls them.
class ValueWriterTest : public testing_support::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        m_key = Create(HKEY_CURRENT_USER, u"Software\\Tarvon\\Values");
    }

    HRESULT Write(HKEY key, const WCHAR* name, const WString& assignment) {
        Start(assignment);
        return m_parser->WriteValue(key, name, m_buffer);
    }

    HRESULT Skip(const WString& assignment) {
        Start(assignment);
        return m_parser->SkipValue(m_buffer);
    }

    WString BufferText() const { return WString(m_buffer); }
    HKEY Key() const { return m_key; }

private:
    // The parser keeps a pointer into the text, so the text lives in a member and is replaced just
    // before a new parser is built on it. Reading one token puts the equals sign into m_buffer,
    // the state WriteValue and SkipValue start from. The function returns void because ASSERT_EQ
    // requires it.
    void Start(const WString& assignment) {
        m_text = u"= " + assignment;
        m_parser.emplace(m_text.c_str(), nullptr);
        ASSERT_EQ(m_parser->ReadToken(m_buffer), S_OK);
    }

    HKEY m_key = nullptr;
    WString m_text;
    std::optional<CRegScriptParser> m_parser;
    TokenBuffer m_buffer{};
};

std::vector<BYTE> Bytes(std::initializer_list<int> values) {
    std::vector<BYTE> bytes;
    for (int value : values) {
        bytes.push_back(static_cast<BYTE>(value));
    }
    return bytes;
}

// A multi-string's bytes: the units given, NULs included, as stored.
std::vector<BYTE> Units(const std::u16string& units) {
    std::vector<BYTE> bytes(units.size() * sizeof(WCHAR));
    std::memcpy(bytes.data(), units.data(), bytes.size());
    return bytes;
}

struct WrittenCase {
    const char* name;
    WString assignment;
    StoredValue expected;
};

class WriteValueTest : public ValueWriterTest, public ::testing::WithParamInterface<WrittenCase> {};

TEST_P(WriteValueTest, WritesTheConvertedDataAndReadsTheNextToken) {
    const WrittenCase& c = GetParam();
    ASSERT_EQ(Write(Key(), u"Value", c.assignment + u" next"), S_OK);
    // The buffer now holds the token after the value, so the caller goes on from it without
    // another read.
    EXPECT_EQ(BufferText(), u"next");
    EXPECT_EQ(Read(Key(), u"Value"), c.expected);
}

using namespace std::string_literals;

// 305419896 is 0x12345678 and is stored lowest byte first. In 'g1A''' the token is g1A', whose two
// non-digits count as zero, giving 01 A0. Only the multi-string type turns \0 into a NUL; an empty
// item ends the list, so b is lost from a\0\0b. Of two backslashes before a 0 the first is kept
// and the second belongs to the escape. The s suffix on the expected literals preserves their
// inner NULs.
INSTANTIATE_TEST_SUITE_P(
    Types, WriteValueTest,
    ::testing::Values(
        WrittenCase{"String", u"s 'abc'", {REG_SZ, StringBytes(u"abc")}},
        WrittenCase{"EmptyString", u"S ''", {REG_SZ, StringBytes(u"")}},
        WrittenCase{"StringKeepsBackslashes", u"s 'a\\0b'", {REG_SZ, StringBytes(u"a\\0b")}},
        WrittenCase{"Number", u"d '4'", {REG_DWORD, Bytes({4, 0, 0, 0})}},
        WrittenCase{"NumberUpperCase", u"D '7'", {REG_DWORD, Bytes({7, 0, 0, 0})}},
        WrittenCase{"NumberUnquoted", u"d 4", {REG_DWORD, Bytes({4, 0, 0, 0})}},
        WrittenCase{
            "NumberLittleEndian", u"d '305419896'", {REG_DWORD, Bytes({0x78, 0x56, 0x34, 0x12})}},
        WrittenCase{"LargestNumber", u"d '4294967295'", {REG_DWORD, Bytes({255, 255, 255, 255})}},
        WrittenCase{"Binary", u"b '0aFf'", {REG_BINARY, Bytes({0x0A, 0xFF})}},
        WrittenCase{"BinaryNonDigitsAreZero", u"B 'zz'", {REG_BINARY, Bytes({0})}},
        WrittenCase{"BinaryMixedDigits", u"B 'g1A'''", {REG_BINARY, Bytes({0x01, 0xA0})}},
        WrittenCase{"EmptyBinary", u"B ''", {REG_BINARY, {}}},
        WrittenCase{"MultiString", u"m 'one\\0two'", {REG_MULTI_SZ, Units(u"one\0two\0\0"s)}},
        WrittenCase{"EmptyMultiString", u"M ''", {REG_MULTI_SZ, Units(u"\0"s)}},
        WrittenCase{
            "MultiStringEndsAtEmptyItem", u"M 'a\\0\\0b'", {REG_MULTI_SZ, Units(u"a\0\0"s)}},
        WrittenCase{"MultiStringOtherBackslash", u"M 'x\\y'", {REG_MULTI_SZ, Units(u"x\\y\0\0"s)}},
        WrittenCase{
            "MultiStringDoubleBackslashZero", u"M 'a\\\\0'", {REG_MULTI_SZ, Units(u"a\\\0\0"s)}},
        WrittenCase{"MultiStringTrailingEscape", u"M 'a\\0'", {REG_MULTI_SZ, Units(u"a\0\0"s)}}),
    [](const ::testing::TestParamInfo<WrittenCase>& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    WString assignment;
    HRESULT result;
};

class RefusedValueTest : public ValueWriterTest,
                         public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedValueTest, WritesNothingAndKeepsTheAssignmentToken) {
    const RefusedCase& c = GetParam();
    EXPECT_EQ(Write(Key(), u"Value", c.assignment), c.result);
    // The equals sign is still there even where the type and value were read and only the
    // conversion failed.
    EXPECT_EQ(BufferText(), u"=");
    EXPECT_EQ(ValueCount(Key()), 0u);
}

// The trailing x supplies a next token, so those failures cannot come from its absence. An
// apostrophe inside a bare token does not start a quote, which makes s'abc' one token and no type
// letter. 4294967296 is one above the largest 32-bit number, and three digits do not fill whole
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Failures, RefusedValueTest,
    ::testing::Values(RefusedCase{"UnknownLetter", u"Q 'abc' x", DISP_E_EXCEPTION},
                      RefusedCase{"LongerTypeToken", u"sz 'abc' x", DISP_E_EXCEPTION},
                      RefusedCase{"LetterAgainstItsValue", u"s'abc' x", DISP_E_EXCEPTION},
                      RefusedCase{"NoTypeToken", u"", DISP_E_EXCEPTION},
                      RefusedCase{"NoValueToken", u"s", DISP_E_EXCEPTION},
                      RefusedCase{"UnterminatedValue", u"s 'abc", DISP_E_EXCEPTION},
                      RefusedCase{"NotANumber", u"d 'four' x", DISP_E_TYPEMISMATCH},
                      RefusedCase{"NumberTooLarge", u"d '4294967296' x", DISP_E_OVERFLOW},
                      RefusedCase{"OddBinaryDigits", u"B 'abc' x", E_FAIL}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(ValueWriterTest, ValueStaysWrittenWhenNoTokenFollows) {
    // The value is stored before the next token is read, so this error, unlike the refusals above,
    // does not mean that nothing was written.
    EXPECT_EQ(Write(Key(), u"Value", u"s 'abc'"), DISP_E_EXCEPTION);
    EXPECT_EQ(Read(Key(), u"Value"), (StoredValue{REG_SZ, StringBytes(u"abc")}));
}

TEST_F(ValueWriterTest, NullNameWritesTheDefaultValue) {
    ASSERT_EQ(Write(Key(), nullptr, u"s 'default' }"), S_OK);
    EXPECT_EQ(Read(Key(), nullptr), (StoredValue{REG_SZ, StringBytes(u"default")}));
}

TEST_F(ValueWriterTest, RefusedWriteGivesTheWin32ErrorAndReadsNoFurther) {
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tarvon\\Values", 0, KEY_READ, &readOnly),
              ERROR_SUCCESS);
    // Access denied is Win32 error 5, wrapped as 0x80070005. The buffer still holds the equals
    // sign, so the token next was not read.
    EXPECT_EQ(Write(readOnly, u"Value", u"s 'abc' next"), static_cast<HRESULT>(0x80070005));
    EXPECT_EQ(BufferText(), u"=");
    RegCloseKey(readOnly);
    EXPECT_EQ(ValueCount(Key()), 0u);
}

// Values whose data exceeds 256 bytes take a heap block; smaller ones use inline storage.
struct HeapCase {
    const char* name;
    WString assignment;
    unsigned heapBlocks;
};

class ValueHeapTest : public ValueWriterTest, public ::testing::WithParamInterface<HeapCase> {};

TEST_P(ValueHeapTest, TakesAHeapBlockOnlyBeyondTheInlineStorage) {
    const HeapCase& c = GetParam();
    host::ResetAllocations();
    ASSERT_EQ(Write(Key(), u"Value", c.assignment + u" }"), S_OK);
    // Only Malloc blocks are compared; the long strings that Write itself builds after the reset
    // do not count, as the cases expecting 0 show.
    EXPECT_EQ(host::AllocationCount(host::Allocation::Malloc), c.heapBlocks);
}

// Two digits make a byte, so 512 digits are 256 bytes and 514 are 257. A multi-string adds two
// NULs of two bytes each: 126 units become 128, or 256 bytes, and 127 become 129, or 258 bytes.
INSTANTIATE_TEST_SUITE_P(
    Storage, ValueHeapTest,
    ::testing::Values(HeapCase{"Binary256Bytes", u"B '" + WString(512, u'a') + u"'", 0},
                      HeapCase{"Binary257Bytes", u"B '" + WString(514, u'a') + u"'", 1},
                      HeapCase{"MultiString126Units", u"M '" + WString(126, u'a') + u"'", 0},
                      HeapCase{"MultiString127Units", u"M '" + WString(127, u'a') + u"'", 1}),
    [](const ::testing::TestParamInfo<HeapCase>& info) { return std::string(info.param.name); });

// The same shortage gives E_FAIL for binary data and E_OUTOFMEMORY for a multi-string. Both values
// are one step beyond the inline storage, and each block arms its own failure.
TEST_F(ValueWriterTest, ExhaustedMemoryIsReportedPerType) {
    {
        host::ScopedAllocationFailure fail(1);
        EXPECT_EQ(Write(Key(), u"Binary", u"B '" + WString(514, u'a') + u"' }"), E_FAIL);
    }
    {
        host::ScopedAllocationFailure fail(1);
        EXPECT_EQ(Write(Key(), u"Multi", u"M '" + WString(127, u'a') + u"' }"), E_OUTOFMEMORY);
    }
    EXPECT_EQ(ValueCount(Key()), 0u);
}

TEST_F(ValueWriterTest, HeapValuesAreWrittenWhole) {
    // 600 digits make 300 bytes, enough for a heap block. The halves differ, 150 bytes of 0x11 and
    // then 150 of 0xFF, so data that is cut short or shifted would show.
    const WString digits = WString(300, u'1') + WString(300, u'f');
    ASSERT_EQ(Write(Key(), u"Value", u"B '" + digits + u"' }"), S_OK);
    std::vector<BYTE> expected(150, 0x11);
    expected.insert(expected.end(), 150, 0xFF);
    EXPECT_EQ(Read(Key(), u"Value"), (StoredValue{REG_BINARY, expected}));
}

TEST_F(ValueWriterTest, SkipValueStepsOverAnyAssignment) {
    // The type is not checked when skipping: Q passes here though WriteValue refuses it. A value
    // and a following token must still be present.
    EXPECT_EQ(Skip(u"Q 'abc' next"), S_OK);
    EXPECT_EQ(BufferText(), u"next");
    EXPECT_EQ(Skip(u"s"), DISP_E_EXCEPTION);
    EXPECT_EQ(Skip(u"s 'abc'"), DISP_E_EXCEPTION);
    EXPECT_EQ(ValueCount(Key()), 0u);
}

TEST(SkipValue, LeavesOtherTokensAlone) {
    const WString text = u"rest";
    CRegScriptParser parser(text.c_str(), nullptr);
    TokenBuffer buffer = u"name";
    // The buffer holds something other than an equals sign, so there is no assignment to skip: the
    // call succeeds and reads nothing. A caller can thus make it after a name that may have no
    // value.
    EXPECT_EQ(parser.SkipValue(buffer), S_OK);
    EXPECT_EQ(parser.Cursor(), text.c_str());
    EXPECT_EQ(WString(buffer), u"name");
}

}  // namespace
