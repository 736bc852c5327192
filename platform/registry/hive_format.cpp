// The text format of hive files.
#include "platform/registry/hive_format.h"

#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/registry/hive_text.h"
#include "platform/registry/registry_key.h"

namespace host {

namespace {

constexpr std::u16string_view kHeader = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kRegedit4Header = u"REGEDIT4";
// The registry's limits: units in one key name, and levels of keys below a root.
constexpr std::size_t kLongestKeyName = 255;
constexpr std::size_t kDeepestKey = 512;
// A hex list breaks after the first comma past this column.
constexpr std::size_t kHexWrapColumn = 76;

// True for the units that no key or value name in a hive may hold: the registry would cut the
// name at a NUL, and a CR or LF would break the line that carries it.
inline bool IsUncarriable(char16_t unit) {
    return unit <= u'\r' && (unit == u'\0' || unit == u'\r' || unit == u'\n');
}

// Scanning four units at a time, since hive lines are long and the units looked for rare: a word
// holds four units, and a test of a word is non-zero when some unit of it is below a bound.
constexpr std::uint64_t kUnitOnes = 0x0001'0001'0001'0001;
constexpr std::uint64_t kUnitHighs = 0x8000'8000'8000'8000;

std::uint64_t LoadWord(const char16_t* units) {
    std::uint64_t word;
    std::memcpy(&word, units, sizeof(word));
    return word;
}

// Non-zero when a unit of word is below bound, which is at most 0x8000.
constexpr std::uint64_t HasUnitBelow(std::uint64_t word, char16_t bound) {
    return (word - kUnitOnes * bound) & ~word & kUnitHighs;
}

// The offset of the first unit of text at or after start that is first or second; text.size()
// when there is none.
std::size_t FindEither(std::u16string_view text, std::size_t start, char16_t first,
                       char16_t second) {
    const std::uint64_t firsts = kUnitOnes * first;
    const std::uint64_t seconds = kUnitOnes * second;
    std::size_t at = start;
    for (; at + 4 <= text.size(); at += 4) {
        const std::uint64_t word = LoadWord(text.data() + at);
        if (HasUnitBelow(word ^ firsts, 1) != 0 || HasUnitBelow(word ^ seconds, 1) != 0) {
            break;
        }
    }
    for (; at < text.size(); ++at) {
        if (text[at] == first || text[at] == second) {
            return at;
        }
    }
    return text.size();
}

// What name holds that a hive cannot carry, for a message; null when there is nothing.
const char* UncarriableContent(std::u16string_view name) {
    const auto found =
        std::find_if(name.begin(), name.end(), [](char16_t unit) { return IsUncarriable(unit); });
    if (found == name.end()) {
        return nullptr;
    }
    return *found == u'\0' ? "a NUL" : "a line break";
}

// True when text holds a unit below bound, which is at most 0x8000.
bool HoldsUnitBelow(std::u16string_view text, char16_t bound) {
    std::size_t at = 0;
    for (; at + 4 <= text.size(); at += 4) {
        if (HasUnitBelow(LoadWord(text.data() + at), bound) != 0) {
            return true;
        }
    }
    return std::any_of(text.begin() + at, text.end(),
                       [bound](char16_t unit) { return unit < bound; });
}

// True when first and second hold the same units.
bool SameUnits(std::u16string_view first, std::u16string_view second) {
    return first.size() == second.size() &&
           std::memcmp(first.data(), second.data(), first.size() * sizeof(char16_t)) == 0;
}

bool IsBlank(char16_t unit) {
    return unit == u' ' || unit == u'\t';
}

// The value of a hex digit, or nothing for any other unit.
std::optional<unsigned> HexDigitValue(char16_t unit) {
    if (unit >= u'0' && unit <= u'9') {
        return unit - u'0';
    }
    if (unit >= u'a' && unit <= u'f') {
        return unit - u'a' + 10;
    }
    if (unit >= u'A' && unit <= u'F') {
        return unit - u'A' + 10;
    }
    return std::nullopt;
}

char16_t AsciiLower(char16_t unit) {
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

bool EqualsIgnoringAsciiCase(std::u16string_view first, std::u16string_view second) {
    return std::equal(first.begin(), first.end(), second.begin(), second.end(),
                      [](char16_t a, char16_t b) { return AsciiLower(a) == AsciiLower(b); });
}

// The bytes of units, in the byte order the registry stores them.
std::span<const BYTE> BytesOf(std::u16string_view units) {
    return {reinterpret_cast<const BYTE*>(units.data()), units.size() * sizeof(char16_t)};
}

// Sets units to the text of REG_SZ data that can be written as "text" (see HiveWriter), without
// its NUL; false when the data cannot be written so. units is a buffer kept between calls.
bool PlainString(std::span<const BYTE> data, std::u16string& units) {
    if (data.size() < sizeof(char16_t) || data.size() % sizeof(char16_t) != 0) {
        return false;
    }
    units.resize(data.size() / sizeof(char16_t));
    std::memcpy(units.data(), data.data(), data.size());
    if (units.back() != u'\0') {
        return false;
    }
    units.pop_back();
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (IsUncarriable(unit) || U16_IS_TRAIL(unit)) {
            return false;
        }
        if (U16_IS_LEAD(unit)) {
            if (i + 1 == units.size() || !U16_IS_TRAIL(units[i + 1])) {
                return false;
            }
            ++i;
        }
    }
    return true;
}

// Reads a hive's text line by line and passes its sections and values to a handler. Positions
// are kept in units of the current line, so each error names the physical line it is on. Names
// and data are read into buffers kept from line to line.
class HiveParser {
public:
    // With a handler, text must be one that a parser without one took: the checks of names and
    // paths, which only refuse, are then left out.
    HiveParser(std::u16string_view text, std::string_view fileName, HiveContent content,
               HiveHandler* handler, std::string& error)
        : m_text(text),
          m_fileName(fileName),
          m_changes(content == HiveContent::Changes),
          m_handler(handler),
          m_error(error) {}

