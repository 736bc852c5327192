// The byte encodings of hive files.
#include "platform/registry/hive_text.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/windows/text_api.h"

namespace host {

namespace {

constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kRegedit4Header = "REGEDIT4";

// The 1-based line of bytes on which offset lies.
std::size_t LineAt(std::string_view bytes, std::size_t offset) {
    return 1 + static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + offset, '\n'));
}

// Appends bytes, which must be valid UTF-8, to text; returns the offset of the first ill-formed
// sequence instead when there is one (text then holds what came before it).
std::optional<std::size_t> AppendUtf8(std::string_view bytes, std::u16string& text) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and pass the
    // ASCII test below.
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // No sequence gives more units than it has bytes, so the text is sized once and cut after.
    const std::size_t start = text.size();
    text.resize(start + bytes.size());
    char16_t* out = text.data() + start;
    // Both exits must run this: it cuts off the zero units left between out and the size reserved
    // above. Nothing may resize text before then, or out would dangle.
    const auto finish = [&] { text.resize(static_cast<std::size_t>(out - text.data())); };
    // The ICU macros take any index type; std::size_t keeps files past 2 GiB whole.
    for (std::size_t i = 0; i < bytes.size();) {
        if (data[i] < 0x80) {
            *out++ = data[i++];
            continue;
        }
        // U8_NEXT moves i past the bytes it rejects, so the start is kept here for the caller to
        // turn into a line number.
        const std::size_t sequence = i;
        UChar32 value;
        U8_NEXT(data, i, bytes.size(), value);
        if (value < 0) {
            finish();
            return sequence;
        }
        // A code point above U+FFFF takes two units: the four bytes F0 9F 98 80 are U+1F600 and
        // become D83D DE00.
        if (U_IS_BMP(value)) {
            *out++ = static_cast<char16_t>(value);
        } else {
            *out++ = static_cast<char16_t>(U16_LEAD(value));
            *out++ = static_cast<char16_t>(U16_TRAIL(value));
        }
    }
    finish();
    return std::nullopt;
}

// True when the first line of bytes (without its line end) is exactly "REGEDIT4".
bool StartsWithRegedit4Header(std::string_view bytes) {
    if (!bytes.starts_with(kRegedit4Header)) {
        return false;
    }
    // What follows the header decides, so "REGEDIT40" or a trailing space doesn't match, while a
    // file of just the eight header bytes does.
    const std::string_view rest = bytes.substr(kRegedit4Header.size());
    return rest.empty() || rest.starts_with('\n') || rest.starts_with("\r\n");
}

// Appends the UTF-8 bytes of the code point value to bytes.
void AppendCodePoint(UChar32 value, std::string& bytes) {
    uint8_t encoded[U8_MAX_LENGTH];
    int32_t length = 0;
    // This macro checks nothing, so value must be a code point and not a surrogate; both callers
    // deal with surrogates first.
    U8_APPEND_UNSAFE(encoded, length, value);
    bytes.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

// text as EscapeName shows it; backslashes as they are when keepBackslashes is set.
std::string Escape(std::u16string_view text, bool keepBackslashes) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        UChar32 value;
        // U16_NEXT joins a proper pair into one code point, so a surrogate seen in value below is
        // an unpaired one.
        U16_NEXT(text.data(), i, text.size(), value);
        if (value == u'\\') {
            bytes += keepBackslashes ? "\\" : "\\\\";
        } else if (value < 0x20 || U_IS_SURROGATE(value)) {
            bytes += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                bytes += "0123456789ABCDEF"[(value >> shift) & 0xF];
            }
        } else {
            AppendCodePoint(value, bytes);
        }
    }
    return bytes;
}

bool Fail(std::string_view fileName, std::size_t line, std::string_view message,
          std::string& error) {
    error = std::string(fileName) + ':' + std::to_string(line) + ": " + std::string(message);
    return false;
}

}  // namespace

bool DecodeHiveBytes(std::string_view bytes, std::string_view fileName, std::u16string& text,
                     std::string& error) {
    text.clear();
    if (bytes.starts_with(kUtf16LeBom)) {
        const std::string_view units = bytes.substr(kUtf16LeBom.size());
        // The division drops an odd last byte, which is reported only after the whole units are
        // decoded, because the line number is counted from them.
        text.resize(units.size() / 2);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(text.data(), units.data(), text.size() * 2);
        } else {
            for (std::size_t i = 0; i < text.size(); ++i) {
                // Without the casts to uint8_t, a low byte from 0x80 up could be sign-extended and
                // overwrite the high byte.
                text[i] = static_cast<char16_t>(static_cast<uint8_t>(units[2 * i]) |
                                                (static_cast<uint8_t>(units[2 * i + 1]) << 8));
            }
        }
        if (units.size() % 2 != 0) {
            return Fail(fileName, 1 + std::count(text.begin(), text.end(), u'\n'),
                        "the UTF-16 text ends in the middle of a character", error);
        }
        return true;
    }
    const bool marked = bytes.starts_with(kUtf8Bom);
    const std::string_view body = marked ? bytes.substr(kUtf8Bom.size()) : bytes;
    text.reserve(body.size());
    const std::optional<std::size_t> bad = AppendUtf8(body, text);
    if (!bad) {
        return true;
    }
    // The code page is tried only after UTF-8 has failed, and not for a file with a UTF-8 mark,
    // which has declared its encoding. The part of text decoded so far is replaced whole by the
    // conversion.
    if (!marked && StartsWithRegedit4Header(body)) {
        std::optional<std::u16string> converted = DecodeEightBitText(body);
        if (!converted) {
            return Fail(fileName, 1, "code page 1252 is not available to read this file", error);
        }
        text = std::move(*converted);
        return true;
    }
    // The offset counts from body, so the line must be looked up there too; the skipped mark holds
    // no line feed and doesn't shift the number.
    return Fail(fileName, LineAt(body, *bad), "the text is not valid UTF-8", error);
}

