// The host OLE Automation conversion from text to an unsigned 32-bit number.
#include <cstdint>

#include "platform/windows/oleaut_api.h"

namespace {

const OLECHAR* SkipSpaces(const OLECHAR* text) {
    while (*text == u' ') {
        ++text;
    }
    return text;
}

bool IsDigit(OLECHAR unit) {
    return unit >= u'0' && unit <= u'9';
}

}  // namespace

// The accepted text is spaces (U+0020 only), one or more ASCII digits, spaces. Text of any other
// shape is DISP_E_TYPEMISMATCH even when its digits would overflow; a well-formed number above
// 4294967295 is DISP_E_OVERFLOW however many digits it has. A null text or result is
// E_INVALIDARG. The locale and the flags change nothing. The result is written only on success.
extern "C" HRESULT WINAPI VarUI4FromStr(OLECHAR* text, LCID /*locale*/, ULONG /*flags*/,
                                        ULONG* result) {
    if (text == nullptr || result == nullptr) {
        return E_INVALIDARG;
    }
    const OLECHAR* cursor = SkipSpaces(text);
    const OLECHAR* const digits = cursor;
    std::uint64_t value = 0;  // Never above 10 * UINT32_MAX + 9: accumulation stops on overflow.
    bool overflow = false;
    for (; IsDigit(*cursor); ++cursor) {
        if (!overflow) {
            value = value * 10 + static_cast<unsigned>(*cursor - u'0');
            overflow = value > UINT32_MAX;
        }
    }
    if (cursor == digits || *SkipSpaces(cursor) != 0) {
        return DISP_E_TYPEMISMATCH;
    }
    if (overflow) {
        return DISP_E_OVERFLOW;
    }
    *result = static_cast<ULONG>(value);
    return S_OK;
}
