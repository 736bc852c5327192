// The library's process-wide records, its entry-point function and its two exports.
//
// The run-time start-up constructs the three records and then the registration lock in the order
// they are defined here, each registering its teardown with the exit list, which runs them in the
// reverse order at unload.
#include "module/event_log_messages_module.h"
#include "module/module_records.h"
#include "module/registration_lock.h"

static_assert(sizeof(void*) != 8 || sizeof(Core::CBaseModule) == 96);
static_assert(sizeof(void*) != 8 || sizeof(Core::CObjectMapModule) == 72);
static_assert(sizeof(void*) != 8 || sizeof(Core::MODULE_RECORD70) == 56);

namespace Core {
CBaseModule g_baseModule;
CObjectMapModule g_objectMapModule;
}  // namespace Core

CPelmoEventLogMessagesModule g_module;

namespace Core {
CRegistrationLock g_registrationLock;
}  // namespace Core

// The records are ready before the loader calls this, and are torn down after the detach call.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}

// One registration or unregistration at a time: calls from several threads would otherwise
// interleave their registry changes, and a call could succeed on a key that another one removes.
extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    const Core::CRegistrationLock::CScope serialised(Core::g_registrationLock);
    return g_module.ApplyRegistryResource(101, TRUE, nullptr);
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    const Core::CRegistrationLock::CScope serialised(Core::g_registrationLock);
    return g_module.ApplyRegistryResource(101, FALSE, nullptr);
}
