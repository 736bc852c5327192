// evtfmt's message-table parser on good, truncated and hostile tables, and finding a message in
// message files loaded as data.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/res_image.h"
#include "tools/common/utf8.h"
#include "tools/evtfmt/message_table.h"

namespace {

using evtfmt::MessageTable;
using testing_support::ByteWriter;
using testing_support::Id;
using testing_support::PatchU16;
using testing_support::PatchU32;
using testing_support::ResImage;
using testing_support::ScratchDirectory;

// Values for the flags word of an entry. The tests also store an entry with flags 0x0002 and
// expect it to be read as single-byte text, so the parser must not take any nonzero value for
// UTF-16.
constexpr WORD kUnicode = 0x0001;
constexpr WORD kAnsi = 0x0000;

// An entry as a table stores it: length, flags and the bytes given, padded with NULs to a
// multiple of four bytes.
std::string Entry(WORD flags, const std::string& stored) {
    ByteWriter entry;
    // The length counts the four header bytes and the padding: two stored bytes give 4 + 2 = 6,
    // rounded up to 8. The field has 16 bits, so the padded length must stay below 65536.
    entry.U16(static_cast<WORD>(testing_support::AlignUp(4 + stored.size(), 4)));
    entry.U16(flags);
    entry.Bytes(stored);
    // Brings the bytes written up to the length already stored, so that the next entry starts
    // exactly where this length says.
    entry.AlignTo(4);
    return entry.bytes();
}

// Writes the code units without a closing NUL, which lets a test place NULs itself, in the middle
// of an entry for instance. A surrogate pair goes out as its two units.
std::string Utf16(std::u16string_view text) {
    ByteWriter bytes;
    for (const char16_t unit : text) {
        bytes.U16(unit);
    }
    return bytes.bytes();
}

// A UTF-16 entry of text and its NUL.
std::string UnicodeEntry(std::u16string_view text) {
    return Entry(kUnicode, Utf16(text) + std::string(2, '\0'));
}

// Ids run upwards from low, one per entry, so the block's highest id follows from the number of
// entries.
struct BlockLayout {
    DWORD low;
    std::vector<std::string> entries;
};

// A table of blocks, their entries one after another behind the block list.
std::string Table(const std::vector<BlockLayout>& blocks) {
    ByteWriter table;
    table.U32(static_cast<std::uint32_t>(blocks.size()));
    // The entries start behind the four-byte count and one twelve-byte record per block: with two
    // blocks at 4 + 24 = 28.
    std::size_t offset = 4 + 12 * blocks.size();
    std::string entries;
    for (const BlockLayout& block : blocks) {
        table.U32(block.low);
        // The high id is inclusive: low 5 with two entries gives 6. A block needs at least one
        // entry here, as an empty one would get a high id below its low id.
        table.U32(static_cast<std::uint32_t>(block.low + block.entries.size() - 1));
        // Taken before this block's entries are appended, so it points at the first of them. With
        // 16 bytes from the first block, the second gets 28 + 16 = 44.
        table.U32(static_cast<std::uint32_t>(offset + entries.size()));
        for (const std::string& entry : block.entries) {
            entries += entry;
        }
    }
    table.Bytes(entries);
    return table.bytes();
}

// Parses a copy of the first size bytes in a buffer of exactly that size, so that the address
// sanitizer sees any read past them.
std::optional<MessageTable> ParsePrefix(const std::string& bytes, std::size_t size) {
    const std::vector<std::byte> copy(reinterpret_cast<const std::byte*>(bytes.data()),
                                      reinterpret_cast<const std::byte*>(bytes.data()) + size);
    // The buffer dies on return while the table lives on, so the tests rely on the table not
    // referring to the bytes it was parsed from.
    return MessageTable::Parse(copy);
}

std::optional<MessageTable> Parse(const std::string& bytes) {
    return ParsePrefix(bytes, bytes.size());
}

// Keeps a missing message distinct from an empty one by passing nullopt through, and converts
// found text to UTF-8 to compare it with narrow literals.
std::optional<std::string> Text(const MessageTable& table, DWORD id) {
    const std::optional<std::u16string_view> text = table.Find(id);
    return text ? std::optional(tools::ToUtf8(*text)) : std::nullopt;
}

// Two blocks: 5 and 6, then 100; 52 bytes, the entries from offset 28 (8 bytes each).
std::string SmallTable() {
    // The patches below rely on these offsets: the block count at 0; low id, high id and entry
    // offset at 4, 8 and 12 for the first block and at 16, 20 and 24 for the second; the entries
    // at 28, 36 and 44.
    return Table({{5, {UnicodeEntry(u"a"), UnicodeEntry(u"b")}}, {100, {UnicodeEntry(u"c")}}});
}

// The message table of the host twin of the library, as its file holds it.
std::string TwinTable() {
    const std::u16string path = tools::FromUtf8(TWIN_LIBRARY_PATH);
    // Loading as a data file maps the resources without running the library's code.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string.
    EXPECT_NE(module, nullptr);
    HRSRC resource = FindResourceExW(module, RT_MESSAGETABLE, MAKEINTRESOURCEW(1),
                                     MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    EXPECT_NE(resource, nullptr);
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, resource)));
    // Copied at its exact resource size, and before FreeLibrary, since the locked pointer is valid
    // only while the module is loaded.
    std::string table(bytes, SizeofResource(module, resource));
    FreeLibrary(module);
    return table;
}

