// Fuzz target: the message-table parser and the message formatter. The input is taken as a
// message table; the messages of every block it lists (up to a bound) are looked up and
// formatted with insertion strings, which include the other messages and strings that are
// themselves escape sequences. Checks that every identifier of a block has a message, that the
// formatter leaves a text without '%' as it is, and that turning CR LF into LF removes one unit
// per pair and no other.
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_target.h"
#include "tools/evtfmt/message_format.h"
#include "tools/evtfmt/message_table.h"

namespace {

constexpr std::size_t kMaxBlocks = 16;
constexpr DWORD kMaxIdsPerBlock = 64;

DWORD ReadDword(const std::uint8_t* data, std::size_t size, std::size_t offset) {
    if (offset > size || size - offset < 4) {
        return 0;
    }
    return static_cast<DWORD>(data[offset] | data[offset + 1] << 8 | data[offset + 2] << 16 |
                              static_cast<DWORD>(data[offset + 3]) << 24);
}

void Format(std::u16string_view text, std::span<const std::u16string> insertions) {
    const std::u16string formatted = evtfmt::FormatMessageText(text, insertions);
    if (text.find(u'%') == std::u16string_view::npos) {
        FUZZ_CHECK(formatted == text);
    }
    // Each CR LF pair loses its CR, and nothing else changes length.
    std::size_t pairs = 0;
    for (std::size_t at = formatted.find(u"\r\n"); at != std::u16string::npos;
         at = formatted.find(u"\r\n", at + 2)) {
        ++pairs;
    }
    const std::u16string lines = evtfmt::ToLineFeeds(formatted);
    FUZZ_CHECK(lines.size() == formatted.size() - pairs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<std::byte[]> bytes(new std::byte[size]);
    if (size != 0) {
        std::memcpy(bytes.get(), data, size);
    }
    const std::optional<evtfmt::MessageTable> table =
        evtfmt::MessageTable::Parse(std::span<const std::byte>(bytes.get(), size));

    std::vector<std::u16string> insertions = {
        u"one", u"%1", u"", u"%2!s!%0", u"\U0001F600x", u"%", u"%%n", std::u16string(300, u'w'),
    };
    std::vector<std::u16string> texts;
    if (table) {
        const std::size_t blocks = std::min<std::size_t>(ReadDword(data, size, 0), kMaxBlocks);
        for (std::size_t block = 0; block < blocks; ++block) {
            const DWORD low = ReadDword(data, size, 4 + 12 * block);
            const DWORD high = ReadDword(data, size, 8 + 12 * block);
            for (DWORD id = low; id - low < kMaxIdsPerBlock; ++id) {
                const std::optional<std::u16string_view> text = table->Find(id);
                // A table that parses has a message for every identifier of its blocks.
                FUZZ_CHECK(text.has_value());
                if (text) {
                    texts.emplace_back(*text);
                }
                if (id == high || id == 0xFFFFFFFF) {
                    break;
                }
            }
            table->Find(high + 1);
        }
    } else {
        // Not a table: its bytes as the UTF-16 text of one message.
        std::u16string text(size / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
        }
        texts.push_back(std::move(text));
    }
    insertions.insert(insertions.end(), texts.begin(), texts.end());
    if (insertions.size() > 99) {
        insertions.resize(99);
    }
    for (const std::u16string& text : texts) {
        Format(text, insertions);
        Format(text, std::span<const std::u16string>(insertions).first(2));
        Format(text, {});
    }
    return 0;
}
