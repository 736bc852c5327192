// Between hive text and the host registry: applies a parsed hive to the registry, and writes the
// registry's keys and values to a HiveWriter. Works on the registry's key tree directly in a
// RegistryBatch (registry_batch.h), through the public functions of RegistryKey, and through the
// registry functions when no batch can be had (a key refuses rights or a call is planned to fail);
// the registry calls made or counted, their order and the results are the same either way.
// Internal to platform/.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry/hive_format.h"

namespace host {

// Parses text, the decoded text of the hive file fileName, whole (ParseHive), and when it is
// well-formed creates the key of every section and sets its values, in order; a value listed twice
// keeps the later data. A malformed text changes nothing. Stops at the first registry call that
// fails, with error "fileName:LINE: what failed", and leaves what was applied before it. Each
// section stands for a RegCreateKeyExW with KEY_SET_VALUE and, when that succeeds, a RegCloseKey
// after the section's values; each value for a RegSetValueExW. They are made, or counted as made
// when the work is done in a RegistryBatch.
bool ApplyHive(std::u16string_view text, std::string_view fileName, std::string& error);

// Writes every saved root key that has values or sub-keys (HiveRootKeys) with everything below
// it: each key's section, then its values in their stored order, then its sub-keys, depth-first
// in the registry's enumeration order. Fails, naming the key, when a key cannot be read or a key
// or value name holds a line break. Per key written it stands for a RegQueryInfoKeyW, a
// RegEnumValueW per value and a RegEnumKeyExW per sub-key, and per sub-key a RegOpenKeyExW with
// KEY_READ and a RegCloseKey; per saved root one RegQueryInfoKeyW more.
bool WriteRegistry(HiveWriter& writer, std::string& error);

// Writes the key at keyPath ("ROOT\A\B" as in a section line, any root of HiveRootKeys, names
// compared as the registry compares them) and everything below it, as WriteRegistry writes a root;
// the sections carry the names as stored. Fails when keyPath is malformed or names no key.
bool WriteRegistryKey(std::u16string_view keyPath, HiveWriter& writer, std::string& error);

}  // namespace host
