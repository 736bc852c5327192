// RegistrySnapshot: an exact copy of everything a saved hive holds, read through the public
// registry functions: every key below the saved roots, in enumeration order, with its values in
// their stored order, names and data unit for unit and byte for byte.
#pragma once

#include <string>
#include <vector>

#include "platform/windows/windows_api.h"

namespace fuzz {

struct SnapshotValue {
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;

    bool operator==(const SnapshotValue&) const = default;
};

struct SnapshotKey {
    std::u16string path;  // "ROOT\A\B" as a section line names it
    std::vector<SnapshotValue> values;

    bool operator==(const SnapshotKey&) const = default;
};

using RegistrySnapshot = std::vector<SnapshotKey>;

// The keys of the host registry now; false when a key or value that enumeration lists cannot be
// read back.
bool TakeSnapshot(RegistrySnapshot& snapshot);

}  // namespace fuzz