TEST(MessageTableTest, ReadsUnicodeAndAnsiEntriesOfEveryBlock) {
    // The blocks are deliberately not in id order, and one holds the highest possible id, which a
    // loop counting past it would wrap to 0. Bytes E9 and 80 are é and the euro sign in code page
    // 1252. Text ends at its first NUL, so Hun loses what follows it; wxyz has no NUL at all and
    // ends with its entry.
    const std::optional<MessageTable> table = Parse(Table({
        {5,
         {UnicodeEntry(u"Five\r\n"), Entry(kAnsi, "Caf\xE9 \x80\r\n"), Entry(0x0002, "two"),
          Entry(kUnicode, Utf16(u"Hun") + std::string(2, '\0') + Utf16(u"dred"))}},
        {0xFFFFFFFF, {UnicodeEntry(u"\u00c4\U0001F600")}},
        {100, {Entry(kAnsi, "ab" + std::string(1, '\0') + "cd"), Entry(kAnsi, "wxyz")}},
    }));
    ASSERT_TRUE(table);
    // Four, one and two entries.
    EXPECT_EQ(table->Size(), 7u);
    // Besides the stored ids, the ones just outside the blocks are asked for: 4 and 9 around 5 to
    // 8, 99 and 102 around 100 and 101.
    const std::pair<DWORD, std::optional<std::string>> cases[] = {
        {5, "Five\r\n"},
        {6, "Caf\u00e9 \u20ac\r\n"},
        {7, "two"},
        {8, "Hun"},
        {100, "ab"},
        {101, "wxyz"},
        {0xFFFFFFFF, "\u00c4\U0001F600"},
        {4, std::nullopt},
        {9, std::nullopt},
        {99, std::nullopt},
        {102, std::nullopt},
    };
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(Text(*table, id), expected) << id;
    }
}

TEST(MessageTableTest, EveryPrefixOfAValidTableIsRefused) {
    for (const std::string& bytes : {SmallTable(), TwinTable()}) {
        // The full table must parse first; otherwise the refusals below would prove nothing about
        // the cut.
        ASSERT_TRUE(Parse(bytes));
        // Starts at 0 bytes, where not even the block count fits, and stops one byte short of the
        // full table. This needs tables without spare bytes at the end, because cutting those
        // would leave a valid table.
        for (std::size_t size = 0; size < bytes.size(); ++size) {
            EXPECT_FALSE(ParsePrefix(bytes, size)) << size << " of " << bytes.size() << " bytes";
        }
    }
}

TEST(MessageTableTest, HostileTablesAreRefused) {
    struct Case {
        const char* what;
        std::function<void(std::string&)> patch;
    };
    // Each patch breaks one field of the 52-byte table. Five blocks would need 4 + 60 = 64 bytes.
    // A length of 12 at 44 ends at 56, past the end, whereas 16 at 36 ends at 52, inside the table
    // but over the entry at 44 that belongs to the second block. The last two rows stay in bounds
    // as well and are refused only because two blocks would use the same entries.
    const Case cases[] = {
        {"block count far past the end", [](std::string& t) { PatchU32(t, 0, 0xFFFFFFFF); }},
        {"block list past the end", [](std::string& t) { PatchU32(t, 0, 5); }},
        {"offset far past the end", [](std::string& t) { PatchU32(t, 12, 0xFFFFFFF0); }},
        {"offset just past the end", [](std::string& t) { PatchU32(t, 12, 53); }},
        {"offset at the end", [](std::string& t) { PatchU32(t, 24, 52); }},
        {"offset to the block count", [](std::string& t) { PatchU32(t, 12, 0); }},
        {"offset into the block list", [](std::string& t) { PatchU32(t, 12, 16); }},
        {"low id above high id", [](std::string& t) { PatchU32(t, 4, 7); }},
        {"more ids than entries in the first block",
         [](std::string& t) { PatchU32(t, 8, 0xFFFFFFFF); }},
        {"more ids than entries in the last block",
         [](std::string& t) { PatchU32(t, 20, 0xFFFFFFFF); }},
        {"entry length 0", [](std::string& t) { PatchU16(t, 28, 0); }},
        {"entry length below its header", [](std::string& t) { PatchU16(t, 28, 3); }},
        {"entry past the end", [](std::string& t) { PatchU16(t, 44, 12); }},
        {"entry into the next block's entries", [](std::string& t) { PatchU16(t, 36, 16); }},
        {"UTF-16 entry of odd length", [](std::string& t) { PatchU16(t, 44, 7); }},
        {"blocks sharing their entries", [](std::string& t) { PatchU32(t, 24, 28); }},
        {"block starting inside another's entries", [](std::string& t) { PatchU32(t, 24, 36); }},
    };
    ASSERT_TRUE(Parse(SmallTable()));
    for (const Case& c : cases) {
        // A fresh table for each case, so that patches do not add up.
        std::string bytes = SmallTable();
        c.patch(bytes);
        EXPECT_FALSE(Parse(bytes)) << c.what;
    }
}

