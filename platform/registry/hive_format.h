// The text format of hive files: the parser, which passes what it reads to a handler, and the
// writer that formats keys and values. Knows nothing of files or of the registry's storage.
// Internal to platform/, but for the tools that write files of changes with HiveWriter.
//
// A file is the header line "Windows Registry Editor Version 5.00" (or "REGEDIT4"), then
// sections: a line "[ROOT\A\B]" naming a key, followed by one line per value of that key:
//   "name"="text"            REG_SZ; \\ and \" escape a backslash and a quote
//   @=...                    the default value, as is ""=...
//   "name"=dword:0000002a    REG_DWORD, one to eight hex digits
//   "name"=hex:01,ff         REG_BINARY, comma-separated bytes of one or two hex digits
//   "name"=hex(N):...        any other type N (one to eight hex digits): hex(0) REG_NONE,
//                            hex(1) REG_SZ, hex(2) REG_EXPAND_SZ, hex(7) REG_MULTI_SZ, ...
// A hex list continues on the next line after a comma, or after the ':' before its first byte,
// and a backslash; the next line's leading blanks are skipped. Blank lines, lines starting with
// ';' and blanks at the end of a line are ignored. Key names are kept as written, including their
// blanks. A file of changes (one to import) may also hold deletions:
//   [-ROOT\A\B]               the key ROOT\A\B with everything below it goes; no values follow
//   "name"=-  or  @=-          the value goes from the key of the last section
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/windows/registry_api.h"

namespace host {

// A root key as section headers name it.
struct HiveRootKey {
    std::u16string_view name;
    HKEY key;
    // True for the roots a saved hive lists; false for the views into HKEY_LOCAL_MACHINE
    // (HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG), whose keys a hive lists below that root.
    bool saved;
};

// Every root key a section may name; the saved ones come first, in the order a hive lists them
// (case-insensitive order of their names).
std::span<const HiveRootKey> HiveRootKeys();

// The root key called name, compared as the registry compares names; null when there is none.
const HiveRootKey* FindHiveRootKey(std::u16string_view name);

// What a text holds: a snapshot of keys and values (a hive), or changes to make to a registry
// (a file to import), which may also delete keys and values.
enum class HiveContent { Snapshot, Changes };

// Receives what ParseHive reads, in the order of the file. A false return stops the parse, which
// then fails with the error the handler set.
class HiveHandler {
public:
    // The section line numbered line, naming the key at path below root: the key's path as
    // written, components joined by backslashes, empty for the root itself. path views the text
    // being parsed.
    virtual bool Section(const HiveRootKey& root, std::u16string_view path, std::size_t line) = 0;

    // The value that starts on line numbered line, of the key of the last section. name is empty
    // for the default value.
    virtual bool Value(std::u16string_view name, DWORD type, std::span<const BYTE> data,
                       std::size_t line) = 0;

    // Changes only: the deletion line numbered line of the key at path below root (not empty),
    // with everything below it.
    virtual bool DeleteKey(const HiveRootKey& root, std::u16string_view path, std::size_t line) = 0;

    // Changes only: the deletion on line numbered line of the value called name (empty for the
    // default value) of the key of the last section.
    virtual bool DeleteValue(std::u16string_view name, std::size_t line) = 0;

protected:
    ~HiveHandler() = default;
};

// Parses the decoded text of a hive file whole and, when it is well-formed, passes its sections and
// values to handler (which may be null) in the order of the file, so that a malformed text makes
// no change that handler would make. Checks what the registry would refuse: empty
// key names, names longer than 255 units, keys deeper than 512 levels; and refuses key and value
// names that HiveWriter::CanWriteName refuses, so that every registry a hive loads into can be
// saved again. A snapshot holds no changes, so there the deletion forms of the format ("[-KEY]"
// and "name"=-) are refused like any other malformed line; in changes a root key cannot be
// deleted, and a deletion of a key is followed by no values. In a "REGEDIT4" file the data of
// hex(2) and hex(7) values are 8-bit strings (DecodeEightBitText) and are passed on as UTF-16. On
// failure error is "fileName:LINE: what is wrong", or the error handler set when it stopped the
// parse. Allocates nothing per line beyond buffers kept from line to line.
bool ParseHive(std::u16string_view text, std::string_view fileName, HiveContent content,
               HiveHandler* handler, std::string& error);

// Formats hive text: the header line and a blank line, then per key a section line, one line per
// value, and a blank line. The form of a value follows its type and data so that parsing gives
// back exactly the same type and bytes:
// - "text" only for REG_SZ data that is a whole string: an even number of bytes ending in one NUL,
//   with no other NUL, no CR or LF and no lone surrogate; any other REG_SZ data is hex(1);
// - dword: (eight lower-case digits) only for REG_DWORD data of exactly four bytes, else hex(4);
// - hex: for REG_BINARY and hex(N), N in lower case, for every other type, bytes in lower case.
// A hex list breaks after the first comma that takes its line past 76 characters: the line ends
// with a backslash, so it holds at most 80 characters unless the value's name alone is longer, and
// the next line starts with two spaces.
class HiveWriter {
public:
    // Receives the text in pieces, in order.
    using Sink = std::function<void(std::u16string_view)>;

    // Writes the header; lineEnd ends every line ("\r\n" in a saved hive, "\n" in an export).
    explicit HiveWriter(std::u16string_view lineEnd);

    // As above, but passes the text on to sink as it is written, in pieces of about kPieceUnits
    // units that end with a section, so that a large registry is never held as text whole.
    HiveWriter(std::u16string_view lineEnd, Sink sink);

    static constexpr std::size_t kPieceUnits = std::size_t{1} << 18;

    // True when name can stand in a section line or a value line and be read back as it is: it
    // holds no NUL (where the registry would cut it), no CR and no LF.
    static bool CanWriteName(std::u16string_view name);

    // Starts the section of the key at path ("HKEY_CURRENT_USER\A\B"), which CanWriteName takes.
    void BeginKey(std::u16string_view path);

    // Writes the line "[-PATH]" of a file of changes: the key at path (as BeginKey takes it) is
    // to go with everything below it. No values follow it.
    void DeleteKey(std::u16string_view path);

    // Writes the line "name"=- (@=- for the default value) of a file of changes: the value is to
    // go from the current key.
    void DeleteValue(std::u16string_view name);

    // Writes one value line for the current key. name (empty for the default value) is one that
    // CanWriteName takes.
    void AddValue(std::u16string_view name, DWORD type, std::span<const BYTE> data);

    // The text written, with the blank line that ends the last section; with a sink, the sink
    // receives the rest of the text and the result is empty.
    std::u16string Finish() &&;

private:
    void AppendQuoted(std::u16string_view text);
    void AppendHexList(std::span<const BYTE> data, std::size_t lineStart);

    std::u16string m_text;
    std::u16string m_lineEnd;
    Sink m_sink;
    bool m_inSection = false;
    // The units of the string value being written, kept between values.
    std::u16string m_units;
};

}  // namespace host
