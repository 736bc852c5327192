// Between hive text and the host registry: applies parsed sections to the registry, and writes
// the registry's keys and values to a HiveWriter. Goes through the public registry functions
// only, so it does not depend on how the registry stores its keys. Internal to platform/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/hive_format.h"

namespace host {

// Creates the key of every section and sets its values, in order; a value listed twice keeps
// the later data. Stops at the first registry call that fails, with error
// "fileName:LINE: what failed", and leaves what was applied before it.
bool ApplyHive(const std::vector<HiveSection>& sections, std::string_view fileName,
               std::string& error);

// Writes every saved root key that has values or sub-keys (HiveRootKeys) with everything below
// it: each key's section, then its values in their stored order, then its sub-keys, depth-first
// in the registry's enumeration order. Fails, naming the key, when a key cannot be read or a key
// or value name holds a line break.
bool WriteRegistry(HiveWriter& writer, std::string& error);

// Writes the key at keyPath ("ROOT\A\B" as in a section line, any root of HiveRootKeys, names
// compared as the registry compares them) and everything below it, as WriteRegistry writes a root;
// the sections carry the names as stored. Fails when keyPath is malformed or names no key.
bool WriteRegistryKey(std::u16string_view keyPath, HiveWriter& writer, std::string& error);

}  // namespace host