    bool Parse() {
        NextLine();
        if (!ParseHeader()) {
            return false;
        }
        while (NextLine()) {
            SkipBlanks();
            if (AtEnd() || Peek() == u';') {
                continue;
            }
            if (m_pos == 0 && Peek() == u'[') {
                if (!ParseSection()) {
                    return false;
                }
            } else if (m_pos == 0 && (Peek() == u'"' || Peek() == u'@')) {
                if (m_section == Section::None) {
                    return Fail("a value must follow a section line \"[KEY]\"");
                }
                if (m_section == Section::Deletion) {
                    return Fail(
                        "a value must follow a section line \"[KEY]\", not a deletion "
                        "\"[-KEY]\"");
                }
                if (!ParseValue()) {
                    return false;
                }
            } else {
                return Fail(
                    "expected a section line \"[KEY]\", a value, a comment or a blank line");
            }
        }
        return true;
    }

private:
    // Moves to the next line; false, with the current line kept, at the end of the text. A line
    // feed ends a line, and a carriage return before it belongs to the line end.
    bool NextLine() {
        if (m_next > m_text.size() || (m_next == m_text.size() && m_lineNumber > 0)) {
            return false;
        }
        const std::size_t end = FindEither(m_text, m_next, u'\n', u'\n');
        m_line = m_text.substr(m_next, end - m_next);
        if (!m_line.empty() && m_line.back() == u'\r') {
            m_line.remove_suffix(1);
        }
        m_next = end + 1;
        m_pos = 0;
        ++m_lineNumber;
        return true;
    }

    bool Fail(std::string_view message) {
        m_error = m_fileName + ':' + std::to_string(m_lineNumber) + ": " + std::string(message);
        return false;
    }

    bool AtEnd() const { return m_pos == m_line.size(); }
    char16_t Peek() const { return AtEnd() ? u'\0' : m_line[m_pos]; }

