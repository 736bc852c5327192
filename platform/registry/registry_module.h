// The exports of the registry module, "Advapi32.dll", as GetProcAddress finds them. Internal to
// platform/.
#pragma once

#include "platform/windows/module_api.h"

namespace host {

// The registry function exported under the name procName (not an ordinal), or null when there
// is none or a test hid it (HideRegistryExport).
FARPROC FindRegistryExport(LPCSTR procName);

}  // namespace host
