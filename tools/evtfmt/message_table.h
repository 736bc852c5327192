// Message-table resources: parsing one into texts by message identifier, and finding a message in
// a list of message files as the Event Log searches them.
//
// A message table is a DWORD count of blocks, then per block the DWORDs low id, high id and the
// offset (from the start of the table) of its entries, one entry for each identifier from low to
// high. An entry is a WORD length (of the whole entry, these four bytes included), a WORD of
// flags (bit 0x0001: the text is UTF-16LE, else 8-bit text of code page 1252) and the text, which
// ends at its first NUL or at the end of the entry. All fields are little-endian.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/windows_api.h"

namespace evtfmt {

// Owns the decoded texts of one message table. Parse checks every count, offset and length
// against the bytes it is given, so a truncated or hostile table is refused as a whole and never
// read outside them.
class MessageTable {
public:
    // The table held in bytes; null when it is malformed: a block list or an entry that passes
    // the end, a block whose low id is above its high id, entries that start inside the block
    // list or overlap another block's, an entry shorter than its four-byte header, or a UTF-16
    // entry of an odd length.
    static std::optional<MessageTable> Parse(std::span<const std::byte> bytes);

    // The text of message id as stored, its closing line break included; null when no block
    // holds id. Where blocks overlap, the first block in the table that holds id gives it.
    std::optional<std::u16string_view> Find(DWORD id) const;

    // The number of distinct identifiers the table holds.
    std::size_t Size() const { return m_messages.size(); }

private:
    explicit MessageTable(std::map<DWORD, std::u16string> messages)
        : m_messages(std::move(messages)) {}

    std::map<DWORD, std::u16string> m_messages;
};

// The message table (type 11, name 1; language 1033 preferred, else the platform's choice among
// the others) of the file at path, loaded as a data file; null with a one-line reason naming the
// file when it cannot be loaded, has no message table or holds a malformed one.
std::optional<MessageTable> LoadMessageTable(const std::u16string& path, std::string& error);

// The text of message id from the first of files whose message table holds it; null when none
// does. Appends to problems one line for each file passed over: one that cannot be used, or whose
// table lacks the message. When tableLacksMessage is given, it is set to whether a file was
// passed over whose message table was read but lacks the message.
std::optional<std::u16string> FindMessage(const std::vector<std::u16string>& files, DWORD id,
                                          std::vector<std::string>& problems,
                                          bool* tableLacksMessage = nullptr);

}  // namespace evtfmt