bool DecodeHiveBytesInPlace(const char16_t* units, std::size_t bytes, std::string_view fileName,
                            std::u16string_view& text, std::u16string& decoded,
                            std::string& error) {
    const std::string_view all(reinterpret_cast<const char*>(units), bytes);
    if (std::endian::native != std::endian::little || !all.starts_with(kUtf16LeBom)) {
        if (!DecodeHiveBytes(all, fileName, decoded, error)) {
            return false;
        }
        // text now points into decoded, so decoded must outlive it and stay unchanged.
        text = decoded;
        return true;
    }
    // The mark is exactly one unit, and starts_with has shown that at least two bytes are there,
    // so the subtraction can't wrap. Seven bytes give two units and one byte over, which the
    // parity test below reports.
    text = std::u16string_view(units + 1, (bytes - kUtf16LeBom.size()) / 2);
    if (bytes % 2 != 0) {
        return Fail(fileName, 1 + std::count(text.begin(), text.end(), u'\n'),
                    "the UTF-16 text ends in the middle of a character", error);
    }
    return true;
}

std::optional<std::u16string> DecodeEightBitText(std::string_view bytes) {
    std::u16string text;
    // AppendUtf8 returns an offset on failure and nothing on success, hence the negation. Empty
    // input succeeds here and doesn't reach the conversion.
    if (!AppendUtf8(bytes, text)) {
        return text;
    }
    // Code page 1252 maps every byte to one unit, so the text converts in independent pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    // assign also discards the units AppendUtf8 left before the bad sequence.
    text.assign(bytes.size(), u'\0');
    for (std::size_t done = 0; done < bytes.size(); done += kPiece) {
        // The conversion takes int lengths, and a piece of at most 1 MiB fits one whatever the
        // file's size. 2.5 MiB converts as 1, 1 and 0.5 MiB.
        const int length = static_cast<int>(std::min(kPiece, bytes.size() - done));
        if (MultiByteToWideChar(1252, 0, bytes.data() + done, length, text.data() + done, length) !=
            length) {
            return std::nullopt;
        }
    }
    return text;
}

std::string EncodeUtf16LeWithBom(std::u16string_view text) {
    // Two units take six bytes: two for the mark and four for the text.
    std::string bytes(kUtf16LeBom.size() + text.size() * 2, '\0');
    std::copy(kUtf16LeBom.begin(), kUtf16LeBom.end(), bytes.begin());
    char* out = bytes.data() + kUtf16LeBom.size();
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, text.data(), text.size() * 2);
    } else {
        for (const char16_t unit : text) {
            *out++ = static_cast<char>(unit & 0xFF);
            *out++ = static_cast<char>(unit >> 8);
        }
    }
    return bytes;
}

std::string_view Utf16LeBom() {
    return kUtf16LeBom;
}

std::string_view Utf16LeBytes(std::u16string_view text, std::string& buffer) {
    if constexpr (std::endian::native == std::endian::little) {
        // The result borrows text's memory and leaves buffer untouched, so the characters behind
        // text must outlive it.
        return {reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t)};
    } else {
        buffer.resize(text.size() * 2);
        char* out = buffer.data();
        for (const char16_t unit : text) {
            *out++ = static_cast<char>(unit & 0xFF);
            *out++ = static_cast<char>(unit >> 8);
        }
        return buffer;
    }
}

std::string EncodeUtf8(std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // ASCII units are copied directly, without the decoding and encoding steps below.
        if (text[i] < 0x80) {
            bytes += static_cast<char>(text[i++]);
            continue;
        }
        UChar32 value;
        U16_NEXT(text.data(), i, text.size(), value);
        // The replacement must come before AppendCodePoint, which would encode a surrogate as
        // ill-formed UTF-8. U+FFFD is written as EF BF BD.
        AppendCodePoint(U_IS_SURROGATE(value) ? 0xFFFD : value, bytes);
    }
    return bytes;
}

std::string EscapeName(std::u16string_view name) {
    return Escape(name, false);
}

std::string EscapeKeyPath(std::u16string_view path) {
    // Single backslashes stay readable as separators here, whereas EscapeName would show ROOT\A as
    // ROOT\\A.
    return Escape(path, true);
}

}  // namespace host
