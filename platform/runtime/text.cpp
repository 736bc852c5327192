// The host text functions on ICU: character stepping, case-insensitive comparison, and the
// conversion of code page 1252 and UTF-8 to UTF-16. Script text is mostly ASCII: stepping and
// comparison answer it without ICU wherever ICU's answer is known not to differ, and code page
// 1252 is a table compiled in.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/windows/last_error_api.h"
// The exported CharNextW and lstrcmpiW are defined here; the header's inline bodies are for their
// callers.
#define TARVON_TEXT_API_DEFINITION
#include "platform/windows/text_api.h"

static_assert(std::is_same_v<WCHAR, UChar>, "WCHAR strings are passed to ICU as they are");

namespace {

// One code point of a NUL-terminated string and the units it spans.
struct CodePoint {
    UChar32 value;
    int units;
};

// The code point at text, which is not past the NUL: a surrogate pair is one code point of two
// units, a lone surrogate one of one unit.
CodePoint CodePointAt(const WCHAR* text) {
    if (U16_IS_LEAD(text[0]) && U16_IS_TRAIL(text[1])) {
        return {U16_GET_SUPPLEMENTARY(text[0], text[1]), 2};
    }
    return {text[0], 1};
}

// True for the general categories Mn, Mc and Me.
bool IsCombiningMark(UChar32 value) {
    return (U_GET_GC_MASK(value) & U_GC_M_MASK) != 0;
}

int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// Where converted units go: stores them while the capacity lasts and counts all of them, so that
// one pass serves both a size query (capacity 0) and a conversion.
class UnitSink {
public:
    UnitSink(WCHAR* output, int capacity) : m_output(output), m_capacity(capacity) {}

    void Put(WCHAR unit) {
        if (m_count < m_capacity) {
            m_output[m_count] = unit;
        }
        ++m_count;
    }

    void PutCodePoint(UChar32 value) {
        if (U_IS_BMP(value)) {
            Put(static_cast<WCHAR>(value));
        } else {
            Put(U16_LEAD(value));
            Put(U16_TRAIL(value));
        }
    }

    // One unit for each of bytes bytes of input, as that many Put calls would: convert(input,
    // output, count) writes the units of the first count bytes, those that fit.
    template <typename Convert>
    void PutEachByte(const char* input, int bytes, Convert convert) {
        const int fitting = std::clamp(m_capacity - m_count, 0, bytes);
        if (fitting > 0) {
            convert(reinterpret_cast<const unsigned char*>(input), m_output + m_count, fitting);
        }
        m_count += bytes;
    }

    int Count() const { return m_count; }

private:
    WCHAR* m_output;
    int m_capacity;
    int m_count = 0;
};

// Byte value to UTF-16 unit for one single-byte code page.
using ByteTable = std::array<WCHAR, 256>;

// Code page 1252 as an English (United States) Windows system converts it: bytes 0x80 to 0x9F
// as listed, every other byte to the unit of the same value. Windows defines no character for
// 0x81, 0x8D, 0x8F, 0x90 and 0x9D and converts them to the C1 control of the same value.
constexpr ByteTable MakeWindows1252Table() {
    constexpr std::array<WCHAR, 32> kFrom0x80 = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    ByteTable table{};
    for (unsigned value = 0; value < table.size(); ++value) {
        table[value] =
            value >= 0x80 && value < 0xA0 ? kFrom0x80[value - 0x80] : static_cast<WCHAR>(value);
    }
    return table;
}

constexpr ByteTable kWindows1252 = MakeWindows1252Table();

// True when table converts every ASCII byte to the unit of the same value.
constexpr bool KeepsAscii(const ByteTable& table) {
    for (unsigned value = 0; value < 0x80; ++value) {
        if (table[value] != value) {
            return false;
        }
    }
    return true;
}

static_assert(KeepsAscii(kWindows1252));

constexpr std::size_t kAsciiBlock = 32;

// Widens the kAsciiBlock bytes at input to units at output when none is above 0x7F, in a few
// vector instructions; false, with nothing written, otherwise (always without SSE2, leaving every
// byte to the table).
bool WidenAsciiBlock(const unsigned char* input, WCHAR* output) {
#if defined(__SSE2__)
    constexpr std::size_t kVector = sizeof(__m128i);
    static_assert(kAsciiBlock == 2 * kVector);
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + kVector));
    if (_mm_movemask_epi8(_mm_or_si128(first, second)) != 0) {
        return false;
    }
    const __m128i zero = _mm_setzero_si128();
    auto* const units = reinterpret_cast<__m128i*>(output);
    _mm_storeu_si128(units, _mm_unpacklo_epi8(first, zero));
    _mm_storeu_si128(units + 1, _mm_unpackhi_epi8(first, zero));
    _mm_storeu_si128(units + 2, _mm_unpacklo_epi8(second, zero));
    _mm_storeu_si128(units + 3, _mm_unpackhi_epi8(second, zero));
    return true;
#else
    static_cast<void>(input);
    static_cast<void>(output);
    return false;
#endif
}

// Converts with table, which keeps ASCII (KeepsAscii), a block of ASCII at a time where it can.
// A last part shorter than a block is converted as the block that ends with it, which writes the
// units before it again with the same values.
void ConvertSingleByte(const ByteTable& table, const char* input, int bytes, UnitSink& sink) {
    sink.PutEachByte(input, bytes, [&table](const unsigned char* in, WCHAR* out, int count) {
        const auto units = static_cast<std::size_t>(count);
        const auto convert = [&table, in, out](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                out[i] = table[in[i]];
            }
        };
        std::size_t i = 0;
        for (; i + kAsciiBlock <= units; i += kAsciiBlock) {
            if (!WidenAsciiBlock(in + i, out + i)) {
                convert(i, i + kAsciiBlock);
            }
        }
        if (i < units && (units < kAsciiBlock ||
                          !WidenAsciiBlock(in + units - kAsciiBlock, out + units - kAsciiBlock))) {
            convert(i, units);
        }
    });
}