    bool Consume(char16_t unit) {
        if (AtEnd() || m_line[m_pos] != unit) {
            return false;
        }
        ++m_pos;
        return true;
    }

    // Consumes keyword in any ASCII case.
    bool ConsumeKeyword(std::u16string_view keyword) {
        if (!EqualsIgnoringAsciiCase(m_line.substr(m_pos, keyword.size()), keyword)) {
            return false;
        }
        m_pos += keyword.size();
        return true;
    }

    void SkipBlanks() {
        while (!AtEnd() && IsBlank(m_line[m_pos])) {
            ++m_pos;
        }
    }

    // Consumes the hex digits at the position and returns how many there were; value receives
    // the number they make when there are at most 16.
    std::size_t ConsumeHexDigits(std::uint64_t& value) {
        value = 0;
        std::size_t digits = 0;
        for (; !AtEnd(); ++m_pos, ++digits) {
            const std::optional<unsigned> digit = HexDigitValue(m_line[m_pos]);
            if (!digit) {
                break;
            }
            value = (value << 4) | *digit;
        }
        return digits;
    }

    // Refuses a key or value name that the registry would cut or a saved hive could not hold.
    bool CheckName(std::string_view kind, std::u16string_view name) {
        const char* content = UncarriableContent(name);
        return content == nullptr || Fail(std::string(kind) + " name \"" + EscapeName(name) +
                                          "\" holds " + content + ", which a hive cannot carry");
    }

    bool ExpectLineEnd(std::string_view what) {
        SkipBlanks();
        return AtEnd() || Fail("unexpected text after " + std::string(what));
    }

    bool ParseHeader() {
        if (m_line == kHeader) {
            return true;
        }
        if (m_line == kRegedit4Header) {
            m_eightBitStrings = true;
            return true;
        }
        return Fail(
            "not a registry file: the first line must be \"Windows Registry Editor Version 5.00\" "
            "or \"REGEDIT4\"");
    }

    bool ParseSection() {
        const std::size_t line = m_lineNumber;
        ++m_pos;
        const bool deletion = Consume(u'-');
        if (deletion && !m_changes) {
            return Fail("a hive holds keys, not deletions: \"[-KEY]\" is not accepted");
        }
        std::u16string_view inner = m_line.substr(m_pos);
        while (!inner.empty() && IsBlank(inner.back())) {
            inner.remove_suffix(1);
        }
        if (inner.empty() || inner.back() != u']') {
            return Fail("a section line must end with ']'");
        }
        inner.remove_suffix(1);
        const std::size_t rootEnd = FindEither(inner, 0, u'\\', u'\\');
        const std::u16string_view rootName = inner.substr(0, rootEnd);
        // Sections mostly name their root as the one before did.
        if (m_lastRoot == nullptr || !SameUnits(rootName, m_lastRootName)) {
            m_lastRoot = FindHiveRootKey(rootName);
            m_lastRootName = rootName;
        }
        if (m_lastRoot == nullptr) {
            return Fail("unknown root key \"" + EscapeName(rootName) + "\"");
        }
        const std::u16string_view path =
            rootEnd == inner.size() ? std::u16string_view() : inner.substr(rootEnd + 1);
        if (rootEnd != inner.size() && m_handler == nullptr && !CheckPath(path)) {
            return false;
        }
        m_section = deletion ? Section::Deletion : Section::Key;
        if (!deletion) {
            return m_handler == nullptr || m_handler->Section(*m_lastRoot, path, line);
        }
        if (rootEnd == inner.size()) {
            return Fail("a root key cannot be deleted");
        }
        return m_handler == nullptr || m_handler->DeleteKey(*m_lastRoot, path, line);
    }

