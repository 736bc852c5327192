// The token reader: white space, bare and quoted tokens, and the token buffer's bound.
//
// Every loop keeps its cursor in a local and calls CharNextW once per character, using the one
// result both to test what follows the character and to step past it.
#include <cstdint>

#include "registrar/reg_script_parser.h"
#include "registrar/unit_count.h"

namespace Core {

namespace {

constexpr WCHAR kApostrophe = WIDE('\'');

// True for the units that end a bare token: white space and the NUL.
constexpr bool EndsBareToken(WCHAR unit) noexcept {
    return unit <= 32 && ((0x100002601ull >> unit) & 1) != 0;
}

// Writes one token into a caller's buffer, keeping two units free after it: at most
// kTokenBufferUnits - 2 units, then the NUL. Owns nothing; lives for one ReadToken.
class CTokenWriter {
public:
    explicit CTokenWriter(TokenBuffer& buffer) noexcept
        : m_out(buffer), m_limit(buffer + kTokenBufferUnits - 2) {}

    // Appends the character from at to next, its CharNextW step; false, with nothing appended,
    // when the whole character does not fit. Always inline, so that the loops keep the output
    // pointer in a register, also where the build optimises for size.
    [[gnu::always_inline]] bool Append(LPCWSTR at, LPCWSTR next) noexcept {
        const std::ptrdiff_t units = next - at;
        if (units == 1) [[likely]] {
            return Put(*at);
        }
        if (units > m_limit - m_out) {
            return false;
        }
        for (; at != next; ++at) {
            *m_out++ = *at;
        }
        return true;
    }

    // Appends one unit, a whole character; false, with nothing appended, when it does not fit.
    [[gnu::always_inline]] bool Put(WCHAR unit) noexcept {
        if (m_out == m_limit) [[unlikely]] {
            return false;
        }
        *m_out++ = unit;
        return true;
    }

    // Writes the NUL; where it is.
    LPCWSTR Terminate() noexcept {
        *m_out = 0;
        return m_out;
    }

private:
    WCHAR* m_out;
    WCHAR* const m_limit;
};

// Reads the bare token at cursor, which is neither white space nor the NUL, up to white space or
// the NUL, and gives where its NUL is. On failure cursor is past the character that did not fit.
inline bool ReadBare(LPCWSTR& cursor, TokenBuffer& buffer, LPCWSTR& end) noexcept {
    CTokenWriter writer(buffer);
    LPCWSTR at = cursor;
    WCHAR unit = *at;
    for (;;) {
        const LPCWSTR next = CharNextW(at);
        // The common character, one unit, is the unit already read.
        if (next == at + 1) [[likely]] {
            if (!writer.Put(unit)) [[unlikely]] {
                cursor = next;
                return false;
            }
            ++at;
        } else {
            if (!writer.Append(at, next)) [[unlikely]] {
                cursor = next;
                return false;
            }
            at = next;
        }
        unit = *at;
        if (EndsBareToken(unit)) {
            break;
        }
    }
    end = writer.Terminate();
    cursor = at;
    return true;
}

// Reads the quoted token whose opening apostrophe is at cursor, and gives where its NUL is; a
// doubled apostrophe gives one. On success cursor is past the closing apostrophe; on failure on the
// NUL of an unterminated token or past the character that did not fit.
inline bool ReadQuoted(LPCWSTR& cursor, TokenBuffer& buffer, LPCWSTR& end) noexcept {
    CTokenWriter writer(buffer);
    LPCWSTR at = CharNextW(cursor);
    for (WCHAR unit = *at; unit != 0; unit = *at) {
        LPCWSTR next = CharNextW(at);
        // The common character, one unit and no apostrophe, goes straight in.
        if (next == at + 1 && unit != kApostrophe) [[likely]] {
            if (!writer.Put(unit)) [[unlikely]] {
                cursor = next;
                return false;
            }
            at = next;
            continue;
        }
        if (unit == kApostrophe) {
            if (*next != kApostrophe) {
                end = writer.Terminate();
                cursor = next;
                return true;
            }
            // The first of two apostrophes; the second is copied as the token's own.
            at = next;
            next = CharNextW(at);
        }
        if (!writer.Append(at, next)) [[unlikely]] {
            cursor = next;
            return false;
        }
        at = next;
    }
    cursor = at;
    return false;
}

}  // namespace

bool CRegScriptParser::AtQuoteEnd() const noexcept {
    return *m_cursor == kApostrophe && *CharNextW(m_cursor) != kApostrophe;
}

HRESULT CRegScriptParser::ReadToken(TokenBuffer& buffer) noexcept {
    LPCWSTR cursor = SkipScriptSpace(m_cursor);
    bool read = false;
    LPCWSTR end = nullptr;
    if (*cursor == kApostrophe) {
        read = ReadQuoted(cursor, buffer, end);
    } else if (*cursor != 0) {
        read = ReadBare(cursor, buffer, end);
    }
    m_cursor = cursor;
    if (!read) {
        return DISP_E_EXCEPTION;
    }
    m_tokenEnd = end;
    return S_OK;
}

std::size_t CRegScriptParser::TokenUnits(const TokenBuffer& buffer) const noexcept {
    // Addresses of different arrays are compared as numbers.
    const auto end = reinterpret_cast<std::uintptr_t>(m_tokenEnd);
    const auto start = reinterpret_cast<std::uintptr_t>(buffer);
    if (end - start < sizeof(TokenBuffer)) {
        return (end - start) / sizeof(WCHAR);
    }
    return UnitCount(buffer);
}

LPCWSTR FindChar(LPCWSTR text, WCHAR ch) noexcept {
    if (text == nullptr) {
        return nullptr;
    }
    for (LPCWSTR position = text; *position != 0; position = CharNextW(position)) {
        if (*position == ch) {
            return position;
        }
    }
    return nullptr;
}

}  // namespace Core
