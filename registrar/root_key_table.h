// The root key names a registry script may begin a root block with.
#pragma once

#include <cstddef>

#include "platform/windows/windows_api.h"

namespace Core {

struct RootKeyEntry {
    LPCWSTR name;
    HKEY key;
};

// The short and the long name of each predefined key, compared in this order.
constexpr std::size_t kRootKeyCount = 14;
extern const RootKeyEntry RootKeyTable[kRootKeyCount];

// The predefined key of the first table entry whose name equals name regardless of case; null
// when none does.
HKEY LookupRootKey(LPCWSTR name) noexcept;

}  // namespace Core
