/*
 * Finds message texts in the message table resources of files. A search goes through the files in
 * order: each is loaded as data, its resource located and parsed into a map from identifier to
 * text, and the first table with the identifier ends it. Parsing checks the block list before any
 * entry is read, and each entry's length before its text is decoded, since offsets and lengths
 * come from the file. Decoded texts are copies, so a module can be freed once its table is parsed.
 * Failures become lines of text for the caller.
 */
#include "tools/evtfmt/message_table.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "registrar/hresult.h"
#include "tools/common/hresult_text.h"
#include "tools/common/utf8.h"

namespace evtfmt {

namespace {

// The table starts with a DWORD count of blocks. Each block is three DWORDs: lowest identifier,
// highest identifier and the offset of its entries.
constexpr std::uint64_t kCountBytes = 4;
constexpr std::uint64_t kBlockBytes = 12;
// A WORD length, which includes these four bytes, and a WORD of flags.
constexpr std::uint64_t kEntryHeaderBytes = 4;
constexpr WORD kUnicodeFlag = 0x0001;
constexpr UINT kAnsiCodePage = 1252;
constexpr WORD kMessageTableName = 1;

// The little-endian WORD at offset; the caller has checked that it lies inside bytes.
WORD ReadWord(std::span<const std::byte> bytes, std::uint64_t offset) {
    return static_cast<WORD>(std::to_integer<unsigned>(bytes[offset]) |
                             std::to_integer<unsigned>(bytes[offset + 1]) << 8);
}

// The little-endian DWORD at offset; the caller has checked that it lies inside bytes.
DWORD ReadDword(std::span<const std::byte> bytes, std::uint64_t offset) {
    return static_cast<DWORD>(ReadWord(bytes, offset)) |
           static_cast<DWORD>(ReadWord(bytes, offset + 2)) << 16;
}

// The text of an entry, up to its first NUL: UTF-16LE units, or code page 1252 bytes.
std::u16string DecodeText(std::span<const std::byte> text, bool unicode) {
    std::u16string decoded;
    if (unicode) {
        for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
            const WORD unit = ReadWord(text, i);
            if (unit == 0) {
                // Units after the first NUL are padding and not part of the text.
                break;
            }
            decoded.push_back(static_cast<char16_t>(unit));
        }
        return decoded;
    }
    const auto end = std::find(text.begin(), text.end(), std::byte{0});
    const int bytes = static_cast<int>(end - text.begin());
    // MultiByteToWideChar treats a length of 0 as an error, so an empty text returns early.
    if (bytes == 0) {
        return decoded;
    }
    // Code page 1252 gives one unit per byte.
    decoded.resize(static_cast<std::size_t>(bytes));
    const int units = MultiByteToWideChar(
        kAnsiCodePage, 0, reinterpret_cast<const char*>(text.data()), bytes, decoded.data(), bytes);
    // A failed conversion returns 0, which leaves an empty text.
    decoded.resize(static_cast<std::size_t>(std::max(units, 0)));
    return decoded;
}

// One range of identifiers. The text at position i belongs to identifier low + i; both ends of the
// range are included.
struct Block {
    DWORD low = 0;
    DWORD high = 0;
    std::uint64_t offset = 0;
    std::vector<std::u16string> texts;
};

// Decodes the entries of block, one per identifier from low to high, all of which must end at or
// before limit; false when one does not or is malformed. Every entry moves on by at least its
// header, so a block claiming more identifiers than its bytes can hold fails within them.
bool ReadEntries(std::span<const std::byte> bytes, std::uint64_t limit, Block& block) {
    // Widened to 64 bits first: a range from 0 to 0xFFFFFFFF has 2^32 identifiers, which would be
    // 0 in a DWORD.
    const std::uint64_t count = static_cast<std::uint64_t>(block.high) - block.low + 1;
    std::uint64_t position = block.offset;
    for (std::uint64_t i = 0; i < count; ++i) {
        // position never passes limit, so the subtraction cannot wrap. It starts at or before
        // limit because of the sorting in Parse, and each length is checked before it is added.
        if (limit - position < kEntryHeaderBytes) {
            return false;
        }
        const WORD length = ReadWord(bytes, position);
        const WORD flags = ReadWord(bytes, position + 2);
        const bool unicode = (flags & kUnicodeFlag) != 0;
        // A length below the header would make the subspan size wrap and could stop the loop from
        // advancing. An odd length would leave half a UTF-16 unit.
        if (length < kEntryHeaderBytes || length > limit - position ||
            (unicode && length % 2 != 0)) {
            return false;
        }
        block.texts.push_back(DecodeText(
            bytes.subspan(position + kEntryHeaderBytes, length - kEntryHeaderBytes), unicode));
        position += length;
    }
    return true;
}

// Owns a module loaded as a data file, and frees it.
class DataModule {
public:
    // Takes over the module, null included: a failed load is wrapped first and tested afterwards.
    explicit DataModule(HMODULE module) : m_module(module) {}
    ~DataModule() {
        if (m_module != nullptr) {
            FreeLibrary(m_module);
        }
    }
    // A copy would free the same module twice.
    DataModule(const DataModule&) = delete;
    DataModule& operator=(const DataModule&) = delete;

    HMODULE Get() const { return m_module; }

private:
    HMODULE m_module;
};

// Must be called straight after the failing call, before another one changes the thread's last
// error.
std::string LastErrorText() {
    return tools::DescribeHresult(Core::FailureFromLastError());
}

}  // namespace

