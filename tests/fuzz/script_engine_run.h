// Runs one registry script through the engine as a library's registration does: registered and
// then unregistered on a fresh host registry, with replacements for the module's path and a few
// other names. A key handle left open after either run is a finding.
#pragma once

#include "platform/windows/windows_api.h"

namespace fuzz {

// text is zero-terminated; the engine may read it up to that terminator and no further.
void RegisterThenUnregister(LPCWSTR text);

}  // namespace fuzz
