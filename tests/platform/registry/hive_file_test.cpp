// Tests of hives: the saved form of every value type, hex line wrapping, byte-identical round
// trips, the accepted encodings and spellings, refusals of malformed files, atomic saving,
// exporting, and the hive lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/registry/hive_file.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/program_run.h"
#include "tests/support/registry_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;
using testing_support::StoredValue;
using testing_support::StringBytes;

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00\n\n";

// How long saving, loading and saving again a hive of 30 000 keys may take: well under a second
// in an optimised build; unoptimised and sanitized builds are only kept from growing with the
// square of the size.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
constexpr double kLargeHiveSeconds = 1.0;
#else
constexpr double kLargeHiveSeconds = 30.0;
#endif

// True for the first half of a surrogate pair, 0xD800 to 0xDBFF. The range ends where that of
// IsTrail begins, so no unit is both, and Utf8 can tell a pair from two stray halves by order
// alone.
bool IsLead(char32_t unit) {
    return unit >= 0xD800 && unit < 0xDC00;
}
bool IsTrail(char32_t unit) {
    return unit >= 0xDC00 && unit < 0xE000;
}

// text as UTF-8, a lone surrogate as U+FFFD.
std::string Utf8(std::u16string_view text) {
    // Walks the units once and turns each character into one to four bytes. The result cannot be
    // turned back when text holds a lone surrogate, so tests that care about such names also look
    // them up in the registry by their units.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // The bound is tested before the next unit is read: a lead surrogate as the last unit has
        // no partner and falls through to the branch for lone ones.
        if (IsLead(c) && i + 1 < text.size() && IsTrail(text[i + 1])) {
            // Each half carries ten bits above an offset of 0x10000. For D83D DE00 that is 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600. The increment inside the index consumes the trail
            // unit, which would otherwise be met again as a lone one.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (IsLead(c) || IsTrail(c)) {
            c = 0xFFFD;
        }
        // The bounds are the largest values that 7, 11 and 16 bits hold, plus one; what is left
        // takes four bytes. U+00E9 gives C3 A9, U+20AC gives E2 82 AC and U+1F600 gives F0 9F 98
        // 80. The first byte tells the length, and each later byte carries six bits under the mark
        // 0x80.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
            out +=
                {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            out +=
                {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
    }
    return out;
}

// text as a UTF-16LE file with its byte-order mark.
std::string Utf16File(std::u16string_view text) {
    std::string out = "\xFF\xFE";
    for (const char16_t unit : text) {
        // The low byte goes first: U+20AC becomes AC 20. Units are copied without looking at
        // pairs, so a lone surrogate reaches the file as it is, which UTF-8 could not express.
        out += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    }
    return out;
}

// The text of a UTF-16LE file after its byte-order mark.
std::u16string FromUtf16File(const std::string& bytes) {
    std::u16string text;
    // Starts at 2 to skip the byte-order mark without checking it; a caller that needs to know it
    // is there must test for it. A single byte left over at the end is dropped, and a file shorter
    // than four bytes gives an empty text.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        // The cast to BYTE comes first because char may be signed: the byte E9 would otherwise
        // widen to a negative number and set the upper half of the unit as well.
        text += static_cast<char16_t>(static_cast<BYTE>(bytes[i]) |
                                      (static_cast<BYTE>(bytes[i + 1]) << 8));
    }
    return text;
}

// The bytes of units as the registry stores them, without an added NUL.
std::vector<BYTE> Units(std::u16string_view units) {
    // Copies the units in the machine's own byte order, which the expected lines take to be
    // little-endian: u"ab" gives 61 00 62 00. A literal with NULs inside must be passed with the
    // sv suffix, since a plain one would be cut at its first NUL.
    const auto* bytes = reinterpret_cast<const BYTE*>(units.data());
    return std::vector<BYTE>(bytes, bytes + units.size() * sizeof(char16_t));
}

// "00,01,...": count bytes counting up from first, comma-separated.
std::string HexRun(unsigned first, unsigned count) {
    std::string out;
    for (unsigned i = 0; i < count; ++i) {
        char pair[4];
        // Two digits and the NUL fit in pair because the number is cut to one byte first; a run
        // past ff goes on at 00. HexRun(23, 25) gives "17" to "2f". The result is 3 * count - 1
        // characters long, or empty for a count of 0.
        std::snprintf(pair, sizeof pair, "%02x", (first + i) & 0xFF);
        out += (i == 0 ? "" : ",") + std::string(pair);
    }
    return out;
}

// The lines of text, without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each round finds the next line feed and takes what lies before it, so a blank line gives an
    // empty string. The lines of kHeader are therefore two, the second one empty.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    // Text after the last line feed counts as a line only when there is some. A text that ends in
    // a line feed thus gives no extra empty line, on which the index of the last hex line and the
    // line count of the large hive depend.
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// The calls of function in counts.
unsigned CallsOf(const testing_support::RegistryCallCounts& counts, host::RegistryCall function) {
    // counts has no names of its own: entry i belongs to entry i of kRegistryCalls, so the
    // function is looked up there and its position used here.
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (testing_support::kRegistryCalls[i].first == function) {
            return counts[i];
        }
    }
    // A function that is not in the table counts as never called, which fails the checks that a
    // call was made at all rather than passing unnoticed.
    return 0;
}

// One value of every kind the writer tells apart, with the line it must be saved as.
struct ValueCase {
    const char* label;
    // Empty for the default value, which is saved as @ without quotes; a value really named "@" is
    // saved with them.
    std::u16string name;
    DWORD type;
    // The exact bytes stored, with the closing NUL of a string where there is one. Whether that
    // NUL is there decides between the quoted form and the hex form.
    std::vector<BYTE> data;
    // One line in UTF-8 without its line feed, so the data of a case must stay short enough not to
    // wrap.
    std::string line;
};

const std::vector<ValueCase>& ValueCases() {
    // A REG_SZ is quoted only if its data is whole units ending in their one NUL, with no CR, LF
    // or lone surrogate; otherwise it becomes hex(1). A REG_DWORD is written as a number only with
    // exactly four bytes: ab 12 00 00 gives 000012ab. REG_BINARY is a bare hex, and the rest carry
    // their type in hex, so 11 shows as hex(b). One test sets all the cases on a single key, so a
    // new case needs a name that differs from the others in more than case.
    static const std::vector<ValueCase> cases = {
        {"string", u"s", REG_SZ, StringBytes(u"text"), R"("s"="text")"},
        {"escapes", u"a\"b\\c", REG_SZ, StringBytes(u"C:\\dir \"x\""),
         R"("a\"b\\c"="C:\\dir \"x\"")"},
        {"empty string", u"empty", REG_SZ, StringBytes(u""), R"("empty"="")"},
        {"default value", u"", REG_SZ, StringBytes(u"d"), R"(@="d")"},
        {"value named @", u"@", REG_SZ, StringBytes(u"at"), R"("@"="at")"},
        {"non-ASCII", u"ñame", REG_SZ, StringBytes(u"é€😀"), "\"ñame\"=\"é€😀\""},
        {"string without NUL", u"no nul", REG_SZ, Units(u"ab"), R"("no nul"=hex(1):61,00,62,00)"},
        {"string with inner NUL", u"inner", REG_SZ, Units(u"a\0b\0"sv),
         R"("inner"=hex(1):61,00,00,00,62,00,00,00)"},
        {"string with LF", u"lf", REG_SZ, StringBytes(u"a\nb"),
         R"("lf"=hex(1):61,00,0a,00,62,00,00,00)"},
        {"string with CR", u"cr", REG_SZ, StringBytes(u"a\r"), R"("cr"=hex(1):61,00,0d,00,00,00)"},
        {"lone surrogate", u"lone", REG_SZ, StringBytes(u"\xD800"), R"("lone"=hex(1):00,d8,00,00)"},
        {"odd byte count", u"odd", REG_SZ, {0x61, 0x00, 0x00}, R"("odd"=hex(1):61,00,00)"},
        {"empty REG_SZ", u"nothing", REG_SZ, {}, R"("nothing"=hex(1):)"},
        {"dword", u"d", REG_DWORD, {0xab, 0x12, 0x00, 0x00}, R"("d"=dword:000012ab)"},
        {"dword all ones",
         u"ones",
         REG_DWORD,
         {0xff, 0xff, 0xff, 0xff},
         R"("ones"=dword:ffffffff)"},
        {"dword of 3 bytes", u"short", REG_DWORD, {1, 2, 3}, R"("short"=hex(4):01,02,03)"},
        {"dword of 0 bytes", u"zero", REG_DWORD, {}, R"("zero"=hex(4):)"},
        {"binary", u"b", REG_BINARY, {0x00, 0xff, 0x10}, R"("b"=hex:00,ff,10)"},
        {"empty binary", u"eb", REG_BINARY, {}, R"("eb"=hex:)"},
        {"none", u"n", REG_NONE, {0x01}, R"("n"=hex(0):01)"},
        {"empty none", u"en", REG_NONE, {}, R"("en"=hex(0):)"},
        {"expandable", u"x", REG_EXPAND_SZ, StringBytes(u"%P%"),
         R"("x"=hex(2):25,00,50,00,25,00,00,00)"},
        {"multi", u"m", REG_MULTI_SZ, Units(u"a\0b\0\0"sv),
         R"("m"=hex(7):61,00,00,00,62,00,00,00,00,00)"},
        {"qword",
         u"q",
         REG_QWORD,
         {8, 7, 6, 5, 4, 3, 2, 1},
         R"("q"=hex(b):08,07,06,05,04,03,02,01)"},
        {"big-endian dword",
         u"be",
         REG_DWORD_BIG_ENDIAN,
         {0, 0, 0, 1},
         R"("be"=hex(5):00,00,00,01)"},
        {"type 0x10", u"t10", 0x10, {}, R"("t10"=hex(10):)"},
        {"type 0x12345678", u"big type", 0x12345678, {0xaa}, R"("big type"=hex(12345678):aa)"},
    };
    return cases;
}