    // Checks the key path of a section line, below its root.
    bool CheckPath(std::u16string_view path) {
        // Most paths hold nothing a hive cannot carry; only those are checked name by name.
        const bool uncarriable = HoldsUnitBelow(path, u'\r' + 1);
        std::size_t depth = 0;
        for (std::size_t start = 0; start <= path.size(); ++depth) {
            const std::size_t end = FindEither(path, start, u'\\', u'\\');
            if (end == start) {
                return Fail("empty key name in the section line");
            }
            if (end - start > kLongestKeyName) {
                return Fail("key name longer than 255 characters");
            }
            if (uncarriable && !CheckName("key", path.substr(start, end - start))) {
                return false;
            }
            start = end + 1;
        }
        if (depth > kDeepestKey) {
            return Fail("key deeper than 512 levels below its root");
        }
        return true;
    }

    bool ParseValue() {
        const std::size_t line = m_lineNumber;
        m_name.clear();
        if (!Consume(u'@') &&
            (!ParseQuoted(m_name) || (m_handler == nullptr && !CheckName("value", m_name)))) {
            return false;
        }
        if (!Consume(u'=')) {
            return Fail("expected '=' after the value name");
        }
        if (m_changes && Consume(u'-')) {
            return ExpectLineEnd("the deletion '-'") &&
                   (m_handler == nullptr || m_handler->DeleteValue(m_name, line));
        }
        DWORD type = REG_NONE;
        std::span<const BYTE> data;
        if (!ParseData(type, data)) {
            return false;
        }
        return m_handler == nullptr || m_handler->Value(m_name, type, data, line);
    }

    // Parses a string in quotes, at its opening quote, into text.
    bool ParseQuoted(std::u16string& text) {
        ++m_pos;
        while (!AtEnd()) {
            // The units up to the next quote or backslash go in at once.
            const std::size_t run = FindEither(m_line, m_pos, u'"', u'\\');
            text.append(m_line.substr(m_pos, run - m_pos));
            m_pos = run;
            if (AtEnd()) {
                break;
            }
            const char16_t unit = m_line[m_pos++];
            if (unit == u'"') {
                return true;
            }
            if (unit == u'\\') {
                if (AtEnd()) {
                    break;
                }
                const char16_t escaped = m_line[m_pos++];
                if (escaped != u'\\' && escaped != u'"') {
                    return Fail("unknown escape in a string: only \\\\ and \\\" are escapes");
                }
                text += escaped;
                continue;
            }
            text += unit;
        }
        return Fail("unterminated string: the line ends before its closing quote");
    }

    // Parses the data after the '=' of a value line; data then views a buffer of the parser.
    bool ParseData(DWORD& type, std::span<const BYTE>& data) {
        if (Peek() == u'"') {
            m_string.clear();
            if (!ParseQuoted(m_string)) {
                return false;
            }
            type = REG_SZ;
            m_string += u'\0';
            data = BytesOf(m_string);
            return ExpectLineEnd("the string");
        }
        if (Peek() == u'-') {
            return Fail("a hive holds values, not deletions: \"name\"=- is not accepted");
        }
        if (ConsumeKeyword(u"dword:")) {
            std::uint64_t number = 0;
            const std::size_t digits = ConsumeHexDigits(number);
            if (digits == 0 || digits > 8) {
                return Fail("dword: takes one to eight hex digits");
            }
            type = REG_DWORD;
            m_data.assign({static_cast<BYTE>(number), static_cast<BYTE>(number >> 8),
                           static_cast<BYTE>(number >> 16), static_cast<BYTE>(number >> 24)});
            data = m_data;
            return ExpectLineEnd("the number");
        }
        if (ConsumeKeyword(u"hex")) {
            type = REG_BINARY;
            if (Consume(u'(')) {
                std::uint64_t number = 0;
                const std::size_t digits = ConsumeHexDigits(number);
                if (digits == 0 || digits > 8 || !Consume(u')')) {
                    return Fail("hex(N): takes a value type N of one to eight hex digits");
                }
                type = static_cast<DWORD>(number);
            }
            if (!Consume(u':')) {
                return Fail("expected ':' after hex or hex(N)");
            }
            m_data.clear();
            if (!ParseHexList(m_data)) {
                return false;
            }
            if (m_eightBitStrings && (type == REG_EXPAND_SZ || type == REG_MULTI_SZ) &&
                !ConvertEightBitString(m_data)) {
                return false;
            }
            data = m_data;
            return true;
        }
        return Fail("unknown value data: expected \"text\", dword: or hex:");
    }