std::optional<MessageTable> MessageTable::Parse(std::span<const std::byte> bytes) {
    const std::uint64_t size = bytes.size();
    if (size < kCountBytes) {
        return std::nullopt;
    }
    const std::uint64_t blockCount = ReadDword(bytes, 0);
    // In 64 bits the product cannot overflow for any DWORD count. Two blocks give 4 + 2 * 12 = 28,
    // the lowest offset their entries may have.
    const std::uint64_t listEnd = kCountBytes + blockCount * kBlockBytes;
    if (listEnd > size) {
        return std::nullopt;
    }
    // The count is limited by the size check above, so a false count cannot ask for a huge
    // allocation.
    std::vector<Block> blocks(blockCount);
    for (std::uint64_t i = 0; i < blockCount; ++i) {
        const std::uint64_t at = kCountBytes + i * kBlockBytes;
        Block& block = blocks[i];
        block.low = ReadDword(bytes, at);
        block.high = ReadDword(bytes, at + 4);
        block.offset = ReadDword(bytes, at + 8);
        // Entries may not overlap the block list or start past the end. An offset equal to size
        // passes here but fails in ReadEntries, as a block has at least one entry.
        if (block.low > block.high || block.offset < listEnd || block.offset > size) {
            return std::nullopt;
        }
    }
    // The blocks in the order of their entries: each block's entries must end where the next
    // block's begin, which keeps blocks from sharing entries and the work linear in the size.
    std::vector<std::size_t> byOffset(blocks.size());
    // Sorts positions instead of the blocks, so that the list order is still there for the map
    // below.
    std::iota(byOffset.begin(), byOffset.end(), std::size_t{0});
    std::stable_sort(byOffset.begin(), byOffset.end(), [&blocks](std::size_t a, std::size_t b) {
        return blocks[a].offset < blocks[b].offset;
    });
    for (std::size_t k = 0; k < byOffset.size(); ++k) {
        // With offsets 28 and 60 in 100 bytes the limits are 60 and 100. Two blocks with the same
        // offset are refused, because the first of them has no room for an entry.
        const std::uint64_t limit = k + 1 < byOffset.size() ? blocks[byOffset[k + 1]].offset : size;
        if (!ReadEntries(bytes, limit, blocks[byOffset[k]])) {
            return std::nullopt;
        }
    }
    std::map<DWORD, std::u16string> messages;
    for (Block& block : blocks) {
        for (std::size_t i = 0; i < block.texts.size(); ++i) {
            // emplace keeps what is already there, so if ranges overlap, the block that comes
            // first in the list supplies the text.
            messages.emplace(static_cast<DWORD>(block.low + i), std::move(block.texts[i]));
        }
    }
    return MessageTable(std::move(messages));
}

std::optional<std::u16string_view> MessageTable::Find(DWORD id) const {
    const auto found = m_messages.find(id);
    if (found == m_messages.end()) {
        return std::nullopt;
    }
    // The view points into this table's map and is valid only as long as the table is.
    return std::u16string_view(found->second);
}

std::optional<MessageTable> LoadMessageTable(const std::u16string& path, std::string& error) {
    // Converted before the load, so that this work does not come between a failing call and
    // LastErrorText.
    const std::string name = tools::ToUtf8(path);
    // As a data file the module's code is not run; only its resources are used.
    const DataModule module(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    if (module.Get() == nullptr) {
        error = name + ": cannot be loaded: " + LastErrorText();
        return std::nullopt;
    }
    // US English is preferred where a file has several languages. This call takes the type before
    // the name, while FindResourceW below takes the name first.
    HRSRC resource =
        FindResourceExW(module.Get(), RT_MESSAGETABLE, MAKEINTRESOURCEW(kMessageTableName),
                        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    // No US English table: take the one that the system's default language search finds.
    if (resource == nullptr) {
        resource =
            FindResourceW(module.Get(), MAKEINTRESOURCEW(kMessageTableName), RT_MESSAGETABLE);
    }
    if (resource == nullptr) {
        error = name + ": has no message table: " + LastErrorText();
        return std::nullopt;
    }
    const HGLOBAL loaded = LoadResource(module.Get(), resource);
    const DWORD size = SizeofResource(module.Get(), resource);
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) {
        error = name + ": its message table cannot be read: " + LastErrorText();
        return std::nullopt;
    }
    // bytes belongs to the module, which is freed on return, so the table must hold copies, as
    // Parse makes them.
    std::optional<MessageTable> table =
        MessageTable::Parse(std::span(static_cast<const std::byte*>(bytes), size));
    if (!table) {
        error = name + ": its message table is malformed";
    }
    return table;
}

std::optional<std::u16string> FindMessage(const std::vector<std::u16string>& files, DWORD id,
                                          std::vector<std::string>& problems,
                                          bool* tableLacksMessage) {
    // Cleared at the start, so the caller never sees an old value, even with an empty file list.
    if (tableLacksMessage != nullptr) {
        *tableLacksMessage = false;
    }
    for (const std::u16string& file : files) {
        std::string error;
        const std::optional<MessageTable> table = LoadMessageTable(file, error);
        if (!table) {
            problems.push_back(error);
            // A file that cannot be used does not stop the search; a later one may have the
            // message.
            continue;
        }
        if (const std::optional<std::u16string_view> text = table->Find(id)) {
            // Copied because the view points into table, which ends with this round of the loop.
            return std::u16string(*text);
        }
        problems.push_back(tools::ToUtf8(file) + ": its message table has no message " +
                           std::to_string(id));
        // Stays set even if a later file cannot be loaded: one table that was read and lacks the
        // message is enough.
        if (tableLacksMessage != nullptr) {
            *tableLacksMessage = true;
        }
    }
    return std::nullopt;
}

}  // namespace evtfmt