// Converts UTF-8, each ill-formed sequence (its maximal subpart, as ICU delimits it) to U+FFFD;
// when strict, stops with false at the first ill-formed sequence instead.
bool ConvertUtf8(const char* input, int bytes, bool strict, UnitSink& sink) {
    const auto* text = reinterpret_cast<const uint8_t*>(input);
    for (int32_t i = 0; i < bytes;) {
        UChar32 value;
        U8_NEXT(text, i, bytes, value);
        if (value < 0) {
            if (strict) {
                return false;
            }
            value = 0xFFFD;
        }
        sink.PutCodePoint(value);
    }
    return true;
}

bool IsWindows1252(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == 1252;
}

}  // namespace

// A lone surrogate is a step of its own; any other code point takes the combining marks that
// follow it, so a mark at the start of the text gathers those after it.
LPWSTR host::StepOverCharacter(LPCWSTR text) {
    const CodePoint first = CodePointAt(text);
    const WCHAR* next = text + first.units;
    if (!U_IS_SURROGATE(first.value)) {
        for (CodePoint mark = CodePointAt(next); IsCombiningMark(mark.value);
             mark = CodePointAt(next)) {
            next += mark.units;
        }
    }
    return const_cast<LPWSTR>(next);
}

// A null text gives null.
extern "C" LPWSTR WINAPI CharNextW(LPCWSTR text) {
    return host::NextCharacter(text);
}

// Full default case folding, then code point order; the result is -1, 0 or 1. A null string
// equals a null string and sorts before every other string, the empty one included.
int host::CompareIgnoringCase(LPCWSTR first, LPCWSTR second) {
    if (first == nullptr || second == nullptr) {
        return (first != nullptr) - (second != nullptr);
    }
    // Folding works code point by code point, so equal units, the common case, fold alike
    // whatever they are, and where the first unequal units are both ASCII, which folds letter for
    // letter, their folded order is that of the whole strings.
    for (std::size_t i = 0;; ++i) {
        const WCHAR a = first[i];
        const WCHAR b = second[i];
        if (a == b) {
            if (a == 0) {
                return 0;
            }
            continue;
        }
        if ((a | b) >= 0x80) {
            break;
        }
        const WCHAR foldedA = FoldAsciiLetter(a);
        const WCHAR foldedB = FoldAsciiLetter(b);
        if (foldedA != foldedB) {
            return foldedA < foldedB ? -1 : 1;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    const int32_t order = u_strCaseCompare(
        first, -1, second, -1, U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER, &status);
    return (order > 0) - (order < 0);
}

extern "C" int WINAPI lstrcmpiW(LPCWSTR first, LPCWSTR second) {
    return host::CompareFirstUnitsIgnoringCase(first, second);
}

extern "C" int WINAPI lstrlenW(LPCWSTR text) {
    return text != nullptr ? u_strlen(text) : 0;
}

// MB_PRECOMPOSED is accepted and changes nothing (code page 1252 does not decompose). Code page
// 1252 defines every byte, so MB_ERR_INVALID_CHARS matters only for UTF-8. As on Windows,
// ERROR_INVALID_FLAGS covers a flag Windows does not know, MB_PRECOMPOSED with MB_COMPOSITE, and
// UTF-8 with any flag but MB_ERR_INVALID_CHARS; MB_COMPOSITE and MB_USEGLYPHCHARS, which this
// stand-in does not implement, give ERROR_INVALID_PARAMETER. ERROR_INVALID_PARAMETER also covers an
// unknown code page, a null input, a size of 0 or below -1, a negative capacity, a null output
// with a capacity, an output that is the input, and a NUL-terminated input too long for an int.
// When the output is too small, the units that fit have been written.
extern "C" int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR input, int inputBytes,
                                          LPWSTR output, int outputUnits) {
    constexpr DWORD kKnownFlags =
        MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
    if (input == nullptr || inputBytes == 0 || inputBytes < -1 || outputUnits < 0 ||
        (outputUnits > 0 && output == nullptr) ||
        static_cast<const void*>(input) == static_cast<const void*>(output) ||
        (!IsWindows1252(codePage) && codePage != CP_UTF8)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if ((flags & ~kKnownFlags) != 0 ||
        (flags & (MB_PRECOMPOSED | MB_COMPOSITE)) == (MB_PRECOMPOSED | MB_COMPOSITE) ||
        (codePage == CP_UTF8 && (flags & ~MB_ERR_INVALID_CHARS) != 0)) {
        return Fail(ERROR_INVALID_FLAGS);
    }
    if ((flags & (MB_COMPOSITE | MB_USEGLYPHCHARS)) != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    int bytes = inputBytes;
    if (inputBytes == -1) {
        const std::size_t length = std::strlen(input) + 1;
        if (length > INT_MAX) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        bytes = static_cast<int>(length);
    }

    UnitSink sink(output, outputUnits);
    if (IsWindows1252(codePage)) {
        ConvertSingleByte(kWindows1252, input, bytes, sink);
    } else if (!ConvertUtf8(input, bytes, (flags & MB_ERR_INVALID_CHARS) != 0, sink)) {
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
    }

    if (outputUnits > 0 && sink.Count() > outputUnits) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    return sink.Count();
}
