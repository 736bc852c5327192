// Names the key walker treats specially.
#pragma once

#include <cstddef>

#include "platform/windows/windows_api.h"

namespace Core {

// Keys that "ForceRemove" and "Delete" never remove, compared regardless of case.
constexpr std::size_t kProtectedKeyNameCount = 12;
extern const LPCWSTR ProtectedKeyNames[kProtectedKeyNameCount];

bool IsProtectedKeyName(LPCWSTR name) noexcept;

}  // namespace Core