    bool ParseHexList(std::vector<BYTE>& data) {
        SkipBlanks();
        // The list may also start on the next line.
        if (Consume(u'\\') && !ContinueOnNextLine()) {
            return false;
        }
        if (AtEnd()) {
            return true;
        }
        while (true) {
            std::uint64_t byte = 0;
            const std::size_t digits = ConsumeHexDigits(byte);
            if (digits == 0) {
                return Fail("expected a hex byte");
            }
            if (digits > 2) {
                return Fail("a hex byte has one or two digits");
            }
            data.push_back(static_cast<BYTE>(byte));
            SkipBlanks();
            if (AtEnd()) {
                return true;
            }
            if (!Consume(u',')) {
                return Fail("expected ',' between hex bytes");
            }
            SkipBlanks();
            if (Consume(u'\\') && !ContinueOnNextLine()) {
                return false;
            }
        }
    }

    // After the '\\' that ends a line of a hex list: moves to the first unit of the next line
    // that is not blank.
    bool ContinueOnNextLine() {
        if (!ExpectLineEnd("the line continuation '\\'")) {
            return false;
        }
        if (!NextLine()) {
            return Fail("the hex list continues past the end of the file");
        }
        SkipBlanks();
        return true;
    }

    // Replaces data, an 8-bit string of a REGEDIT4 file, with its UTF-16 units.
    bool ConvertEightBitString(std::vector<BYTE>& data) {
        const std::optional<std::u16string> units = DecodeEightBitText(
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        if (!units) {
            return Fail("code page 1252 is not available to read this 8-bit string");
        }
        const std::span<const BYTE> bytes = BytesOf(*units);
        data.assign(bytes.begin(), bytes.end());
        return true;
    }

    // What the last section line was: none yet, a key, or the deletion of one.
    enum class Section { None, Key, Deletion };

    std::u16string_view m_text;
    std::string m_fileName;
    // Deletions are accepted.
    bool m_changes;
    HiveHandler* m_handler;
    std::string& m_error;
    // Offset in m_text of the line after the current one; past the end when there is none.
    std::size_t m_next = 0;
    std::u16string_view m_line;
    std::size_t m_pos = 0;
    std::size_t m_lineNumber = 0;
    bool m_eightBitStrings = false;
    Section m_section = Section::None;
    // The name, the text of a string value and the bytes of other data of the value being read,
    // kept between values.
    std::u16string m_name;
    std::u16string m_string;
    std::vector<BYTE> m_data;
    // The root that the last section named, and its name as written there.
    const HiveRootKey* m_lastRoot = nullptr;
    std::u16string_view m_lastRootName;
};

char16_t HexDigit(unsigned value) {
    return u"0123456789abcdef"[value & 0xF];
}

}  // namespace

std::span<const HiveRootKey> HiveRootKeys() {
    static const std::array<HiveRootKey, 5> kRoots = {{
        {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER, true},
        {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE, true},
        {u"HKEY_USERS", HKEY_USERS, true},
        {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT, false},
        {u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG, false},
    }};
    return kRoots;
}

const HiveRootKey* FindHiveRootKey(std::u16string_view name) {
    // The root names are ASCII, so an ASCII name equals one as the registry compares names
    // exactly when it does without regard to ASCII case.
    const bool ascii =
        std::all_of(name.begin(), name.end(), [](char16_t unit) { return unit < 0x80; });
    for (const HiveRootKey& root : HiveRootKeys()) {
        if (ascii ? EqualsIgnoringAsciiCase(root.name, name) : NamesEqual(root.name, name)) {
            return &root;
        }
    }
    return nullptr;
}

bool ParseHive(std::u16string_view text, std::string_view fileName, HiveContent content,
               HiveHandler* handler, std::string& error) {
    return HiveParser(text, fileName, content, nullptr, error).Parse() &&
           (handler == nullptr || HiveParser(text, fileName, content, handler, error).Parse());
}

HiveWriter::HiveWriter(std::u16string_view lineEnd) : HiveWriter(lineEnd, nullptr) {}

HiveWriter::HiveWriter(std::u16string_view lineEnd, Sink sink)
    : m_lineEnd(lineEnd), m_sink(std::move(sink)) {
    if (m_sink) {
        // A piece grows past its size by at most one section before it is passed on.
        m_text.reserve(kPieceUnits + kPieceUnits / 4);
    }
    m_text += kHeader;
    m_text += m_lineEnd;
    m_text += m_lineEnd;
}

bool HiveWriter::CanWriteName(std::u16string_view name) {
    return UncarriableContent(name) == nullptr;
}

void HiveWriter::BeginKey(std::u16string_view path) {
    if (m_inSection) {
        m_text += m_lineEnd;
    }
    if (m_sink && m_text.size() >= kPieceUnits) {
        m_sink(m_text);
        m_text.clear();
    }
    m_text += u'[';
    m_text += path;
    m_text += u']';
    m_text += m_lineEnd;
    m_inSection = true;
}

void HiveWriter::DeleteKey(std::u16string_view path) {
    // A section line whose name starts with '-'; a blank line ends it as it ends a section.
    BeginKey(std::u16string(u"-").append(path));
}

void HiveWriter::DeleteValue(std::u16string_view name) {
    if (name.empty()) {
        m_text += u'@';
    } else {
        AppendQuoted(name);
    }
    m_text += u"=-";
    m_text += m_lineEnd;
}

void HiveWriter::AddValue(std::u16string_view name, DWORD type, std::span<const BYTE> data) {
    const std::size_t lineStart = m_text.size();
    if (name.empty()) {
        m_text += u'@';
    } else {
        AppendQuoted(name);
    }
    m_text += u'=';
    if (type == REG_SZ && PlainString(data, m_units)) {
        AppendQuoted(m_units);
    } else if (type == REG_DWORD && data.size() == 4) {
        const DWORD number =
            data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
        m_text += u"dword:";
        for (int shift = 28; shift >= 0; shift -= 4) {
            m_text += HexDigit(number >> shift);
        }
    } else {
        m_text += u"hex";
        if (type != REG_BINARY) {
            m_text += u'(';
            bool leading = true;
            for (int shift = 28; shift >= 0; shift -= 4) {
                const unsigned digit = (type >> shift) & 0xF;
                if (leading && digit == 0 && shift != 0) {
                    continue;
                }
                leading = false;
                m_text += HexDigit(digit);
            }
            m_text += u')';
        }
        m_text += u':';
        AppendHexList(data, lineStart);
    }
    m_text += m_lineEnd;
}

std::u16string HiveWriter::Finish() && {
    if (m_inSection) {
        m_text += m_lineEnd;
    }
    if (m_sink) {
        m_sink(m_text);
        m_text.clear();
    }
    return std::move(m_text);
}

void HiveWriter::AppendQuoted(std::u16string_view text) {
    m_text += u'"';
    // The units up to the next quote or backslash go in at once.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t run = FindEither(text, start, u'"', u'\\');
        m_text.append(text.substr(start, run - start));
        if (run == text.size()) {
            break;
        }
        m_text += u'\\';
        m_text += text[run];
        start = run + 1;
    }
    m_text += u'"';
}

void HiveWriter::AppendHexList(std::span<const BYTE> data, std::size_t lineStart) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        m_text += HexDigit(data[i] >> 4);
        m_text += HexDigit(data[i]);
        if (i + 1 == data.size()) {
            break;
        }
        m_text += u',';
        if (m_text.size() - lineStart > kHexWrapColumn) {
            m_text += u'\\';
            m_text += m_lineEnd;
            lineStart = m_text.size();
            m_text += u"  ";
        }
    }
}

}  // namespace host