// Shared ground of the tests: a registry inside the process, filled through SetValue and
// CreateKey, and a scratch directory for the hive. A typical test fills the registry, exports or
// saves it, resets it, loads the file and compares. The helpers report failures themselves, so
// tests that expect a refusal call the host functions directly to get at the error text.
class HiveFileTest : public testing_support::RegistryTest {
protected:
    // Only the path: no file is there until WriteHive or Save makes one, which the tests of
    // missing hives and of lock files rely on.
    fs::path Hive() const { return scratch_.Path() / "registry.reg"; }

    // Sets a value, creating its key as needed.
    static void SetValue(HKEY root, const std::u16string& path, const std::u16string& name,
                         DWORD type, const std::vector<BYTE>& data) {
        // Missing parents are created too, and an empty path means root itself. A failed ASSERT
        // here leaves only this helper; the calling test goes on with the failure recorded.
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        // An EXPECT and not an ASSERT, so that the handle is closed even when setting the value
        // fails. data may be empty; the value is then stored with a size of 0.
        EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, type, data.data(),
                                 static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    static void CreateKey(HKEY root, const std::u16string& path) {
        // As in SetValue, but the key is left without values. Such a key still gets a section of
        // its own in a hive, with a blank line right after its heading.
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    static StoredValue ReadValue(HKEY root, const std::u16string& path,
                                 const std::u16string& name) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
            // Recorded as a failure of its own, so that the test fails whatever the caller
            // compares the empty result with.
            ADD_FAILURE() << "no key " << Utf8(path);
            return {};
        }
        const StoredValue value = Read(key, name.c_str());
        RegCloseKey(key);
        return value;
    }

    // The export of the whole registry, or of key.
    static std::string Export(const std::optional<std::u16string>& key = std::nullopt) {
        // The text comes back in UTF-8 with line feeds and is itself a hive that LoadHive accepts,
        // so tests pass it to WriteHive as it is.
        std::string text;
        std::string error;
        EXPECT_TRUE(host::ExportHive(key, text, error)) << error;
        return text;
    }

    // Does not clear the registry. Where the values read back must come from the file alone, the
    // test has to call ResetRegistry before this.
    static void Load(const fs::path& path) {
        std::string error;
        EXPECT_TRUE(host::LoadHive(path, error)) << error;
    }

    // Takes no HiveLock; tests that need one hold it around the call. Those that don't can then
    // expect that the directory holds the hive and nothing else afterwards.
    static void Save(const fs::path& path) {
        std::string error;
        EXPECT_TRUE(host::SaveHive(path, error)) << error;
    }

    // Writes the bytes as given, with no header, byte-order mark or conversion added, so that a
    // test can also put down files that are not hives at all.
    void WriteHive(const std::string& bytes) const { scratch_.Write(Hive().filename(), bytes); }

    // The names in the scratch directory.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(scratch_.Path())) {
            names.push_back(entry.path().filename().string());
        }
        // A directory is listed in no set order, so the names are sorted to compare with a fixed
        // list. In this order the hive comes first, then its ".lock" file, then its ".tmp-" files;
        // the test of a killed writer picks the third entry by index.
        std::sort(names.begin(), names.end());
        return names;
    }

    // A new fixture object is made for each test, and with it a new directory, so no test sees the
    // files of another.
    testing_support::ScratchDirectory scratch_;
};

TEST_F(HiveFileTest, EachValueIsWrittenInItsFormAndReadBackExactly) {
    // The registry is reset twice for each case: first so that the export holds this value and no
    // other, then so that what is read back can only come from the loaded text.
    for (const ValueCase& value : ValueCases()) {
        SCOPED_TRACE(value.label);
        host::ResetRegistry();
        SetValue(HKEY_CURRENT_USER, u"T", value.name, value.type, value.data);
        const std::string text = Export(u"HKEY_CURRENT_USER\\T");
        // Compares the whole text, so a stray line would show too. The second line feed is the
        // blank line that closes each section.
        EXPECT_EQ(text, std::string(kHeader) + "[HKEY_CURRENT_USER\\T]\n" + value.line + "\n\n");

        host::ResetRegistry();
        WriteHive(text);
        Load(Hive());
        // Type and bytes must both match: a REG_SZ stored without its NUL must not gain one, and a
        // REG_DWORD of three bytes must not be filled up to four.
        EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, u"T", value.name),
                  (StoredValue{value.type, value.data}));
    }
}

TEST_F(HiveFileTest, LongHexListsWrapAfterTheCommaPastColumn76) {
    // Eighty characters put the line past the limit before its first byte, which shows that the
    // break still waits for a byte and its comma.
    const std::string longName(80, 'n');
    struct Case {
        const char* label;
        std::string name;
        unsigned bytes;
        std::vector<std::string> lines;
    };
    // The start "b"=hex: takes 8 characters and 23 bytes take 68, so the line is 76 long and fits.
    // With a 24th byte to follow, the comma makes it 77, past 76, and the line ends there with a
    // backslash. A later line has 2 blanks and 3 characters a byte: 25 bytes reach 77. So 49 bytes
    // split into 23, 25 and 1, the last being 48, or 30 in hex.
    const Case cases[] = {
        {"fits on one line", "b", 23, {"\"b\"=hex:" + HexRun(0, 23)}},
        {"last byte alone on the next line",
         "b",
         24,
         {"\"b\"=hex:" + HexRun(0, 23) + ",\\", "  17"}},
        {"three lines",
         "b",
         49,
         {"\"b\"=hex:" + HexRun(0, 23) + ",\\", "  " + HexRun(23, 25) + ",\\", "  30"}},
        {"name past the column", longName, 2, {"\"" + longName + "\"=hex:00,\\", "  01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host::ResetRegistry();
        std::vector<BYTE> data(c.bytes);
        for (unsigned i = 0; i < c.bytes; ++i) {
            // Bytes that count up from 0 match what HexRun prints and show at once where a byte
            // was lost or doubled at a line break.
            data[i] = static_cast<BYTE>(i);
        }
        SetValue(HKEY_CURRENT_USER, u"W", std::u16string(c.name.begin(), c.name.end()), REG_BINARY,
                 data);
        std::string expected = std::string(kHeader) + "[HKEY_CURRENT_USER\\W]\n";
        for (const std::string& line : c.lines) {
            expected += line + "\n";
        }
        EXPECT_EQ(Export(u"HKEY_CURRENT_USER\\W"), expected + "\n");
    }

    // A long list of a value of another type: every line but the last ends with ",\" as soon as
    // it passes 76 characters, and no line passes 80.
    host::ResetRegistry();
    // After the 9 characters of @=hex(7): the first line takes 23 bytes and each full line after
    // it 25, so 1000 bytes make 41 lines, the last with 2 bytes.
    std::vector<BYTE> data(1000, 0xab);
    SetValue(HKEY_CURRENT_USER, u"W", u"", REG_MULTI_SZ, data);
    const std::vector<std::string> lines = Lines(Export(u"HKEY_CURRENT_USER\\W"));
    ASSERT_GT(lines.size(), 5u);
    ASSERT_TRUE(lines[3].starts_with("@=hex(7):ab,"));
    const std::size_t last = lines.size() - 2;  // The list's last line; a blank line follows.
    for (std::size_t i = 3; i <= last; ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_LE(lines[i].size(), 80u);
        if (i > 3) {
            EXPECT_TRUE(lines[i].starts_with("  ab"));
        }
        if (i < last) {
            EXPECT_TRUE(lines[i].ends_with(",\\"));
            // Less the backslash the line is past 76, so it was not broken too early. Less the
            // last byte, its comma and the backslash, 4 characters in all, it was not yet past 76,
            // so it was not broken too late. At most 76 and those 4 also give the limit of 80.
            EXPECT_GT(lines[i].size() - 1, 76u);
            EXPECT_LE(lines[i].size() - 4, 76u);
        } else {
            EXPECT_TRUE(lines[i].ends_with("ab"));
        }
    }
    // The same list goes out with the whole registry and back in, so the continuation lines are
    // also shown to join into the same 1000 bytes.
    WriteHive(Export());
    host::ResetRegistry();
    Load(Hive());
    EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, u"W", u""), (StoredValue{REG_MULTI_SZ, data}));
}

