// The byte encodings of hive files: decoding a file's bytes to UTF-16 text, and encoding text to
// the bytes that are saved or exported. Internal to platform/.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// Decodes the bytes of a hive file to text: UTF-16LE after a UTF-16LE byte-order mark, UTF-8
// after a UTF-8 byte-order mark, and UTF-8 without one, except that a file whose first line is
// "REGEDIT4" and that is not valid UTF-8 is read as code page 1252. UTF-16 is taken unit for
// unit, lone surrogates included, so that every name the registry holds survives a save. On
// failure error is "fileName:LINE: what is wrong" and text must not be used.
bool DecodeHiveBytes(std::string_view bytes, std::string_view fileName, std::u16string& text,
                     std::string& error);

// Decodes the bytes of a hive file as DecodeHiveBytes does, for bytes that lie at the start of the
// buffer units: when they are UTF-16LE with its byte-order mark and the host is little-endian, text
// views the units after the mark, where they are; else decoded receives the text and text views
// it. Saves copying a large file's text.
bool DecodeHiveBytesInPlace(const char16_t* units, std::size_t bytes, std::string_view fileName,
                            std::u16string_view& text, std::u16string& decoded, std::string& error);

// 8-bit text as a REGEDIT4 file holds it: UTF-8 when it is valid UTF-8, else code page 1252.
// Null only when code page 1252 is not available.
std::optional<std::u16string> DecodeEightBitText(std::string_view bytes);

// text as UTF-16LE, preceded by the byte-order mark.
std::string EncodeUtf16LeWithBom(std::u16string_view text);

// The UTF-16LE byte-order mark.
std::string_view Utf16LeBom();

// The bytes of text as UTF-16LE, without a byte-order mark: text's own bytes on a little-endian
// host, else encoded into buffer, which the result then views.
std::string_view Utf16LeBytes(std::u16string_view text, std::string& buffer);

// text as UTF-8. A lone surrogate, which UTF-8 cannot hold, becomes U+FFFD.
std::string EncodeUtf8(std::u16string_view text);

// A key or value name as messages show it, on one line and unambiguously: UTF-8, with a backslash
// as "\\" and every unit below 0x20 and every lone surrogate as "\u" and four upper-case hex
// digits, as "regscript tokens" prints a token.
std::string EscapeName(std::u16string_view name);

// A key path ("ROOT\A\B") as messages show it: each component escaped as EscapeName does, the
// backslashes between them kept single.
std::string EscapeKeyPath(std::u16string_view path);

}  // namespace host
