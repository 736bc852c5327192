// The token reader: white space, bare and quoted tokens, and the token buffer's bound.
#include "registrar/reg_script_parser.h"

namespace Core {

namespace {
constexpr WCHAR kApostrophe = WIDE('\'');
}  // namespace

void CRegScriptParser::SkipSpace() noexcept {
    while (IsScriptSpace(*m_cursor)) {
        m_cursor = CharNextW(m_cursor);
    }
}

bool CRegScriptParser::AtQuoteEnd() const noexcept {
    return *m_cursor == kApostrophe && *CharNextW(m_cursor) != kApostrophe;
}

bool CRegScriptParser::CopyCharacter(TokenBuffer& buffer, std::size_t& length) noexcept {
    LPCWSTR next = CharNextW(m_cursor);
    const std::size_t units = static_cast<std::size_t>(next - m_cursor);
    if (length + units + 1 >= kTokenBufferUnits) {
        m_cursor = next;
        return false;
    }
    for (; m_cursor != next; ++m_cursor) {
        buffer[length++] = *m_cursor;
    }
    return true;
}

HRESULT CRegScriptParser::ReadToken(TokenBuffer& buffer) noexcept {
    SkipSpace();
    if (*m_cursor == 0) {
        return DISP_E_EXCEPTION;
    }

    std::size_t length = 0;
    if (*m_cursor == kApostrophe) {
        m_cursor = CharNextW(m_cursor);
        while (*m_cursor != 0) {
            if (AtQuoteEnd()) {
                break;
            }
            if (*m_cursor == kApostrophe) {
                // The first of two apostrophes; the second is copied as the token's own.
                m_cursor = CharNextW(m_cursor);
            }
            if (!CopyCharacter(buffer, length)) {
                return DISP_E_EXCEPTION;
            }
        }
        if (*m_cursor == 0) {
            return DISP_E_EXCEPTION;
        }
        buffer[length] = 0;
        m_cursor = CharNextW(m_cursor);
        return S_OK;
    }

    do {
        if (!CopyCharacter(buffer, length)) {
            return DISP_E_EXCEPTION;
        }
    } while (*m_cursor != 0 && !IsScriptSpace(*m_cursor));
    buffer[length] = 0;
    return S_OK;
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
