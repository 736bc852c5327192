// The reference the token reader is measured against: a loop that applies the reader's token
// rules one WCHAR unit at a time, with no character stepping. White space is tab, line feed,
// carriage return and space; a token starting with an apostrophe runs to the next apostrophe that
// is not doubled, a doubled one giving one apostrophe; any other token runs to white space or the
// end; a token may hold at most kTokenBufferUnits - 2 units. On text whose characters are all one
// unit long it reads the same tokens as the reader.
#pragma once

#include <cstddef>

#include "registrar/reg_script_parser.h"

namespace bench {

class ReferenceTokenReader {
public:
    explicit ReferenceTokenReader(const WCHAR* text) : m_cursor(text) {}

    // Reads the next token into buffer: true, or false at the end of the text, inside an
    // unterminated quoted token or for a token longer than the buffer allows.
    bool Next(Core::TokenBuffer& buffer) {
        while (Core::IsScriptSpace(*m_cursor)) {
            ++m_cursor;
        }
        if (*m_cursor == 0) {
            return false;
        }
        std::size_t length = 0;
        if (*m_cursor == u'\'') {
            ++m_cursor;
            for (;;) {
                if (*m_cursor == 0) {
                    return false;
                }
                if (*m_cursor == u'\'') {
                    if (m_cursor[1] != u'\'') {
                        break;
                    }
                    ++m_cursor;
                }
                if (!Copy(buffer, length)) {
                    return false;
                }
            }
            ++m_cursor;
        } else {
            do {
                if (!Copy(buffer, length)) {
                    return false;
                }
            } while (*m_cursor != 0 && !Core::IsScriptSpace(*m_cursor));
        }
        buffer[length] = 0;
        return true;
    }

    // True when only white space is left.
    bool AtEnd() {
        while (Core::IsScriptSpace(*m_cursor)) {
            ++m_cursor;
        }
        return *m_cursor == 0;
    }

private:
    // Two units stay free after the token, as in the reader.
    bool Copy(Core::TokenBuffer& buffer, std::size_t& length) {
        if (length + 2 >= Core::kTokenBufferUnits) {
            ++m_cursor;
            return false;
        }
        buffer[length++] = *m_cursor++;
        return true;
    }

    const WCHAR* m_cursor;
};

}  // namespace bench
