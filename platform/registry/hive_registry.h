// Between hive text and the host registry: applies a parsed hive or file of changes to the
// registry, and writes the registry's keys and values to a HiveWriter. Works on the registry's key
// tree directly, in a RegistryBatch (registry_batch.h), standing for the registry calls named
// below: they are counted with their access masks as if made, a call planned to fail fails
// (FailRegistryCall), and a key that refuses rights refuses them as the registry functions would,
// with the same results and codes. Internal to platform/.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry/hive_format.h"

namespace host {

// Parses text, the decoded text of the file fileName, whole (ParseHive, which takes deletions
// only in changes), and when it is well-formed makes what it says in order: creates the key of
// every section and sets its values (a value listed twice keeps the later data), and deletes the
// keys and values that changes name (a key or value that is not there is no failure). A malformed
// text changes nothing. Stops at the first registry call that fails, with error "fileName:LINE:
// what failed", and leaves what was applied before it. Each section stands for a RegCreateKeyExW
// with KEY_SET_VALUE and, when that succeeds, a RegCloseKey after the section's values (a close
// that fails leaves its handle open); each value for a RegSetValueExW, each value deletion for a
// RegDeleteValueW, and each key deletion for a RegDeleteKeyW per key of the tree, every key after
// the keys below it (one for a key that is not there).
bool ApplyHive(std::u16string_view text, std::string_view fileName, HiveContent content,
               std::string& error);

// Writes every saved root key that has values or sub-keys (HiveRootKeys) with everything below
// it: each key's section, then its values in their stored order, then its sub-keys, depth-first
// in the registry's enumeration order. Fails, naming the key, when a key cannot be read or a key
// or value name holds a line break. Per key written it stands for a RegQueryInfoKeyW, a
// RegEnumValueW per value and a RegEnumKeyExW per sub-key, and per sub-key a RegOpenKeyExW with
// KEY_READ and a RegCloseKey; per saved root one RegQueryInfoKeyW more.
bool WriteRegistry(HiveWriter& writer, std::string& error);

// Writes the key at keyPath ("ROOT\A\B" as in a section line, any root of HiveRootKeys, names
// compared as the registry compares them) and everything below it, as WriteRegistry writes a root;
// the sections carry the names as stored. Fails when keyPath is malformed or names no key. Each
// component stands for a RegQueryInfoKeyW of the key above it, a RegEnumKeyExW per sub-key up to
// the one it names, and a RegOpenKeyExW with KEY_READ, and each key opened so for a RegCloseKey.
bool WriteRegistryKey(std::u16string_view keyPath, HiveWriter& writer, std::string& error);

}  // namespace host