TEST_F(HiveFileTest, LoadingAndSavingAnUnchangedHiveGivesBackTheSameBytes) {
    for (const ValueCase& value : ValueCases()) {
        // All the cases share one key here, unlike in the test above, so the order and separation
        // of many values in one section are covered too.
        SetValue(HKEY_CURRENT_USER, u"Software\\Tarvon", value.name, value.type, value.data);
    }
    SetValue(HKEY_CURRENT_USER, u"Software\\Tarvon", u"long", REG_BINARY,
             std::vector<BYTE>(500, 0x5a));
    CreateKey(HKEY_CURRENT_USER, u"Software\\No values");
    // Out of order and in mixed case, with a bracket, outer blanks, a letter outside ASCII and a
    // lone surrogate, so that the key names test both the sorting and the reading of a section's
    // heading.
    for (const std::u16string name : {u"b", u"A", u"C", u"a]b", u" spaced ", u"Clé", u"\xD800x"}) {
        SetValue(HKEY_CURRENT_USER, u"Names\\" + name, u"v", REG_DWORD, {1, 0, 0, 0});
    }
    std::u16string deep = u".DEFAULT";
    // .DEFAULT is the first level and the loop adds 511 more, which makes 512, the deepest path a
    // hive may hold. The test of malformed files shows that 513 levels are refused.
    for (int level = 1; level < 512; ++level) {
        deep += u"\\L";
    }
    SetValue(HKEY_USERS, deep, u"deepest", REG_SZ, StringBytes(u"bottom"));
    SetValue(HKEY_CLASSES_ROOT, u".tvn", u"", REG_SZ, StringBytes(u"Tarvon.File"));
    // A value directly on a root key, which has to appear in a section that names the root alone.
    SetValue(HKEY_LOCAL_MACHINE, u"", u"root value", REG_DWORD, {2, 0, 0, 0});

    Save(Hive());
    // The saved hive is the export's text in UTF-16LE with a byte-order mark and CR LF.
    const std::string saved = testing_support::ReadWholeFile(Hive());
    ASSERT_TRUE(saved.starts_with("\xFF\xFE"));
    std::u16string text = FromUtf16File(saved);
    // Every line feed must have its CR. This has to be checked before the CRs are erased, since
    // the comparison after that could no longer tell CR LF from a bare LF.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == u'\r') << "a bare line feed at unit " << i;
        }
    }
    // Loses nothing but line ends: string data with a CR in it is written as hex, so no CR of a
    // value stands in the text.
    std::erase(text, u'\r');
    EXPECT_EQ(Utf8(text), Export());

    host::ResetRegistry();
    Load(Hive());
    for (const ValueCase& value : ValueCases()) {
        SCOPED_TRACE(value.label);
        EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, u"Software\\Tarvon", value.name),
                  (StoredValue{value.type, value.data}));
    }
    EXPECT_EQ(ReadValue(HKEY_USERS, deep, u"deepest"),
              (StoredValue{REG_SZ, StringBytes(u"bottom")}));
    // Utf8 and the export both show this name with U+FFFD, so the comparison of texts cannot prove
    // that it survived. Looking it up by its units does.
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Names\\\xD800x"));
    const fs::path again = scratch_.Path() / "again.reg";
    // Saved under a second name, so that the first file stays for comparison. Equal bytes mean
    // that an unchanged registry gives an unchanged file.
    Save(again);
    EXPECT_EQ(testing_support::ReadWholeFile(again), saved);
}

TEST_F(HiveFileTest, AllEncodingsLoadToTheSameRegistry) {
    // In version 5.00 the hex lists of string types hold UTF-16 units: "%é%" is 25,00,e9,00,25,00
    // and a NUL. All the files below must end up as this text.
    const std::string expected = std::string(kHeader) +
                                 "[HKEY_CURRENT_USER\\Clé€]\n"
                                 "\"naïve\"=\"café\"\n"
                                 "\"p\"=hex(2):25,00,e9,00,25,00,00,00\n"
                                 "\"m\"=hex(7):61,00,00,00,62,00,00,00,00,00\n\n";
    const std::u16string unicode =
        u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Clé€]\r\n"
        u"\"naïve\"=\"café\"\r\n\"p\"=hex(2):25,00,e9,00,25,00,00,00\r\n"
        u"\"m\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n\r\n";
    // Made from the same text as the UTF-16 case, so that the two can differ only in encoding and
    // line ends.
    std::string lineFeeds = Utf8(unicode);
    std::erase(lineFeeds, '\r');
    struct Case {
        const char* label;
        std::string bytes;
    };
    // Under REGEDIT4 the bytes of hex(2) and hex(7) are text in the file's own encoding and are
    // widened on loading: c3,a9 in UTF-8 and e9 in code page 1252 both become e9,00. The same
    // holds for names; the byte 80 is the euro sign in that code page. UTF-8 is taken where the
    // bytes are valid as such, since neither REGEDIT4 file says which it uses.
    const Case cases[] = {
        {"UTF-16LE, CR LF", Utf16File(unicode)},
        {"UTF-8 with byte-order mark, CR LF", "\xEF\xBB\xBF" + Utf8(unicode)},
        {"UTF-8, LF", lineFeeds},
        {"REGEDIT4 in UTF-8",
         "REGEDIT4\n\n[HKEY_CURRENT_USER\\Clé€]\n\"naïve\"=\"café\"\n"
         "\"p\"=hex(2):25,c3,a9,25,00\n\"m\"=hex(7):61,00,62,00,00\n"},
        {"REGEDIT4 in code page 1252",
         "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Cl\xE9\x80]\r\n\"na\xEFve\"=\"caf\xE9\"\r\n"
         "\"p\"=hex(2):25,e9,25,00\r\n\"m\"=hex(7):61,00,62,00,00\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host::ResetRegistry();
        WriteHive(c.bytes);
        Load(Hive());
        EXPECT_EQ(Export(u"HKEY_CURRENT_USER\\Clé€"), expected);
    }
}

TEST_F(HiveFileTest, LenientSpellingsLoadAsTheirSavedForm) {
    struct Case {
        const char* label;
        std::string body;  // After the header.
        std::u16string key;
        std::string sections;  // The export of key.
    };
    // Each body is loaded and the key exported in its one saved form. A repeated value keeps the
    // place and spelling of its first mention and takes the data of the last, so "a" ends as dword
    // 3. Blanks may stand around hex bytes and after the backslash of a continued line. A section
    // below HKEY_CLASSES_ROOT can be found below HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
    const Case cases[] = {
        {"short and upper-case numbers",
         "[HKEY_CURRENT_USER\\T]\n\"a\"=dword:1\n\"b\"=DWORD:ABCDEF12\n\"c\"=HEX(00000002):A,b\n",
         u"HKEY_CURRENT_USER\\T",
         "[HKEY_CURRENT_USER\\T]\n\"a\"=dword:00000001\n\"b\"=dword:abcdef12\n"
         "\"c\"=hex(2):0a,0b\n"},
        {"blanks, continuations and comments",
         "; comment\n  \n[HKEY_CURRENT_USER\\T]  \n\"a\"=hex:01, 02 ,\\  \n03,\\\n\t  04  \n"
         "  ; indented comment\n\"b\"=\"x\"\t\n",
         u"HKEY_CURRENT_USER\\T", "[HKEY_CURRENT_USER\\T]\n\"a\"=hex:01,02,03,04\n\"b\"=\"x\"\n"},
        {"empty name is the default value", "[HKEY_CURRENT_USER\\T]\n\"\"=\"x\"\n",
         u"HKEY_CURRENT_USER\\T", "[HKEY_CURRENT_USER\\T]\n@=\"x\"\n"},
        {"repeated value and section",
         "[HKEY_CURRENT_USER\\T]\n\"a\"=\"1\"\n\"b\"=\"2\"\n[hkey_current_user\\t]\n\"A\"=dword:"
         "3\n",
         u"HKEY_CURRENT_USER\\T", "[HKEY_CURRENT_USER\\T]\n\"a\"=dword:00000003\n\"b\"=\"2\"\n"},
        {"view into HKEY_LOCAL_MACHINE", "[HKEY_CLASSES_ROOT\\.tvn]\n@=\"Tarvon.File\"\n",
         u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.tvn",
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.tvn]\n@=\"Tarvon.File\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host::ResetRegistry();
        WriteHive(std::string(kHeader) + c.body);
        Load(Hive());
        // sections ends with the last value's line feed; the one added here is the blank line that
        // closes the section.
        EXPECT_EQ(Export(c.key), std::string(kHeader) + c.sections + "\n");
    }
}

