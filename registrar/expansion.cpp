#include "registrar/expansion.h"

#include <emmintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "registrar/check_copy.h"
#include "registrar/reg_object.h"
#include "registrar/reg_script_parser.h"
#include "registrar/replacement_map.h"
#include "registrar/unit_count.h"

namespace Core {

namespace {

constexpr WCHAR kPercent = WIDE('%');
// Replacement names are copied into a buffer of this many units, NUL included.
constexpr std::size_t kNameUnits = 32;
// A capacity above this cannot be doubled within a signed 32-bit unit count.
constexpr int kLargestDoublableCapacity = 0x3FFFFFFF;

// The capacity Expand starts with for a text of length units: twice the length, but 1000 units
// for texts under 50 units; 0 when that does not fit an int.
int InitialCapacity(std::size_t length) noexcept {
    if (length > static_cast<std::size_t>(INT32_MAX) / 2) {
        return 0;
    }
    const int doubled = static_cast<int>(length * 2);
    return doubled < 100 ? 1000 : doubled;
}

// The first percent sign in [text, end), or end. Eight units are tested a step with SSE2, which
// every x64 processor has.
LPCWSTR FindPercent(LPCWSTR text, LPCWSTR end) noexcept {
    constexpr std::ptrdiff_t kStepUnits = sizeof(__m128i) / sizeof(WCHAR);
    const __m128i percents = _mm_set1_epi16(static_cast<short>(kPercent));
    for (; end - text >= kStepUnits; text += kStepUnits) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
        if (const int found = _mm_movemask_epi8(_mm_cmpeq_epi16(units, percents)); found != 0) {
            return text + std::countr_zero(static_cast<unsigned>(found)) / 2;
        }
    }
    while (text != end && *text != kPercent) {
        ++text;
    }
    return text;
}

}  // namespace

bool CExpandBuffer::Allocate(int capacity) noexcept {
    void* block = CoTaskMemAlloc(static_cast<SIZE_T>(capacity) * sizeof(WCHAR));
    if (block == nullptr) {
        return false;
    }
    CoTaskMemFree(m_data);
    m_data = static_cast<LPWSTR>(block);
    m_data[0] = 0;
    m_length = 0;
    m_capacity = capacity;
    return true;
}

bool CExpandBuffer::AppendChars(LPCWSTR source, int n) {
    const std::int64_t need = static_cast<std::int64_t>(m_length) + n + 1;
    if (n < 0 || need > INT32_MAX) {
        return false;
    }
    if (need >= m_capacity) {
        int capacity = m_capacity;
        while (need >= capacity) {
            if (capacity > kLargestDoublableCapacity || capacity == 0) {
                return false;
            }
            capacity *= 2;
        }
        void* block = CoTaskMemRealloc(m_data, static_cast<SIZE_T>(capacity) * sizeof(WCHAR));
        if (block == nullptr) {
            return false;
        }
        m_data = static_cast<LPWSTR>(block);
        m_capacity = capacity;
    }
    const std::size_t room = static_cast<std::size_t>(m_capacity - m_length) * sizeof(WCHAR);
    CheckCopyResult(m_data + m_length, room, source, static_cast<std::size_t>(n) * sizeof(WCHAR));
    m_length += n;
    m_data[m_length] = 0;
    return true;
}

bool CExpandBuffer::AppendCharacters(LPCWSTR text, LPCWSTR end) {
    while (text != end) {
        // An append grows the buffer when it brings the length to capacity - 1 or beyond: what
        // ends short of text + room goes in at once and grows nothing.
        const std::ptrdiff_t room = m_capacity - 1 - m_length;
        if (end - text < room) {
            return AppendChars(text, static_cast<int>(end - text));
        }
        // The character that reaches text + room is the one whose own append grows the buffer.
        LPCWSTR character = text;
        LPCWSTR next = CharNextW(character);
        while (next - text < room) {
            character = next;
            next = CharNextW(next);
        }
        if (!AppendChars(text, static_cast<int>(character - text)) ||
            !AppendChars(character, static_cast<int>(next - character))) {
            return false;
        }
        text = next;
    }
    return true;
}

LPWSTR CExpandBuffer::Detach() noexcept {
    LPWSTR data = m_data;
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
    return data;
}

HRESULT Expand(CRegScriptParser& parser, LPCWSTR text, LPWSTR* out) {
    if (text == nullptr || out == nullptr) {
        return E_POINTER;
    }
    return Expand(parser, text, UnitCount(text), out);
}

HRESULT Expand(CRegScriptParser& parser, LPCWSTR text, std::size_t textLength, LPWSTR* out) {
    if (text == nullptr || out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;

    CExpandBuffer buffer;
    const LPCWSTR textEnd = text + textLength;
    const int capacity = InitialCapacity(textLength);
    if (capacity == 0 || !buffer.Allocate(capacity)) {
        return E_OUTOFMEMORY;
    }
    const CRegObject* registrar = parser.Registrar();

    parser.SetCursor(text);
    LPCWSTR cursor = text;
    while (*cursor != 0) {
        if (*cursor != kPercent) {
            // A percent sign is never part of another character, so the run up to the next one
            // (or the NUL) is whole characters, copied as one.
            const LPCWSTR end = FindPercent(cursor, textEnd);
            const int length = buffer.Length();
            if (!buffer.AppendCharacters(cursor, end)) {
                // On the character that could not be added.
                parser.SetCursor(cursor + (buffer.Length() - length));
                return E_OUTOFMEMORY;
            }
            cursor = end;
            continue;
        }
        parser.SetCursor(cursor = CharNextW(cursor));
        if (*cursor == kPercent) {
            if (!buffer.AppendChars(cursor, 1)) {
                return E_OUTOFMEMORY;
            }
        } else {
            LPCWSTR closing = FindChar(cursor, kPercent);
            if (closing == nullptr) {
                return DISP_E_EXCEPTION;
            }
            const std::size_t nameUnits = static_cast<std::size_t>(closing - cursor);
            if (nameUnits >= kNameUnits) {
                return E_FAIL;
            }
            // FindChar met no NUL before the closing sign: the name is nameUnits whole units.
            WCHAR name[kNameUnits];
            std::memcpy(name, cursor, nameUnits * sizeof(WCHAR));
            name[nameUnits] = 0;
            LPCWSTR value =
                registrar != nullptr ? LookupReplacement(registrar->Replacements(), name) : nullptr;
            if (value == nullptr) {
                return DISP_E_EXCEPTION;
            }
            if (!buffer.AppendChars(value, static_cast<int>(UnitCount(value)))) {
                return E_OUTOFMEMORY;
            }
            // FindChar reached the closing sign by CharNextW steps from the cursor.
            cursor = closing;
        }
        // Past the second percent sign or the closing one, and the marks a step takes with it.
        cursor = CharNextW(cursor);
    }
    parser.SetCursor(cursor);
    *out = buffer.Detach();
    return S_OK;
}

}  // namespace Core
