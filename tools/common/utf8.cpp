/*
 * Converts between UTF-8 and WCHAR text, decoding through the host's path conversion and encoding
 * through ICU.
 */
#include "tools/common/utf8.h"

#include <unicode/ustring.h>

#include "platform/runtime/file_path.h"

namespace tools {

std::basic_string<WCHAR> FromUtf8(std::string_view text) {
    return host::WidePath(text);
}

std::string ToUtf8(std::basic_string_view<WCHAR> text) {
    // Three bytes a unit is enough: a surrogate pair takes four bytes but is two units.
    std::string out(text.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    // A failed conversion gives an empty string.
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return out;
}

}  // namespace tools