TEST_F(HiveFileTest, RootsAndStringsLoadAlikeHoweverTheyAreWritten) {
    struct Case {
        const char* label;
        std::string body;  // After the header, in UTF-8.
        std::u16string key;
        std::string sections;  // The export of key.
    };
    // The same root may come back later in the file in another case, and its sections still add to
    // the same key. The bytes C4 B1 are the dotless i, whose upper case is I, so root names are
    // matched by the registry's rule and not as ASCII. The last case mixes characters of one, two,
    // three and four bytes in one string, with plain letters on both sides.
    const Case cases[] = {
        {"roots alternating, in any case",
         "[hkey_local_machine\\A]\n\"v\"=\"1\"\n[HKEY_CURRENT_USER\\B]\n[HKEY_Local_Machine\\a]\n"
         "\"w\"=\"2\"\n",
         u"HKEY_LOCAL_MACHINE\\A", "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n\"w\"=\"2\"\n"},
        {"a root with a unit that the registry folds to an ASCII letter",
         "[HKEY_LOCAL_MACH\xC4\xB1NE\\A]\n\"v\"=\"1\"\n", u"HKEY_LOCAL_MACHINE\\A",
         "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n"},
        {"escapes between runs of plain text",
         "[HKEY_CURRENT_USER\\T]\n\"a\\\\b\"=\"x\\\\y\\\"z\\\\\\\\\"\n\"\\\"\"=\"\\\"\"\n",
         u"HKEY_CURRENT_USER\\T",
         "[HKEY_CURRENT_USER\\T]\n\"a\\\\b\"=\"x\\\\y\\\"z\\\\\\\\\"\n\"\\\"\"=\"\\\"\"\n"},
        {"UTF-8 sequences of every length",
         "[HKEY_CURRENT_USER\\T\xC3\xA9]\n\"\xE2\x82\xAC\"="
         "\"A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\"\n",
         u"HKEY_CURRENT_USER\\T\u00E9",
         "[HKEY_CURRENT_USER\\T\xC3\xA9]\n\"\xE2\x82\xAC\"="
         "\"A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host::ResetRegistry();
        WriteHive(std::string(kHeader) + c.body);
        Load(Hive());
        EXPECT_EQ(Export(c.key), std::string(kHeader) + c.sections + "\n");
    }
}

TEST_F(HiveFileTest, EveryHiveThatLoadsSavesAndLoadsBackTheSame) {
    // Names and data at the edges of what the format carries.
    const std::u16string header = u"Windows Registry Editor Version 5.00\r\n\r\n";
    struct Case {
        const char* label;
        std::string bytes;
    };
    const Case cases[] = {
        {"blanks, brackets and controls in key names",
         std::string(kHeader) +
             "[HKEY_CURRENT_USER\\ lead\\trail \\a]b\\[x\\tab\there\\\x01\x1F\x7F]\n"},
        {"quotes, backslashes and controls in value names",
         std::string(kHeader) +
             "[HKEY_CURRENT_USER\\V]\n\"a\\\"b\\\\c\"=\"1\"\n\"\t\x01\"=\"2\"\n\"@\"=\"3\"\n"},
        {"CR, LF and NUL in string data",
         std::string(kHeader) + "[HKEY_CURRENT_USER\\D]\n\"cr\"=\"a\rb\"\n\"nul\"=\"a"s + '\0' +
             "b\"\n\"hex\"=hex(1):0d,00,0a,00,00,00,00,00\n"},
        {"keys equal under case folding but not unit by unit",
         std::string(kHeader) + "[HKEY_CURRENT_USER\\Stra\xC3\x9F"
                                "e]\n[HKEY_CURRENT_USER\\STRASSE]\n"
                                "[HKEY_CURRENT_USER\\KID]\n[HKEY_CURRENT_USER\\k\xC4\xB1"
                                "d]\n"},
        {"lone surrogates in UTF-16",
         Utf16File(header + u"[HKEY_CURRENT_USER\\\xD800x\\y\xDC00]\r\n\"\xDBFF\"=\"\xDC00\"\r\n")},
        {"REGEDIT4 in code page 1252",
         "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Cl\xE9]\r\n\"na\xEFve\"=hex(2):e9,00\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host::ResetRegistry();
        WriteHive(c.bytes);
        Load(Hive());
        const std::string loaded = Export();
        // An export with nothing but the header would make each comparison below pass without
        // testing anything.
        ASSERT_NE(loaded, std::string(kHeader)) << "the case must hold keys";
        // Replaces the case's own file by the saved form. From here on the original encoding is
        // gone, so the second load reads only what the saver wrote.
        Save(Hive());
        const std::string saved = testing_support::ReadWholeFile(Hive());
        host::ResetRegistry();
        Load(Hive());
        EXPECT_EQ(Export(), loaded);
        Save(Hive());
        // The comparison of exports can miss a lone surrogate turned into U+FFFD, as both print
        // alike; the bytes of the second save cannot.
        EXPECT_EQ(testing_support::ReadWholeFile(Hive()), saved);
    }
}

TEST_F(HiveFileTest, MalformedFilesAreRefusedNamingTheLineAndChangeNothing) {
    // Lines 3 and 4 are a valid section, so that applying part of a file would show.
    const std::string prefix =
        std::string(kHeader) + "[HKEY_CURRENT_USER\\Before]\n\"v\"=dword:1\n";
    // One level more than the 512 that a hive may hold; the root is not counted.
    std::string tooDeep = "[HKEY_CURRENT_USER";
    for (int level = 0; level < 513; ++level) {
        tooDeep += "\\k";
    }
    struct Case {
        const char* label;
        std::string bytes;
        int line;
        std::string message;
    };
    const Case cases[] = {
        {"no header", "[HKEY_CURRENT_USER\\A]\n", 1, "the first line must be"},
        {"other version", "Windows Registry Editor Version 4.00\n\n", 1, "the first line must be"},
        {"section without ]", prefix + "[HKEY_CURRENT_USER\\A\n", 5, "must end with ']'"},
        {"unknown root", prefix + "[HKEY_NOWHERE\\A]\n", 5, "unknown root key \"HKEY_NOWHERE\""},
        {"abbreviated root", prefix + "[HKCU\\A]\n", 5, "unknown root key \"HKCU\""},
        {"empty key name", prefix + "[HKEY_CURRENT_USER\\A\\\\B]\n", 5, "empty key name"},
        {"trailing backslash", prefix + "[HKEY_CURRENT_USER\\A\\]\n", 5, "empty key name"},
        {"key deletion", prefix + "[-HKEY_CURRENT_USER\\Before]\n", 5, "not deletions"},
        {"key name too long", prefix + "[HKEY_CURRENT_USER\\" + std::string(256, 'x') + "]\n", 5,
         "longer than 255"},
        {"key too deep", prefix + tooDeep + "]\n", 5, "deeper than 512"},
        {"value before any section", std::string(kHeader) + "\"a\"=\"b\"\n", 3, "must follow"},
        {"indented section", prefix + "  [HKEY_CURRENT_USER\\A]\n", 5, "expected a section"},
        {"stray text", prefix + "junk\n", 5, "expected a section"},
        {"no '='", prefix + "\"a\" \"b\"\n", 5, "expected '='"},
        {"unterminated name", prefix + "\"a=1\n", 5, "unterminated string"},
        {"unterminated string", prefix + "\"a\"=\"b\n", 5, "unterminated string"},
        {"string ends in a backslash", prefix + "\"a\"=\"b\\\n", 5, "unterminated string"},
        {"unknown escape", prefix + "\"a\"=\"\\n\"\n", 5, "unknown escape"},
        {"text after the string", prefix + "\"a\"=\"b\" x\n", 5, "unexpected text"},
        {"value deletion", prefix + "\"v\"=-\n", 5, "not deletions"},
        {"unknown data", prefix + "\"a\"=qword:1\n", 5, "unknown value data"},
        {"dword without digits", prefix + "\"a\"=dword:\n", 5, "one to eight hex digits"},
        {"dword of nine digits", prefix + "\"a\"=dword:123456789\n", 5, "one to eight hex digits"},
        {"dword with a bad digit", prefix + "\"a\"=dword:1234567g\n", 5, "unexpected text"},
        {"bad hex digit", prefix + "\"a\"=hex:0g\n", 5, "expected ','"},
        {"three-digit byte", prefix + "\"a\"=hex:123\n", 5, "one or two digits"},
        {"doubled comma", prefix + "\"a\"=hex:01,,02\n", 5, "expected a hex byte"},
        {"trailing comma", prefix + "\"a\"=hex:01,\n", 5, "expected a hex byte"},
        {"bad type", prefix + "\"a\"=hex(x):00\n", 5, "hex(N)"},
        {"type of nine digits", prefix + "\"a\"=hex(123456789):00\n", 5, "hex(N)"},
        {"no ':' after the type", prefix + "\"a\"=hex(2)00\n", 5, "expected ':'"},
        {"bad continuation line", prefix + "\"a\"=hex:01,\\\n  zz\n", 6, "expected a hex byte"},
        {"text after the backslash", prefix + "\"a\"=hex:01,\\ 02\n", 5, "unexpected text"},
        {"continuation past the end", prefix + "\"a\"=hex:01,\\", 5, "past the end"},
        {"invalid UTF-8", prefix + "\n\"a\"=\"\xFF\"\n", 6, "not valid UTF-8"},
        {"UTF-16 cut in a character",
         Utf16File(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n") + "x",
         4, "middle of a character"},
        // Names that the registry would cut at a NUL, or that no line of a saved hive can hold.
        {"CR in a key name", prefix + "[HKEY_CURRENT_USER\\A\rB]\n", 5,
         "key name \"A\\u000DB\" holds a line break"},
        {"CR ending a key name", prefix + "[HKEY_CURRENT_USER\\A\r]\r\n", 5,
         "key name \"A\\u000D\" holds a line break"},
        {"NUL in a key name", prefix + "[HKEY_CURRENT_USER\\A"s + '\0' + "one]\n", 5,
         "key name \"A\\u0000one\" holds a NUL"},
        {"NUL opening a key name", prefix + "[HKEY_CURRENT_USER\\"s + '\0' + "x]\n", 5,
         "key name \"\\u0000x\" holds a NUL"},
        {"CR in a value name", prefix + "\"a\rb\"=dword:1\n", 5,
         "value name \"a\\u000Db\" holds a line break"},
        {"NUL in a value name", prefix + "\"a"s + '\0' + "b\"=dword:1\n", 5,
         "value name \"a\\u0000b\" holds a NUL"},
        {"NUL in a value name in UTF-16",
         Utf16File(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n"
                   u"\"x\\\\\0y\"=\"v\"\r\n"sv),
         4, "value name \"x\\\\\\u0000y\" holds a NUL"},
        {"CR in a root key name", prefix + "[HKEY_CURRENT_USER\r\\A]\n", 5,
         "unknown root key \"HKEY_CURRENT_USER\\u000D\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host::ResetRegistry();
        const std::string before = Export();
        WriteHive(c.bytes);
        std::string error;
        EXPECT_FALSE(host::LoadHive(Hive(), error));
        // The form is PATH:LINE: followed by the message. Failures that belong to no line, such as
        // a path that can't be read, leave the number out.
        EXPECT_TRUE(error.starts_with(Hive().string() + ":" + std::to_string(c.line) + ": "))
            << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
        EXPECT_EQ(Export(), before);
        EXPECT_EQ(testing_support::ReadWholeFile(Hive()), c.bytes);
    }
}

TEST_F(HiveFileTest, RegistryFailureWhileLoadingNamesTheLine) {
    WriteHive(std::string(kHeader) +
              "[HKEY_CURRENT_USER\\A]\n\"a\"=dword:1\n\n[HKEY_CURRENT_USER\\B]\n\"b\"=dword:2\n");
    struct Case {
        host::RegistryCall call;
        std::string message;
    };
    const Case cases[] = {
        {host::RegistryCall::CreateKeyEx, ":6: cannot create key HKEY_CURRENT_USER\\B: "},
        {host::RegistryCall::SetValueEx, ":7: cannot set a value of key HKEY_CURRENT_USER\\B: "},
    };
    for (const Case& c : cases) {
        host::ResetRegistry();
        // The 2 makes the second call of the function fail: the one for A goes through and the one
        // for B is refused with error 5. The test says nothing about what A leaves in the
        // registry.
        host::FailRegistryCall(c.call, 2, ERROR_ACCESS_DENIED);
        std::string error;
        EXPECT_FALSE(host::LoadHive(Hive(), error));
        EXPECT_EQ(error, Hive().string() + c.message + "registry error 5");
    }
}

TEST_F(HiveFileTest, PlansAndRefusalsThatDoNotStrikeChangeNoLoadOrSave) {
    // 511 levels would be allowed below an ordinary root. HKEY_CLASSES_ROOT is a view of
    // SOFTWARE\Classes, which adds two, and 513 is past the limit of 512.
    std::string deepClass = "[HKEY_CLASSES_ROOT";
    for (int level = 0; level < 511; ++level) {
        deepClass += "\\k";
    }
    struct Case {
        const char* label;
        std::string hive;
        // A key made between the load and the save, when not empty.
        std::u16string madeKey;
    };
    // Sections out of tree order, paths that share a prefix but not a component, names that
    // differ in case only, the views beside their root, and a root section among them.
    const std::string tangled = std::string(kHeader) +
                                "[HKEY_CURRENT_USER\\A\\B\\C]\n\"v\"=\"1\"\n"
                                "[HKEY_CURRENT_USER\\A]\n"
                                "[HKEY_CURRENT_USER\\a\\b\\D]\n\"w\"=dword:2\n"
                                "[HKEY_CURRENT_USER\\A\\B]\n@=\"d\"\n\"v\"=\"x\"\n\"V\"=hex:01,02\n"
                                "[HKEY_CURRENT_USER\\A\\BC]\n\"bc\"=\"\"\n"
                                "[HKEY_CURRENT_USER\\A\\B\\C\\E]\n"
                                "[HKEY_CLASSES_ROOT\\.ext]\n@=\"file\"\n"
                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.EXT\\Sub]\n"
                                "[HKEY_CURRENT_USER]\n\"top\"=hex(7):61,00,00,00,00,00\n"
                                "[HKEY_CURRENT_CONFIG\\Setting]\n"
                                "[HKEY_CURRENT_USER\\A\\B\\C]\n\"v\"=\"2\"\n";
    // The three cases cover a load and save of a tangled file, a load that meets a path too deep,
    // and a save that meets a name with a line feed.
    const Case cases[] = {
        {"tangled sections", tangled, u""},
        {"a key too deep below a view", tangled + deepClass + "]\n", u""},
        {"a key name that cannot be saved", tangled, u"A\\B\\x\ny"},
    };
    struct Arrangement {
        const char* label;
        std::function<void()> arrange;
    };
    // Each case runs once under every arrangement, and the first, with nothing planned, sets what
    // the others must equal. None of the rest may strike: the planned failures wait for call
    // number 10 000, far more than these small hives need, and the refused key is in none of them.
    const Arrangement arrangements[] = {
        {"nothing planned", [] {}},
        {"failures planned for later calls",
         [] {
             host::FailRegistryCall(host::RegistryCall::CreateKeyEx, 10'000, ERROR_ACCESS_DENIED);
             host::FailRegistryCall(host::RegistryCall::EnumValue, 10'000, ERROR_ACCESS_DENIED);
         }},
        {"another key refuses rights",
         [] { host::RefuseKeyAccess(HKEY_USERS, u"Elsewhere", KEY_ALL_ACCESS); }},
    };
    // What a load and the save after it did.
    struct Run {
        bool loaded = false;
        std::string loadError;
        testing_support::RegistryCallCounts loadCalls{};
        REGSAM createAccess = 0;
        unsigned openHandles = 0;
        std::string registry;
        bool saved = false;
        std::string saveError;
        testing_support::RegistryCallCounts saveCalls{};
        REGSAM openAccess = 0;
        std::string bytes;
        bool operator==(const Run&) const = default;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<Run> first;
        for (const Arrangement& arrangement : arrangements) {
            SCOPED_TRACE(arrangement.label);
            host::ResetRegistry();
            // Each run starts without a hive from the run before, so a failed save cannot be
            // mistaken for one that wrote a file.
            fs::remove(Hive());
            arrangement.arrange();
            const fs::path source = scratch_.Write("source.reg", c.hive);
            Run run;
            run.loaded = host::LoadHive(source, run.loadError);
            // Read before anything else touches the registry: making the extra key and dumping the
            // trees are calls as well and must not count as part of the load.
            run.loadCalls = testing_support::CurrentRegistryCallCounts();
            run.createAccess = host::LastRegistryAccess(host::RegistryCall::CreateKeyEx);
            run.openHandles = host::OpenKeyHandleCount();
            // The name with a line feed could not come from the file, since a load refuses it, so
            // it is made here, between the load and the save.
            if (!c.madeKey.empty()) {
                CreateKey(HKEY_CURRENT_USER, c.madeKey);
            }
            run.registry = testing_support::DumpTree(HKEY_CURRENT_USER) +
                           testing_support::DumpTree(HKEY_LOCAL_MACHINE);
            const testing_support::RegistryCallCounts before =
                testing_support::CurrentRegistryCallCounts();
            run.saved = host::SaveHive(Hive(), run.saveError);
            const testing_support::RegistryCallCounts after =
                testing_support::CurrentRegistryCallCounts();
            // The counts go on from the load, the extra key and the dumps, so the calls of the
            // save alone are the difference of the two readings.
            for (std::size_t i = 0; i < after.size(); ++i) {
                run.saveCalls[i] = after[i] - before[i];
            }
            run.openAccess = host::LastRegistryAccess(host::RegistryCall::OpenKeyEx);
            // After a failed save there is no hive to read, since the old one was removed at the
            // start of the run.
            run.bytes = run.saved ? testing_support::ReadWholeFile(Hive()) : "";
            // The run with nothing planned becomes the measure for the rest. It has nothing to be
            // compared with, so it is only checked for having created and opened keys at all.
            if (!first) {
                first = run;
                // The cases exercise what they are named for.
                EXPECT_NE(CallsOf(run.loadCalls, host::RegistryCall::CreateKeyEx), 0u);
                EXPECT_NE(CallsOf(run.saveCalls, host::RegistryCall::OpenKeyEx), 0u);
                continue;
            }
            // Compared field by field, so that a failure names what differs. Call counts and
            // access rights are held to the same standard as results: a plan that never strikes
            // must not even change how the work is done.
            EXPECT_EQ(run.loaded, first->loaded);
            EXPECT_EQ(run.loadError, first->loadError);
            EXPECT_EQ(run.loadCalls, first->loadCalls);
            EXPECT_EQ(run.createAccess, first->createAccess);
            EXPECT_EQ(run.openHandles, first->openHandles);
            EXPECT_EQ(run.registry, first->registry);
            EXPECT_EQ(run.saved, first->saved);
            EXPECT_EQ(run.saveError, first->saveError);
            EXPECT_EQ(run.saveCalls, first->saveCalls);
            EXPECT_EQ(run.openAccess, first->openAccess);
            EXPECT_EQ(run.bytes, first->bytes);
        }
    }
}

TEST_F(HiveFileTest, MissingOrEmptyFileIsAnEmptyRegistry) {
    const std::string empty = Export();
    // A missing file and a missing directory both load without an error, as does the empty file
    // below, although it has no header line.
    for (const fs::path& path : {Hive(), scratch_.Path() / "no such directory" / "registry.reg"}) {
        Load(path);
        EXPECT_EQ(Export(), empty);
    }
    WriteHive("");
    Load(Hive());
    EXPECT_EQ(Export(), empty);

    std::string error;
    // A directory is there but can't be read as a file, so it is an error and not an empty
    // registry. This keeps a wrong path from passing for a new hive.
    EXPECT_FALSE(host::LoadHive(scratch_.Path(), error));
    EXPECT_TRUE(error.starts_with(scratch_.Path().string() + ": cannot read")) << error;
}

TEST_F(HiveFileTest, SaveReplacesTheHiveKeepingItsPermissions) {
    // Not a valid hive, so the load further down can succeed only if the save replaced the whole
    // file.
    WriteHive("old");
    // The save puts a new file in the place of the old one, so the mode has to be carried over; it
    // would not stay by itself.
    ASSERT_EQ(::chmod(Hive().c_str(), 0640), 0);
    SetValue(HKEY_CURRENT_USER, u"New", u"v", REG_SZ, StringBytes(u"x"));
    Save(Hive());

    host::ResetRegistry();
    Load(Hive());
    EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, u"New", u"v"), (StoredValue{REG_SZ, StringBytes(u"x")}));
    struct stat status {};
    ASSERT_EQ(::stat(Hive().c_str(), &status), 0);
    // The mask drops the bits for the kind of file and keeps the permissions with the set-ID and
    // sticky bits, so that none of those may be gained either.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"registry.reg"});
}

TEST_F(HiveFileTest, FailedSaveLeavesTheHiveAsItWas) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string message;
    };
    // HKEY_CURRENT_USER and New have no values, so the first EnumValue call is the one for Secret,
    // which is why the message names that key. In a key's path a backslash separates names, so the
    // fifth case makes a key with a subkey x and the message names the first of them. In a value's
    // name it is an ordinary character and is shown doubled.
    const Case cases[] = {
        {"registry read fails",
         [] { host::FailRegistryCall(host::RegistryCall::EnumValue, 1, ERROR_OUTOFMEMORY); },
         "cannot read the values of key HKEY_CURRENT_USER\\New\\Secret: registry error 14"},
        {"key refuses reading",
         [] { host::RefuseKeyAccess(HKEY_CURRENT_USER, u"New\\Secret", KEY_QUERY_VALUE); },
         "cannot open key HKEY_CURRENT_USER\\New\\Secret: registry error 5"},
        {"key name with a line break", [] { CreateKey(HKEY_CURRENT_USER, u"New\\a\nb"); },
         "its name holds a line break"},
        {"value name with a line break",
         [] { SetValue(HKEY_CURRENT_USER, u"New", u"a\rb", REG_NONE, {}); },
         "its name holds a line break"},
        // The message shows the name on one line, escaped as the token listing escapes it.
        {"key name with controls and a lone surrogate",
         [] { CreateKey(HKEY_CURRENT_USER, u"New\\\xD800\t\r\\x"); },
         "cannot write key HKEY_CURRENT_USER\\New\\\\uD800\\u0009\\u000D: its name holds a line "
         "break"},
        {"value name with a backslash and a line feed",
         [] { SetValue(HKEY_CURRENT_USER, u"New", u"a\\b\n", REG_NONE, {}); },
         "cannot write value \"a\\\\b\\u000A\" of key HKEY_CURRENT_USER\\New: its name holds a "
         "line break"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host::ResetRegistry();
        WriteHive("old");
        SetValue(HKEY_CURRENT_USER, u"New\\Secret", u"v", REG_SZ, StringBytes(u"x"));
        // Comes after the valid value is set, so that a planned failure or a refused right meets
        // the save and not the preparation.
        c.arrange();
        std::string error;
        EXPECT_FALSE(host::SaveHive(Hive(), error));
        EXPECT_TRUE(error.starts_with(Hive().string() + ": ")) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << "one line: " << error;
        // The old content and the lack of any other file show together that the work was done
        // beside the hive and cleared away again.
        EXPECT_EQ(testing_support::ReadWholeFile(Hive()), "old");
        EXPECT_EQ(Entries(), std::vector<std::string>{"registry.reg"});
    }
}

TEST_F(HiveFileTest, ALargeRegistrySavesAsItExportsAndFailsWholeOnALateBadName) {
    // Far more text than the save holds in memory at once.
    for (int i = 0; i < 20'000; ++i) {
        // The three letters come from i in base 26, the lowest first: 0 gives KAAA, 1 gives KBAA
        // and 26 gives KABA.
        SetValue(HKEY_CURRENT_USER,
                 u"Many\\K" + std::u16string(1, u'A' + i % 26) +
                     std::u16string(1, u'A' + i / 26 % 26) + std::u16string(1, u'A' + i / 676),
                 u"value", REG_SZ, StringBytes(u"some text to fill the hive"));
    }
    WriteHive("old");
    Save(Hive());
    std::u16string text = FromUtf16File(testing_support::ReadWholeFile(Hive()));
    std::erase(text, u'\r');
    EXPECT_EQ(Utf8(text), Export());
    // Makes sure that the hive is large enough for the test to mean something. A key takes about
    // 68 units here, so the text has some 1.3 million.
    EXPECT_GT(text.size(), 1'000'000u);

    const fs::path missing = scratch_.Path() / "no such directory" / "registry.reg";
    struct Case {
        const char* label;
        fs::path hive;
        bool badName;
        std::string message;
    };
    // A name the save cannot write comes last, after most of the text; it is reported before a
    // file that cannot be made.
    const Case cases[] = {
        {"bad name", Hive(), true, Hive().string() + ": cannot write key HKEY_USERS\\a\\u000Ab"},
        {"bad name and no directory", missing, true,
         missing.string() + ": cannot write key HKEY_USERS\\a\\u000Ab"},
        {"no directory", missing, false, missing.string() + ".tmp-"},
    };
    // The registry is not reset between the cases, since filling it again would be slow, so each
    // case must put it back as it found it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WriteHive("old");
        if (c.badName) {
            CreateKey(HKEY_USERS, u"a\nb");
        }
        std::string error;
        EXPECT_FALSE(host::SaveHive(c.hive, error));
        EXPECT_TRUE(error.starts_with(c.message)) << error;
        // The message about the temporary file must appear exactly when no name is bad: with a bad
        // name and a missing directory together, the name has to win.
        EXPECT_EQ(error.find("cannot create the temporary file") != std::string::npos, !c.badName)
            << error;
        EXPECT_EQ(testing_support::ReadWholeFile(Hive()), "old");
        EXPECT_EQ(Entries(), std::vector<std::string>{"registry.reg"});
        // Takes the bad name out again; the last case expects a registry in which only the missing
        // directory is wrong.
        RegDeleteKeyW(HKEY_USERS, u"a\nb");
    }
}

TEST_F(HiveFileTest, FailedWriteOrRenameRemovesTheTemporaryFile) {
    WriteHive("old");
    // 4096 bytes take more than 12 000 characters as hex, far past the limit of 100 bytes set
    // below.
    SetValue(HKEY_CURRENT_USER, u"Big", u"b", REG_BINARY, std::vector<BYTE>(4096));

    // A child process may not write files past 100 bytes: the write fails half-way.
    const pid_t child = ::fork();
    // The limit is set in a child because it holds for the whole process from then on; in the test
    // process it would also break the writes of every later test.
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the
        // process, so SaveHive gets the chance to clean up. The next test leaves the signal alone
        // to take that chance away.
        const rlimit limit{100, 100};
        ::signal(SIGXFSZ, SIG_IGN);
        std::string error;
        // The limit has to be in place before the save is tried, so the order of the terms
        // matters. The child can report only through its exit code, and it leaves with _exit so
        // that it neither runs further tests nor removes the scratch directory that the parent
        // still uses.
        const bool refused = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                             !host::SaveHive(Hive(), error) &&
                             error.find("cannot write the temporary file") != std::string::npos;
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(testing_support::ReadWholeFile(Hive()), "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"registry.reg"});

    // A directory in the hive's place cannot be replaced.
    const fs::path occupied = scratch_.Path() / "occupied";
    // The entry inside shows afterwards that the directory was left alone and not emptied to make
    // room.
    fs::create_directories(occupied / "inside");
    std::string error;
    EXPECT_FALSE(host::SaveHive(occupied, error));
    EXPECT_TRUE(error.starts_with(occupied.string() + ": cannot replace the hive")) << error;
    EXPECT_TRUE(fs::is_directory(occupied / "inside"));
    // This failure comes after the temporary file has been written in full, at the last step of
    // the save, and the file must be removed in that case as well.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"occupied", "registry.reg"}));
}

TEST_F(HiveFileTest, TheNextWriterRemovesWhatAWriterKilledDuringASaveLeft) {
    WriteHive("old");
    SetValue(HKEY_CURRENT_USER, u"Big", u"b", REG_BINARY, std::vector<BYTE>(4096));

    // A writer that may not write files past 100 bytes is killed half-way through its save.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Dying of SIGXFSZ may write a core file, which could land among the files the test counts
        // or just slow it down; a limit of 0 prevents that.
        const rlimit noCore{0, 0};
        const rlimit limit{100, 100};
        std::string error;
        // The lock is taken as a real writer would, which leaves the lock file behind. The lock
        // itself ends with the process, so the parent can take it afterwards.
        const auto lock = host::HiveLock::Acquire(Hive(), host::HiveLock::Mode::Exclusive, error);
        if (lock && ::setrlimit(RLIMIT_CORE, &noCore) == 0 &&
            ::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
            host::SaveHive(Hive(), error);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit code of 1 would mean that the child got past the save or never reached it, and then
    // no half-written file would be there to test.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    const std::vector<std::string> left = Entries();
    ASSERT_EQ(left.size(), 3u);
    // The file's name holds the ID of the process that wrote it, so it must be that of the child.
    EXPECT_TRUE(left[2].starts_with("registry.reg.tmp-" + std::to_string(child) + "-")) << left[2];

    // A reader leaves it; the next writer removes it when it takes the lock, before it saves.
    std::string error;
    std::optional<host::HiveLock> lock =
        host::HiveLock::Acquire(Hive(), host::HiveLock::Mode::Shared, error);
    ASSERT_TRUE(lock) << error;
    EXPECT_EQ(Entries(), left);
    // The reader's lock has to go first: even within one process the exclusive lock would wait for
    // it, and the test would hang.
    lock.reset();
    lock = host::HiveLock::Acquire(Hive(), host::HiveLock::Mode::Exclusive, error);
    ASSERT_TRUE(lock) << error;
    // The leftover file is gone as soon as the lock is held, before any save. The lock file stays,
    // and so does the old hive.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));
    EXPECT_EQ(testing_support::ReadWholeFile(Hive()), "old");
    Save(Hive());
    EXPECT_EQ(Entries(), (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));
}

TEST_F(HiveFileTest, AWritersLockRemovesOnlyTheTemporaryFilesOfItsHive) {
    // Named as the saver names the temporary files of this hive: "HIVE.tmp-PID-N".
    const std::vector<std::string> temporaries = {
        "registry.reg.tmp-1-0",
        "registry.reg.tmp-4242-17",
        "registry.reg.tmp-4194304-1234567890",
    };
    // Other files, however alike: other hives' temporaries, other spellings of the numbers.
    const std::vector<std::string> others = {
        "registry.reg.tmp-",      "registry.reg.tmp-12",
        "registry.reg.tmp-12-",   "registry.reg.tmp--3",
        "registry.reg.tmp-0-1",   "registry.reg.tmp-012-1",
        "registry.reg.tmp-12-01", "registry.reg.tmp-+1-2",
        "registry.reg.tmp-1-2-3", "registry.reg.tmp-1-2.bak",
        "registry.reg.tmp-1-2 ",  "registry.reg.tmp-x-1",
        "registry.reg.TMP-1-2",   "registry.reg.tmp-1-2.tmp-3-4",
        "registry.tmp-1-2",       "xregistry.reg.tmp-1-2",
        "other.reg.tmp-1-2",
    };
    for (const std::string& name : temporaries) {
        scratch_.Write(name, "partial");
    }
    for (const std::string& name : others) {
        scratch_.Write(name, "keep");
    }
    // A hive of its own under a temporary's name (tools lock it), a directory and a symbolic
    // link are not files a saver left.
    scratch_.Write("registry.reg.tmp-7-7", "a hive");
    // The lock file beside it marks registry.reg.tmp-7-7 as a hive in its own right, though its
    // name fits the pattern exactly.
    scratch_.Write("registry.reg.tmp-7-7.lock", "");
    fs::create_directory(scratch_.Path() / "registry.reg.tmp-8-8");
    // The link points to one of the files to keep, so following it when removing would show as
    // well.
    fs::create_symlink(scratch_.Path() / "other.reg.tmp-1-2",
                       scratch_.Path() / "registry.reg.tmp-9-9");
    WriteHive("hive");

    // Worked out from what is really there: all entries less the three temporaries, plus the lock
    // file that the writer will make. A file added above is thus expected to stay without being
    // listed again.
    std::vector<std::string> expected = Entries();
    std::erase_if(expected, [&](const std::string& name) {
        return std::find(temporaries.begin(), temporaries.end(), name) != temporaries.end();
    });
    expected.push_back("registry.reg.lock");
    std::sort(expected.begin(), expected.end());

    std::string error;
    std::optional<host::HiveLock> lock =
        host::HiveLock::Acquire(Hive(), host::HiveLock::Mode::Shared, error);
    ASSERT_TRUE(lock) << error;
    // A reader must remove nothing, since its lock doesn't make it the only one at work on the
    // hive.
    for (const std::string& name : temporaries) {
        EXPECT_TRUE(fs::exists(scratch_.Path() / name)) << "a reader removed " << name;
    }
    lock.reset();
    lock = host::HiveLock::Acquire(Hive(), host::HiveLock::Mode::Exclusive, error);
    ASSERT_TRUE(lock) << error;
    EXPECT_EQ(Entries(), expected);
    // The names alone would not show a file that was emptied or written anew, so the contents are
    // compared too.
    for (const std::string& name : others) {
        EXPECT_EQ(testing_support::ReadWholeFile(scratch_.Path() / name), "keep") << name;
    }
    EXPECT_EQ(testing_support::ReadWholeFile(Hive()), "hive");
}

TEST_F(HiveFileTest, ExportFindsAKeyExactlyWhenTheRegistryOpensIt) {
    for (const std::u16string name : {u"Straße", u"Kid"}) {
        CreateKey(HKEY_CURRENT_USER, u"Names\\" + name);
    }
    struct Case {
        std::u16string probe;
        // The stored name the export shows; empty when the registry has no such key.
        std::u16string stored;
    };
    const Case cases[] = {
        {u"Straße", u"Straße"},
        {u"STRAßE", u"Straße"},
        // Folding case fully would take these for "Straße"; the registry compares unit by unit.
        {u"STRASSE", u""},
        {u"strasse", u""},
        {u"KID", u"Kid"},
        // The upper case of the dotless i is I, though the two do not fold to the same letter.
        {u"KıD", u"Kid"},
        {u"K\u0130D", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.probe));
        const std::u16string path = u"Names\\" + c.probe;
        HKEY key = nullptr;
        // The registry itself is asked first and its answer checked against the table, so the
        // export is measured by what the registry does and not just by what the test expects.
        const LONG opened = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
        if (opened == ERROR_SUCCESS) {
            RegCloseKey(key);
        }
        ASSERT_EQ(opened == ERROR_SUCCESS, !c.stored.empty()) << "the registry disagrees";
        std::string text;
        std::string error;
        const bool exported = host::ExportHive(u"HKEY_CURRENT_USER\\" + path, text, error);
        EXPECT_EQ(exported, !c.stored.empty()) << error;
        if (exported) {
            // Shows the name as it was created and not as it was asked for: "STRAßE" finds the
            // key, but the section says "Straße".
            EXPECT_EQ(text, std::string(kHeader) + "[HKEY_CURRENT_USER\\Names\\" + Utf8(c.stored) +
                                "]\n\n");
        } else {
            EXPECT_TRUE(error.starts_with("no such key: ")) << error;
        }
    }
}

TEST_F(HiveFileTest, ExportOfAKeyHoldsItAndWhatLiesBelowItAsStored) {
    SetValue(HKEY_CURRENT_USER, u"Software\\Tarvon", u"v", REG_DWORD, {1, 0, 0, 0});
    SetValue(HKEY_CURRENT_USER, u"Software\\Tarvon\\Sub", u"w", REG_SZ, StringBytes(u"x"));
    // Begins with the same letters as the exported key but is its neighbour, so it must not appear
    // in the export.
    SetValue(HKEY_CURRENT_USER, u"Software\\TarvonX", u"other", REG_SZ, StringBytes(u"y"));
    SetValue(HKEY_CLASSES_ROOT, u".tvn", u"", REG_SZ, StringBytes(u"Tarvon.File"));

    EXPECT_EQ(Export(u"hkey_current_user\\SOFTWARE\\tarvon"),
              std::string(kHeader) +
                  "[HKEY_CURRENT_USER\\Software\\Tarvon]\n\"v\"=dword:00000001\n\n"
                  "[HKEY_CURRENT_USER\\Software\\Tarvon\\Sub]\n\"w\"=\"x\"\n\n");
    // A key asked for through a view keeps the name of that view in its section and is not shown
    // below HKEY_LOCAL_MACHINE.
    EXPECT_EQ(Export(u"HKEY_CLASSES_ROOT\\.TVN"),
              std::string(kHeader) + "[HKEY_CLASSES_ROOT\\.tvn]\n@=\"Tarvon.File\"\n\n");
    // An empty root still gets its section when it is asked for by name, while the export of the
    // whole registry leaves empty roots out.
    EXPECT_EQ(Export(u"HKEY_USERS"), std::string(kHeader) + "[HKEY_USERS]\n\n");

    // The two messages tell a well-formed path with no key behind it from text that can't be a
    // path: an abbreviated root, an empty name between or after backslashes, or nothing at all.
    const std::pair<std::u16string, std::string> refused[] = {
        {u"HKEY_CURRENT_USER\\Software\\Nothing", "no such key: "},
        {u"HKEY_CURRENT_USER\\Software\\Tarvon\\Sub\\Deeper", "no such key: "},
        {u"HKCU\\Software", "not a key name"},
        {u"HKEY_CURRENT_USER\\\\Software", "not a key name"},
        {u"HKEY_CURRENT_USER\\Software\\", "not a key name"},
        {u"", "not a key name"},
    };
    for (const auto& [key, message] : refused) {
        SCOPED_TRACE(Utf8(key));
        // A value that no export could give, so that any change to the caller's text by a failed
        // export shows.
        std::string text = "unchanged";
        std::string error;
        EXPECT_FALSE(host::ExportHive(key, text, error));
        EXPECT_TRUE(error.starts_with(message)) << error;
        EXPECT_EQ(text, "unchanged");
    }
}

TEST_F(HiveFileTest, HiveListsNonEmptyRootsAndKeysInCaseInsensitiveDepthFirstOrder) {
    std::vector<std::string> sections;
    for (const std::string& line : Lines(Export())) {
        if (line.starts_with("[HKEY_CURRENT_USER") || line.starts_with("[HKEY_USERS")) {
            sections.push_back(line);
        }
    }
    EXPECT_TRUE(sections.empty());

    // "A\z" creates A and "a\Y" then finds it, so both subkeys lie below one key that keeps its
    // first spelling. Comparing by unit would put C before b; the expected order is A, b, C.
    for (const std::u16string name : {u"b", u"A\\z", u"C", u"a\\Y"}) {
        CreateKey(HKEY_CURRENT_USER, u"Order\\" + name);
    }
    CreateKey(HKEY_USERS, u"X");
    CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvon");
    std::vector<std::string> roots;
    for (const std::string& line : Lines(Export())) {
        if (line.starts_with("[HKEY_CURRENT_USER") || line.starts_with("[HKEY_USERS")) {
            sections.push_back(line);
        }
        // A section without a backslash names a root alone. The roots are gathered apart from the
        // sections because HKEY_LOCAL_MACHINE may hold keys that this test doesn't list.
        if (line.starts_with("[") && line.find('\\') == std::string::npos) {
            roots.push_back(line);
        }
    }
    EXPECT_EQ(sections, (std::vector<std::string>{
                            "[HKEY_CURRENT_USER]", "[HKEY_CURRENT_USER\\Order]",
                            "[HKEY_CURRENT_USER\\Order\\A]", "[HKEY_CURRENT_USER\\Order\\A\\Y]",
                            "[HKEY_CURRENT_USER\\Order\\A\\z]", "[HKEY_CURRENT_USER\\Order\\b]",
                            "[HKEY_CURRENT_USER\\Order\\C]", "[HKEY_USERS]", "[HKEY_USERS\\X]"}));
    EXPECT_EQ(roots, (std::vector<std::string>{"[HKEY_CURRENT_USER]", "[HKEY_LOCAL_MACHINE]",
                                               "[HKEY_USERS]"}));
}

TEST_F(HiveFileTest, LocksExcludeEachOtherUnlessBothAreShared) {
    using Mode = host::HiveLock::Mode;
    // Writers lock the lock file and the hive file; readers only the hive file, which they open
    // for reading, so that they create nothing.
    struct Case {
        // The mode in which HiveLock holds the hive while the probe is made.
        Mode held;
        // Whether the probe goes to the lock file or to the hive file itself.
        bool lockFile;
        // The flock operation to try, to which LOCK_NB is added.
        int probe;
        bool excluded;
    };
    // A writer shuts out even a shared lock on the hive file, so readers wait for it without ever
    // touching the lock file. The last row shows the other side of that: while a reader holds the
    // hive, the lock file is free.
    const Case cases[] = {
        {Mode::Exclusive, true, LOCK_EX, true},  {Mode::Exclusive, false, LOCK_EX, true},
        {Mode::Exclusive, false, LOCK_SH, true}, {Mode::Shared, false, LOCK_EX, true},
        {Mode::Shared, false, LOCK_SH, false},   {Mode::Shared, true, LOCK_EX, false},
    };
    WriteHive("");
    // Opened here apart from HiveLock: a flock lock belongs to the opened file and not to the
    // process, so these descriptors conflict with the lock as those of another process would.
    host::UniqueFd lockFile(
        ::open(host::HiveLock::LockFilePath(Hive()).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666));
    const host::UniqueFd hiveFile(::open(Hive().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(lockFile.valid() && hiveFile.valid());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << static_cast<int>(c.held) << ", probe "
                                        << c.probe << (c.lockFile ? " on the lock file" : ""));
        std::string error;
        std::optional<host::HiveLock> lock = host::HiveLock::Acquire(Hive(), c.held, error);
        ASSERT_TRUE(lock) << error;
        const int probe = c.lockFile ? lockFile.get() : hiveFile.get();
        // LOCK_NB makes a lock that is taken fail at once; without it the probe would wait for a
        // lock held by this same thread. A probe that succeeds is unlocked right after, or the
        // next round could not get its own lock.
        EXPECT_EQ(::flock(probe, c.probe | LOCK_NB) != 0, c.excluded);
        ::flock(probe, LOCK_UN);
        lock.reset();
        // Once the HiveLock is gone, an exclusive lock must succeed whatever was held before,
        // which shows that no lock outlives the object.
        EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
        ::flock(probe, LOCK_UN);
    }
    // The lock file is taken away, so that the list of entries shows whether a reader makes it
    // again.
    lockFile.Close();
    fs::remove(host::HiveLock::LockFilePath(Hive()));
    std::string error;
    EXPECT_TRUE(host::HiveLock::Acquire(Hive(), Mode::Shared, error)) << error;
    EXPECT_EQ(Entries(), std::vector<std::string>{"registry.reg"});

    // A hive that does not exist cannot be read; a writer starts it.
    fs::remove(Hive());
    EXPECT_FALSE(host::HiveLock::Acquire(Hive(), Mode::Shared, error));
    EXPECT_EQ(error, Hive().string() + ": cannot open the hive: No such file or directory");
    // No hive is there at this point, yet a writer gets its lock, because a first save needs one
    // as well. The directory is not created for it, as the next check shows.
    EXPECT_TRUE(host::HiveLock::Acquire(Hive(), Mode::Exclusive, error)) << error;
    const fs::path nowhere = scratch_.Path() / "missing" / "registry.reg";
    EXPECT_FALSE(host::HiveLock::Acquire(nowhere, Mode::Exclusive, error));
    EXPECT_TRUE(error.starts_with(nowhere.string() + ".lock: cannot open the lock file")) << error;
}

TEST_F(HiveFileTest, AReaderWaitingForAWriterReadsTheHiveItSaved) {
    WriteHive("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Old]\n");
    std::string error;
    std::optional<host::HiveLock> writer =
        host::HiveLock::Acquire(Hive(), host::HiveLock::Mode::Exclusive, error);
    ASSERT_TRUE(writer) << error;
    Load(Hive());
    Create(HKEY_CURRENT_USER, u"New");

    // The reader opens the hive that is there now and waits for its lock, while the writer
    // replaces that file.
    std::optional<host::HiveLock> reader;
    std::string readerError;
    std::thread waiting([&] {
        // The thread writes reader and readerError and the test reads them only after join, so
        // they need no lock of their own.
        reader = host::HiveLock::Acquire(Hive(), host::HiveLock::Mode::Shared, readerError);
    });
    // Gives the reader time to open the old file and start waiting. If it is slower than that, it
    // simply opens the new file and the test still passes, so the delay can't cause a false
    // failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The save puts a new file in place while the reader waits on the old one. Once the writer
    // lets go, the reader gets a lock on a file that is no longer the hive and has to notice this
    // and lock the new one.
    Save(Hive());
    writer.reset();
    waiting.join();
    ASSERT_TRUE(reader) << readerError;

    // The reader holds the new file, which a writer cannot lock now.
    const host::UniqueFd saved(::open(Hive().c_str(), O_RDONLY | O_CLOEXEC));
    // Opened by name, this is the new file. The exclusive lock would succeed if the reader were
    // still holding only the old one.
    EXPECT_NE(::flock(saved.get(), LOCK_EX | LOCK_NB), 0);
    host::ResetRegistry();
    Load(Hive());
    EXPECT_NE(Export().find("[HKEY_CURRENT_USER\\New]"), std::string::npos) << Export();
}

TEST_F(HiveFileTest, ToolsChangingTheHiveAtTheSameTimeLoseNoChange) {
    constexpr int kProcesses = 4;
    constexpr int kRounds = 10;
    std::vector<pid_t> children;
    for (int process = 0; process < kProcesses; ++process) {
        // All the children are started before any is waited for, so that their rounds overlap.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool ok = true;
            for (int round = 0; round < kRounds && ok; ++round) {
                std::string error;
                // Declared inside the loop, the lock is held from before the load until after the
                // save and released at the end of each round. If it covered the save alone, two
                // children could load the same state and the later save would drop the change of
                // the other.
                const auto lock =
                    host::HiveLock::Acquire(Hive(), host::HiveLock::Mode::Exclusive, error);
                // The registry of the child still holds its own last round. Clearing it makes the
                // load show just what the file holds, with the changes of the others.
                host::ResetRegistry();
                ok = lock && host::LoadHive(Hive(), error);
                // Process and round make each name unique, as in "2-7", so every change adds one
                // value and a lost one lowers the count.
                const std::string name = std::to_string(process) + "-" + std::to_string(round);
                HKEY key = nullptr;
                ok = ok &&
                     RegCreateKeyExW(HKEY_CURRENT_USER, u"Counters", 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &key, nullptr) == ERROR_SUCCESS &&
                     RegSetValueExW(key, std::u16string(name.begin(), name.end()).c_str(), 0,
                                    REG_NONE, nullptr, 0) == ERROR_SUCCESS &&
                     RegCloseKey(key) == ERROR_SUCCESS && host::SaveHive(Hive(), error);
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The children worked on copies of their own, so the registry here is still empty and takes
    // everything from the file.
    Load(Hive());
    HKEY key = Create(HKEY_CURRENT_USER, u"Counters");
    // Four processes with ten rounds each must leave 40 values.
    EXPECT_EQ(ValueCount(key), static_cast<DWORD>(kProcesses * kRounds));
}

TEST_F(HiveFileTest, LargeHiveLoadsAndSavesQuickly) {
    for (int branch = 0; branch < 300; ++branch) {
        // The letter and the two digits are unique for each branch: 0 gives BA00 and 299 gives
        // BN11. With 100 leaves in each of the 300 branches this makes 30 000 keys.
        const std::u16string parent = u"Large\\B" + std::u16string(1, u'A' + branch % 26) +
                                      std::u16string(1, u'0' + branch / 26 % 10) +
                                      std::u16string(1, u'0' + branch / 260);
        HKEY key = nullptr;
        for (int leaf = 0; leaf < 100; ++leaf) {
            const std::u16string path = parent + u"\\K" + std::u16string(1, u'0' + leaf / 10) +
                                        std::u16string(1, u'0' + leaf % 10);
            ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            const DWORD number = static_cast<DWORD>(leaf);
            RegSetValueExW(key, u"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
            // The size counts the closing NUL, which c_str provides; without it the value would be
            // saved as a hex list and not as the short quoted line that the count at the end
            // expects.
            RegSetValueExW(key, u"s", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)));
            RegCloseKey(key);
        }
    }
    // The clock starts after the registry is filled, so only saving, loading and saving again are
    // measured.
    const auto start = std::chrono::steady_clock::now();
    Save(Hive());
    host::ResetRegistry();
    Load(Hive());
    Save(Hive());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed.count(), kLargeHiveSeconds);
    // The header takes 2 lines. Large, its 300 branches and the 30 000 leaves each have a heading
    // and a blank line, which is 60 602, and each leaf has two values, which is 60 000: 120 604
    // lines in all. This shows that the quick run didn't drop anything.
    EXPECT_EQ(Lines(Export(u"HKEY_CURRENT_USER\\Large")).size(),
              2 + (1 + 300 + 30'000) * 2 + 30'000 * 2);
}

}  // namespace
