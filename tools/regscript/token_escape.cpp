/*
 * Walks a token by code point, joining surrogate pairs, and writes each as UTF-8 or as an escape,
 * so that a line end inside a token cannot split its line.
 */
#include "tools/regscript/token_escape.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace regscript {

namespace {

void AppendUnitEscape(std::string& out, UChar32 unit) {
    char escape[8];
    std::snprintf(escape, sizeof(escape), "\\u%04X", static_cast<unsigned>(unit));
    out += escape;
}

void AppendUtf8(std::string& out, UChar32 codePoint) {
    char bytes[U8_MAX_LENGTH];
    int length = 0;
    U8_APPEND_UNSAFE(bytes, length, codePoint);
    out.append(bytes, static_cast<std::size_t>(length));
}

}  // namespace

std::string EscapeToken(LPCWSTR token) {
    std::string out;
    for (int i = 0; token[i] != 0;) {
        UChar32 codePoint;
        // The token ends at its NUL, which U16_NEXT never steps over.
        U16_NEXT(token, i, -1, codePoint);
        if (codePoint == u'\\') {
            out += "\\\\";
        } else if (codePoint < 0x20 || U_IS_SURROGATE(codePoint)) {
            AppendUnitEscape(out, codePoint);
        } else {
            AppendUtf8(out, codePoint);
        }
    }
    return out;
}

}  // namespace regscript
