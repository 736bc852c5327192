// The value writer: turns "= <type> <text>" into registry data of the matching type.
#include <cstring>

#include "registrar/hresult.h"
#include "registrar/inline_buffer.h"
#include "registrar/reg_script_parser.h"
#include "registrar/unit_count.h"

namespace Core {

namespace {

// Conversions build data of up to this many bytes without a heap block.
constexpr std::size_t kValueInlineBytes = 256;

// The type letters, compared in this order; each stands for the variant type that selects the
// conversion.
struct TypeLetter {
    LPCWSTR letter;
    VARTYPE type;
};
constexpr TypeLetter kTypeLetters[] = {
    {WIDE("S"), VT_BSTR},
    {WIDE("M"), VT_BSTR | VT_BYREF},
    {WIDE("D"), VT_UI4},
    {WIDE("B"), VT_UI1},
};

// The variant type of a type token, or VT_EMPTY when the token is no type letter.
VARTYPE TypeOfLetter(LPCWSTR token) noexcept {
    for (const TypeLetter& entry : kTypeLetters) {
        if (lstrcmpiW(token, entry.letter) == 0) {
            return entry.type;
        }
    }
    return VT_EMPTY;
}

LONG SetValue(HKEY key, LPCWSTR valueName, DWORD type, const void* data, std::size_t bytes) {
    return RegSetValueExW(key, valueName, 0, type, static_cast<const BYTE*>(data),
                          static_cast<DWORD>(bytes));
}

HRESULT WriteString(HKEY key, LPCWSTR valueName, LPCWSTR text) noexcept {
    const std::size_t bytes = (UnitCount(text) + 1) * sizeof(WCHAR);
    return HresultFromWin32(SetValue(key, valueName, REG_SZ, text, bytes));
}

HRESULT WriteNumber(HKEY key, LPCWSTR valueName, WCHAR* text) noexcept {
    ULONG number = 0;
    const HRESULT converted = VarUI4FromStr(text, 0, 0, &number);
    if (FAILED(converted)) {
        return converted;
    }
    const BYTE data[4] = {
        static_cast<BYTE>(number),
        static_cast<BYTE>(number >> 8),
        static_cast<BYTE>(number >> 16),
        static_cast<BYTE>(number >> 24),
    };
    return HresultFromWin32(SetValue(key, valueName, REG_DWORD, data, sizeof(data)));
}

// The value of one hexadecimal digit; every other unit counts as 0.
BYTE DigitValue(WCHAR unit) noexcept {
    if (unit >= WIDE('0') && unit <= WIDE('9')) {
        return static_cast<BYTE>(unit - WIDE('0'));
    }
    if (unit >= WIDE('A') && unit <= WIDE('F')) {
        return static_cast<BYTE>(unit - WIDE('A') + 10);
    }
    if (unit >= WIDE('a') && unit <= WIDE('f')) {
        return static_cast<BYTE>(unit - WIDE('a') + 10);
    }
    return 0;
}

HRESULT WriteBinary(HKEY key, LPCWSTR valueName, LPCWSTR text) noexcept {
    const std::size_t digits = UnitCount(text);
    if (digits % 2 != 0) {
        return E_FAIL;
    }
    const std::size_t bytes = digits / 2;
    CInlineBuffer<kValueInlineBytes> buffer;
    BYTE* data = TryAllocate<BYTE>(buffer, bytes);
    if (data == nullptr) {
        return E_FAIL;
    }
    std::memset(data, 0, bytes);
    for (std::size_t i = 0; i < digits; ++i) {
        const BYTE digit = DigitValue(text[i]);
        data[i / 2] |= (i % 2 == 0) ? static_cast<BYTE>(digit << 4) : digit;
    }
    return HresultFromWin32(SetValue(key, valueName, REG_BINARY, data, bytes));
}

// Bytes of the multi-string value in items: every item up to and including the first empty one.
std::size_t MultiStringBytes(const WCHAR* items) noexcept {
    std::size_t bytes = 0;
    for (;;) {
        const std::size_t length = UnitCount(items);
        bytes += (length + 1) * sizeof(WCHAR);
        if (length == 0) {
            return bytes;
        }
        items += length + 1;
    }
}

HRESULT WriteMultiString(HKEY key, LPCWSTR valueName, LPCWSTR text) noexcept {
    CInlineBuffer<kValueInlineBytes> buffer;
    WCHAR* items = TryAllocate<WCHAR>(buffer, UnitCount(text) + 2);
    if (items == nullptr) {
        return HresultFromWin32(ERROR_OUTOFMEMORY);
    }
    // "\0" ends an item; every other unit, a lone backslash included, is copied as it stands.
    WCHAR* out = items;
    for (LPCWSTR in = text; *in != 0;) {
        LPCWSTR following = CharNextW(in);
        if (*in == WIDE('\\') && *following == WIDE('0')) {
            *out++ = 0;
            in = CharNextW(following);
        } else {
            *out++ = *in++;
        }
    }
    *out++ = 0;
    *out = 0;
    return HresultFromWin32(SetValue(key, valueName, REG_MULTI_SZ, items, MultiStringBytes(items)));
}

}  // namespace

HRESULT CRegScriptParser::WriteValue(HKEY key, LPCWSTR valueName, TokenBuffer& buffer) noexcept {
    TokenBuffer text;
    HRESULT result = ReadToken(text);
    if (FAILED(result)) {
        return result;
    }
    const VARTYPE type = TypeOfLetter(text);
    if (type == VT_EMPTY) {
        return DISP_E_EXCEPTION;
    }
    SkipSpace();
    result = ReadToken(text);
    if (FAILED(result)) {
        return result;
    }

    switch (type) {
        case VT_BSTR:
            result = WriteString(key, valueName, text);
            break;
        case VT_BSTR | VT_BYREF:
            result = WriteMultiString(key, valueName, text);
            break;
        case VT_UI4:
            result = WriteNumber(key, valueName, text);
            break;
        default:
            result = WriteBinary(key, valueName, text);
            break;
    }
    if (FAILED(result)) {
        return result;
    }
    return ReadToken(buffer);
}

HRESULT CRegScriptParser::SkipValue(TokenBuffer& buffer) noexcept {
    if (buffer[0] != WIDE('=')) {
        return S_OK;
    }
    HRESULT result = ReadToken(buffer);  // the type, whatever it is
    if (FAILED(result)) {
        return result;
    }
    SkipSpace();
    TokenBuffer text;
    result = ReadToken(text);
    if (FAILED(result)) {
        return result;
    }
    return ReadToken(buffer);
}

}  // namespace Core