TEST(MessageTableTest, TablesThatAreWellFormed) {
    // No blocks at all, and bytes left over behind the last entry.
    std::string empty = SmallTable();
    // With a count of 0 the other 48 bytes belong to no block, and the table is still valid.
    PatchU32(empty, 0, 0);
    const std::optional<MessageTable> none = Parse(empty);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Size(), 0u);
    // Four extra bytes behind the last entry do not make the table malformed.
    const std::optional<MessageTable> padded = Parse(SmallTable() + std::string(4, '\0'));
    ASSERT_TRUE(padded);
    EXPECT_EQ(Text(*padded, 100), "c");

    // Where id ranges overlap, the first block of the list gives the text, wherever its
    // entries lie.
    std::string overlapping =
        Table({{5, {UnicodeEntry(u"a"), UnicodeEntry(u"b")}}, {6, {UnicodeEntry(u"c")}}});
    std::optional<MessageTable> table = Parse(overlapping);
    ASSERT_TRUE(table);
    // Id 6 is in both blocks; the first listed has b for it, the second c.
    EXPECT_EQ(Text(*table, 6), "b");
    // Swaps the two twelve-byte block records at 4 and 16 and leaves the entries in place. The
    // block of id 6 is now listed first although its entry still lies last, so c wins.
    std::rotate(overlapping.begin() + 4, overlapping.begin() + 16, overlapping.begin() + 28);
    table = Parse(overlapping);
    ASSERT_TRUE(table);
    EXPECT_EQ(Text(*table, 5), "a");
    EXPECT_EQ(Text(*table, 6), "c");
    // Three entries but two distinct ids: an id covered twice counts once.
    EXPECT_EQ(table->Size(), 2u);
}

// Writes resource files into a scratch directory for the loading tests. GoogleTest constructs the
// fixture anew for each test, so no test sees another's files through it.
class MessageFileTest : public ::testing::Test {
protected:
    // A .res file of resources, loadable as a data module.
    std::u16string ResFile(const std::string& name,
                           const std::vector<testing_support::Resource>& resources) {
        return tools::FromUtf8(m_directory.Write(name, ResImage(resources)).string());
    }

    static testing_support::Resource MessageTableResource(WORD language, const std::u16string& text,
                                                          WORD name = 1, DWORD id = 7) {
        // Type 11 is RT_MESSAGETABLE. The defaults, name 1 and message id 7, are what the lookups
        // below ask for; a test changes one of them to make a file that does not match.
        return {Id(11), Id(name), language, Table({{id, {UnicodeEntry(text)}}})};
    }

    // No test writes a file of this name, so loading it fails as file not found.
    std::u16string Missing() const {
        return tools::FromUtf8((m_directory.Path() / "missing.dll").string());
    }

    const ScratchDirectory& Directory() const { return m_directory; }

private:
    ScratchDirectory m_directory;
};

TEST_F(MessageFileTest, LoadsTheTableOfTheTwin) {
    std::string error;
    const std::optional<MessageTable> table =
        evtfmt::LoadMessageTable(tools::FromUtf8(TWIN_LIBRARY_PATH), error);
    ASSERT_TRUE(table) << error;
    EXPECT_EQ(table->Size(), 9u);
    // Texts come back raw: the closing line break is kept and %1 is not replaced, as formatting is
    // a separate step.
    EXPECT_EQ(Text(*table, 1), "Service State Event\r\n");
    EXPECT_EQ(Text(*table, 16), "%1\r\n");
    EXPECT_EQ(Text(*table, 4), std::nullopt);
}

