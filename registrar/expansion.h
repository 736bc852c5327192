// Expansion of %NAME% references in a registry script, before its first token is read.
#pragma once

#include <cstddef>

#include "platform/windows/windows_api.h"

namespace Core {

class CRegScriptParser;

// The growing output of Expand: a block from the COM task allocator, always zero-terminated,
// owned until Detach hands it over.
class CExpandBuffer {
public:
    CExpandBuffer() noexcept = default;
    ~CExpandBuffer() { CoTaskMemFree(m_data); }
    CExpandBuffer(const CExpandBuffer&) = delete;
    CExpandBuffer& operator=(const CExpandBuffer&) = delete;

    // Allocates an empty text of capacity units; false when memory is exhausted.
    bool Allocate(int capacity) noexcept;

    // Appends n units of source and a NUL, doubling the capacity as often as needed; false (the
    // text unchanged) when n is negative, the length would overflow, or memory is exhausted.
    bool AppendChars(LPCWSTR source, int n);

    // Appends the characters (CharNextW steps) from text up to end, which lies on a character
    // boundary, with the effect of one AppendChars per character: the capacity grows at the same
    // lengths to the same sizes, and a failure leaves every character before the one that could
    // not be added. Only an append that grows the buffer is cut off at a character; the rest is
    // copied at once.
    bool AppendCharacters(LPCWSTR text, LPCWSTR end);

    int Length() const noexcept { return m_length; }
    int Capacity() const noexcept { return m_capacity; }
    LPCWSTR Text() const noexcept { return m_data; }

    // Hands the block over to the caller, who releases it with CoTaskMemFree.
    LPWSTR Detach() noexcept;

private:
    int m_length = 0;
    int m_capacity = 0;
    LPWSTR m_data = nullptr;
};

// Copies text into a new block in which every %NAME% is replaced by the value of the parser's
// registrar for NAME and every %% by %. On S_OK *out owns the block (release with
// CoTaskMemFree) and the parser's cursor is on the NUL of text. Fails with E_POINTER for a null
// argument, E_OUTOFMEMORY, DISP_E_EXCEPTION for an unclosed reference or an unknown name, and
// E_FAIL for a name longer than 31 units; *out is then null.
HRESULT Expand(CRegScriptParser& parser, LPCWSTR text, LPWSTR* out);

// Expand for a text whose length, the units before its NUL, the caller already knows.
HRESULT Expand(CRegScriptParser& parser, LPCWSTR text, std::size_t textLength, LPWSTR* out);

}  // namespace Core
