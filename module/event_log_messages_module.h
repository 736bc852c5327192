// CPelmoEventLogMessagesModule: the library's own main module, through which the registration
// entry points run the library's registry script.
#pragma once

#include "module/module.h"
#include "platform/windows/windows_api.h"

// A replacement a caller adds to a registration; an array of them ends at the first null name.
struct REPLACEMENT_ENTRY {
    LPCOLESTR name;
    LPCOLESTR value;
};

class CPelmoEventLogMessagesModule : public Core::CDllModuleT<CPelmoEventLogMessagesModule> {
public:
    // Runs the library's registry script resource resourceId (type "REGISTRY", low 16 bits of
    // the id) in register or unregister mode, with the caller's entries (may be null), "APPID",
    // and "Module" and "Module_Raw": the library's full path with every single quote doubled.
    HRESULT ApplyRegistryResource(UINT resourceId, BOOL registerMode,
                                  const REPLACEMENT_ENTRY* entries);
};

// The process's main module, constructed after the base and object-map records.
extern CPelmoEventLogMessagesModule g_module;
