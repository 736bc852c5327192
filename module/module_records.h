// The process-wide records that exist while the library is loaded: the base record with the
// library's own module handle, and the object-map record that bounds the library's (empty)
// object map. The main module is in module.h and event_log_messages_module.h; the instances live
// in module_instances.cpp.
#pragma once

#include "platform/windows/windows_api.h"

namespace Core {

// An entry of the object map: a class the library could create. This library has none.
struct OBJECT_MAP_ENTRY {
    // Called with true when the main module is constructed and with false at its teardown.
    void(WINAPI* initialize)(bool starting);
    // The class object once created, stored encoded with EncodePointer; null until then.
    IUnknown* cachedClassObject;
};

// Set by any record whose lock fails to initialise; never cleared, read by nothing.
extern bool g_lockInitializationFailed;

// Initialises lock with spin count 0 and flags 0. Fails only when the platform says FALSE and the
// last error is a failure; a FALSE without an error counts as success.
bool InitializeRecordLock(CRITICAL_SECTION& lock) noexcept;

// The library's own image, as the platform's loader mapped it.
HINSTANCE ThisLibrary() noexcept;

// The base record: the library's own module handle, from which the registration entry points
// take its file name. 96 bytes on x64, the size it records.
class CBaseModule {
public:
    CBaseModule() noexcept;
    ~CBaseModule() { Term(); }
    CBaseModule(const CBaseModule&) = delete;
    CBaseModule& operator=(const CBaseModule&) = delete;

    // Deletes the lock (when it was initialised) and frees the auxiliary storage.
    void Term() noexcept;

    UINT size;
    HINSTANCE moduleHandle;
    HINSTANCE resourceModuleHandle;
    DWORD buildVersion;

private:
    // Whether the lock needs deleting; kept in the padding after buildVersion.
    bool m_lockInitialized;

public:
    const GUID* versionGuid;
    CRITICAL_SECTION lock;
    void* auxiliaryStorage;
    int auxiliaryCount;
    int auxiliaryCapacity;
};

// The object-map record: the bounds of the object map. 72 bytes on x64; size stays 0 while the
// record is not initialised.
class CObjectMapModule {
public:
    CObjectMapModule() noexcept;
    ~CObjectMapModule() { Term(); }
    CObjectMapModule(const CObjectMapModule&) = delete;
    CObjectMapModule& operator=(const CObjectMapModule&) = delete;

    // Releases the cached class objects of the map and deletes the lock; does nothing when the
    // record was never initialised or is torn down already.
    void Term() noexcept;

    UINT size;
    HINSTANCE typeLibraryModule;
    OBJECT_MAP_ENTRY** objectMapStart;
    OBJECT_MAP_ENTRY** objectMapEnd;
    CRITICAL_SECTION lock;
};

// The process's records, constructed in this order when the library is loaded and torn down in
// the reverse order when it is unloaded.
extern CBaseModule g_baseModule;
extern CObjectMapModule g_objectMapModule;

// Calls the initialisation callback of every entry of the object map with starting; the end of
// the map is read again after every call.
void WalkObjectMap(const CObjectMapModule& record, bool starting) noexcept;

}  // namespace Core
