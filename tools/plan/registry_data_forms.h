// The natural forms of registry data that plans write: text, a list of texts, a number. Each
// form is given only when writing it back gives exactly the same bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/plan/registry_changes.h"

namespace plan {

// REG_SZ or REG_EXPAND_SZ data that is a whole string: an even number of bytes ending in the one
// NUL it holds.
std::optional<std::u16string> AsText(const RegistryData& data);

// REG_MULTI_SZ data that is a list of strings, each ended by a NUL, followed by one more NUL (a
// list of none is one NUL).
std::optional<std::vector<std::u16string>> AsTextList(const RegistryData& data);

// REG_DWORD data of exactly four bytes, little-endian.
std::optional<DWORD> AsNumber(const RegistryData& data);

// The registry's name of type ("REG_SZ"), or nothing for a type without one.
std::optional<std::string> TypeName(DWORD type);

// The bytes as lower-case hex digits, two per byte, without separators.
std::string HexDigits(const std::vector<BYTE>& bytes);

}  // namespace plan
