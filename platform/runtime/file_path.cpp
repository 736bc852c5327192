// Path conversions: ASCII paths, the common case, unit for unit; every other path through ICU.
#include "platform/runtime/file_path.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <type_traits>

namespace host {

namespace {

template <typename Unit>
bool IsAscii(std::basic_string_view<Unit> path) {
    return std::all_of(path.begin(), path.end(), [](Unit unit) {
        return static_cast<std::make_unsigned_t<Unit>>(unit) < 0x80;
    });
}

}  // namespace

std::optional<std::string> FileSystemPath(std::u16string_view path) {
    if (path.size() > INT_MAX / 3) {
        return std::nullopt;
    }
    if (IsAscii(path)) {
        return std::string(path.begin(), path.end());
    }
    // Each unit takes at most three bytes.
    std::string utf8(path.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &length, path.data(),
                static_cast<int32_t>(path.size()), &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    utf8.resize(static_cast<std::size_t>(length));
    return utf8;
}

std::u16string WidePath(std::string_view path) {
    if (path.size() > INT_MAX) {
        return std::u16string();
    }
    if (IsAscii(path)) {
        return std::u16string(path.begin(), path.end());
    }
    // Each byte gives at most one unit.
    std::u16string wide(path.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &length, path.data(),
                         static_cast<int32_t>(path.size()), 0xFFFD, nullptr, &status);
    wide.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return wide;
}

}  // namespace host