TEST_F(MessageFileTest, PrefersEnglishUnitedStatesElseTakesAnyLanguage) {
    const WORD english = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
    const WORD german = 0x0407;
    struct Case {
        std::vector<testing_support::Resource> resources;
        std::string expected;
    };
    // US English is listed second in the first two cases, so taking the first language found would
    // fail them. The last case has German alone and must fall back to it.
    const Case cases[] = {
        {{MessageTableResource(LANG_NEUTRAL, u"neutral"), MessageTableResource(english, u"en")},
         "en"},
        {{MessageTableResource(german, u"de"), MessageTableResource(english, u"en")}, "en"},
        {{MessageTableResource(german, u"de")}, "de"},
    };
    // Numbers the files so that each case loads a path of its own.
    int file = 0;
    for (const Case& c : cases) {
        std::string error;
        const std::optional<MessageTable> table =
            evtfmt::LoadMessageTable(ResFile(std::to_string(file++) + ".res", c.resources), error);
        ASSERT_TRUE(table) << error;
        EXPECT_EQ(Text(*table, 7), c.expected);
    }
}

TEST_F(MessageFileTest, FilesWithoutAUsableTable) {
    const std::string notModule = Directory().Write("notes.txt", "just text\n").string();
    struct Case {
        std::u16string path;
        std::string reason;
    };
    // The reasons separate three stages: the file does not load, it loads but has no message table
    // under name 1, or the table does not parse. A table named 2 and a resource of type 10,
    // RT_RCDATA, both count as none. The malformed one is the small table short of its last byte,
    // 51 of 52.
    const Case cases[] = {
        {Missing(), ": cannot be loaded: 0x80070002"},
        {tools::FromUtf8(notModule), ": cannot be loaded: 0x800700C1"},
        {ResFile("other-name.res", {MessageTableResource(0x0409, u"x", 2)}),
         ": has no message table"},
        {ResFile("rcdata.res", {{Id(10), Id(1), 0x0409, "data"}}), ": has no message table"},
        {ResFile("malformed.res", {{Id(11), Id(1), 0x0409, SmallTable().substr(0, 51)}}),
         ": its message table is malformed"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(evtfmt::LoadMessageTable(c.path, error));
        // rfind with position 0 can only match at the start, so this checks the prefix: the path,
        // then the reason. Whatever follows, such as a system message, is left open.
        EXPECT_EQ(error.rfind(tools::ToUtf8(c.path) + c.reason, 0), 0u) << error;
    }
}

TEST_F(MessageFileTest, FindsTheMessageInTheFirstFileThatHasIt) {
    const std::u16string noTable = ResFile("rcdata.res", {{Id(10), Id(1), 0x0409, "data"}});
    // A readable table, but its only message has id 8 while the searches ask for 7.
    const std::u16string otherId = ResFile("other.res", {MessageTableResource(0x0409, u"x", 1, 8)});
    const std::u16string first = ResFile("first.res", {MessageTableResource(0x0409, u"first")});
    const std::u16string second = ResFile("second.res", {MessageTableResource(0x0409, u"second")});

    std::vector<std::string> problems;
    // Three files without the message come first and must not stop the search; second also has id
    // 7 but comes too late.
    EXPECT_EQ(evtfmt::FindMessage({Missing(), noTable, otherId, first, second}, 7, problems),
              u"first");
    // Emptied so that the count below covers a single search.
    problems.clear();
    EXPECT_EQ(evtfmt::FindMessage({Missing(), noTable, otherId}, 7, problems), std::nullopt);
    // ASSERT, since the lines below index the vector: one problem per file, in the order searched.
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_NE(problems[0].find("missing.dll: cannot be loaded"), std::string::npos);
    EXPECT_NE(problems[1].find("rcdata.res: has no message table"), std::string::npos);
    EXPECT_NE(problems[2].find("other.res: its message table has no message 7"), std::string::npos);
    problems.clear();
    EXPECT_EQ(evtfmt::FindMessage({}, 7, problems), std::nullopt);
    EXPECT_TRUE(problems.empty());

    // Whether a table was read that lacks the message, as Event Viewer tells it apart.
    bool tableLacksMessage = true;
    // The flag starts as true, so this passes only if the search itself sets it to false: neither
    // file gave a table that could be read.
    EXPECT_EQ(evtfmt::FindMessage({Missing(), noTable}, 7, problems, &tableLacksMessage),
              std::nullopt);
    EXPECT_FALSE(tableLacksMessage);
    // The file that fails to load comes last and must not reset the flag set by the table before
    // it.
    EXPECT_EQ(evtfmt::FindMessage({otherId, Missing()}, 7, problems, &tableLacksMessage),
              std::nullopt);
    EXPECT_TRUE(tableLacksMessage);
    // Once a later file has the message, the result is its text, whatever earlier tables lacked;
    // the flag is not checked here.
    EXPECT_EQ(evtfmt::FindMessage({otherId, first}, 7, problems, &tableLacksMessage), u"first");
}

}  // namespace
