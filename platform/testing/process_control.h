// Test controls of the host process services: failing lock initialisation, the debugger test,
// the debug channel, the record of lock events and the in-process classes CoCreateInstance
// creates. Host builds only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/windows/windows_api.h"

namespace host {

// Makes the nth InitializeCriticalSectionEx from now (1 = the next) return FALSE with the last
// error set to lastError (0 is allowed: a FALSE result without an error).
void FailLockInitialization(unsigned nth, DWORD lastError);

// Overrides what IsDebuggerPresent says; nullopt goes back to asking the system.
void ForceDebuggerPresent(std::optional<bool> present);

// The debug output written since the last call, in order, and clears it.
std::u16string TakeDebugOutput();

// What happened to locks since the last call, in order, and clears it: "init <address>" for each
// successful InitializeCriticalSectionEx, "init-failed <address>", "delete <address>".
std::vector<std::string> TakeLockEvents();

// Creates the object of an in-process class for CoCreateInstance.
using ClassCreator = HRESULT (*)(REFIID iid, void** object);

// Makes CoCreateInstance of clsid call create; null removes the class again. Without a
// registered class CoCreateInstance fails with REGDB_E_CLASSNOTREG.
void RegisterInProcessClass(REFCLSID clsid, ClassCreator create);

// Clears every control above.
void ResetProcessControls();

}  // namespace host
