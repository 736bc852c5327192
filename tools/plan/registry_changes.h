// What one call did to the registry, as a list of changes that, made one after the other to the
// registry as it was before the call, give the registry as the call left it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/windows/windows_api.h"

namespace plan {

// A value's type and bytes, as the registry holds them.
struct RegistryData {
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;
    bool operator==(const RegistryData&) const = default;
};

struct RegistryChange {
    enum class Kind {
        // The key goes with everything below it.
        DeleteKey,
        // The key is made, without values (its parents exist or were made before).
        CreateKey,
        // The value name of key gets data; old is what it held, or nothing for a new value.
        SetValue,
        // The value name of key goes.
        DeleteValue,
    };

    Kind kind;
    // The key in full, names as stored: "HKEY_LOCAL_MACHINE\SYSTEM\...".
    std::u16string key;
    // The value's name (empty for the default value); SetValue and DeleteValue only.
    std::u16string name;
    RegistryData data;
    std::optional<RegistryData> old;
};

using RegistryChanges = std::vector<RegistryChange>;

}  // namespace plan
