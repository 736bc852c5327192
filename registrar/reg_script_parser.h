// CRegScriptParser: one reading of one registry script.
//
// A script is a zero-terminated string of WCHAR units walked one character at a time with
// CharNextW; a character that spans several units is always copied whole. The parser holds a
// cursor into text it does not own and the registrar whose replacements the text refers to; it
// allocates nothing and belongs to one call on one thread.
#pragma once

#include <cstddef>

#include "platform/windows/windows_api.h"

namespace Core {

class CRegObject;

// Every token is read into a caller-owned array of this many units; a token may hold at most
// kTokenBufferUnits - 2 units, so that two units stay free after it.
constexpr std::size_t kTokenBufferUnits = 4096;
using TokenBuffer = WCHAR[kTokenBufferUnits];

// Blocks may nest this many levels below a root block. Each level holds about 9 KB of fixed
// buffers on the stack, so the bound keeps a hostile script from overflowing a thread's stack.
constexpr int kMaxNestedBlocks = 64;

// True for the four units that separate tokens: tab, line feed, carriage return and space.
constexpr bool IsScriptSpace(WCHAR unit) noexcept {
    return unit <= 32 && ((0x100002600ull >> unit) & 1) != 0;
}

// The first position from cursor, by CharNextW steps, that is no white space. The cases name
// the four units one by one, so that the compiler knows in each that the unit is neither the NUL
// nor a surrogate, which spares the step those tests.
inline LPCWSTR SkipScriptSpace(LPCWSTR cursor) noexcept {
    for (;;) {
        switch (*cursor) {
            case WIDE('\t'):
            case WIDE('\n'):
            case WIDE('\r'):
            case WIDE(' '):
                cursor = CharNextW(cursor);
                break;
            default:
                return cursor;
        }
    }
}

class CRegScriptParser {
public:
    CRegScriptParser(LPCWSTR cursor, CRegObject* registrar) noexcept
        : m_cursor(cursor), m_registrar(registrar) {}
    CRegScriptParser(const CRegScriptParser&) = delete;
    CRegScriptParser& operator=(const CRegScriptParser&) = delete;

    LPCWSTR Cursor() const noexcept { return m_cursor; }
    void SetCursor(LPCWSTR cursor) noexcept { m_cursor = cursor; }
    CRegObject* Registrar() const noexcept { return m_registrar; }

    // Token reader (token_reader.cpp).

    // Moves the cursor over tab, line feed, carriage return and space.
    void SkipSpace() noexcept { m_cursor = SkipScriptSpace(m_cursor); }

    // Reads the next token into buffer: S_OK, or DISP_E_EXCEPTION at the end of the text, inside
    // an unterminated quoted token, or for a token longer than the buffer allows.
    HRESULT ReadToken(TokenBuffer& buffer) noexcept;

    // The units before the NUL of the token in buffer, which ReadToken filled: known without
    // counting when buffer holds the token of the latest successful ReadToken, else counted.
    std::size_t TokenUnits(const TokenBuffer& buffer) const noexcept;

    // True when the cursor is on an apostrophe that is not doubled: the end of a quoted token.
    bool AtQuoteEnd() const noexcept;

    // Value writer (value_writer.cpp). Both are called with the cursor just after an "=" token
    // that the caller's buffer holds, and leave the token after the assignment in that buffer.

    // Reads a type letter (S, M, D or B) and a value text and writes the value into key (a null
    // name writes the default value).
    HRESULT WriteValue(HKEY key, LPCWSTR valueName, TokenBuffer& buffer) noexcept;

    // Steps over an assignment without writing it; does nothing unless buffer begins with "=".
    HRESULT SkipValue(TokenBuffer& buffer) noexcept;

    // Key walker (key_walker.cpp).

    // Applies the block whose "{" buffer holds to the registry below parent, which stays the
    // caller's: registers (registerMode nonzero) or unregisters it, or in unregister mode with
    // skip set only reads it. Reads up to and including the block's closing token; S_OK or the
    // first failure. Blocks nested more than kMaxNestedBlocks deep are refused as a syntax error.
    HRESULT WalkKeys(TokenBuffer& buffer, HKEY parent, BOOL registerMode, BOOL skip);

    // Script runner (script_runner.cpp).

    // Expands text and applies its root blocks in order; a root block that fails to register is
    // walked again in unregister mode before its failure is returned.
    HRESULT RunScript(LPCWSTR text, BOOL registerMode);
    // RunScript for a text whose length, the units before its NUL, the caller already knows.
    HRESULT RunScript(LPCWSTR text, std::size_t textLength, BOOL registerMode);

private:
    HRESULT WalkBlock(TokenBuffer& buffer, HKEY parent, BOOL registerMode, BOOL skip, int depth);

    LPCWSTR m_cursor;
    CRegObject* m_registrar;
    LPCWSTR m_tokenEnd = nullptr;  // the NUL of the latest token read
};

// The first position, walking text by CharNextW steps, whose first unit is ch; null when the
// terminating NUL comes first or text is null.
LPCWSTR FindChar(LPCWSTR text, WCHAR ch) noexcept;

}  // namespace Core
