/*
 * Builds the base record and the object-map record, and supplies the lock and image-handle helpers
 * they use. Each constructor zeroes its lock, fills in its fields and then initialises the lock; a
 * failure raises the shared flag instead of stopping the load. The base record remembers the
 * outcome in m_lockInitialized and the object-map record in size, and each Term consults its own
 * mark before it deletes the lock.
 */
#include "module/module_records.h"

#include <cstdlib>
#include <cstring>

#include "registrar/hresult.h"

namespace Core {

namespace {

// {D3492828-4138-4FD4-B3EC-DB99135EAE86}
constexpr GUID kVersionGuid = {
    0xD3492828, 0x4138, 0x4FD4, {0xB3, 0xEC, 0xDB, 0x99, 0x13, 0x5E, 0xAE, 0x86}};
constexpr DWORD kBuildVersion = 0x0E00;

// The entry-pointer array the record bounds: empty, and never null.
OBJECT_MAP_ENTRY* g_objectMap[1] = {nullptr};

// Any function of this library: its address tells the loader which image is ours.
void AnchorOfThisLibrary() noexcept {}

}  // namespace

bool g_lockInitializationFailed = false;

bool InitializeRecordLock(CRITICAL_SECTION& lock) noexcept {
    if (InitializeCriticalSectionEx(&lock, 0, 0)) {
        return true;
    }
    return !FAILED(HresultFromLastError());
}

HINSTANCE ThisLibrary() noexcept {
    HMODULE self = nullptr;
    // The first flag makes the loader take the second argument as an address inside an image
    // instead of a name. The second leaves the reference count alone, so no FreeLibrary is owed
    // for the handle.
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&AnchorOfThisLibrary), &self);
    return self;
}

CBaseModule::CBaseModule() noexcept {
    std::memset(&lock, 0, sizeof(lock));
    auxiliaryStorage = nullptr;
    auxiliaryCount = 0;
    auxiliaryCapacity = 0;
    resourceModuleHandle = moduleHandle = ThisLibrary();
    versionGuid = &kVersionGuid;
    size = sizeof(CBaseModule);
    buildVersion = kBuildVersion;
    m_lockInitialized = InitializeRecordLock(lock);
    if (!m_lockInitialized) {
        if (IsDebuggerPresent()) {
            OutputDebugStringW(
                WIDE("ERROR : Unable to initialize critical section in CBaseModule\n"));
        }
        g_lockInitializationFailed = true;
    }
}

// Each step leaves a state that turns a second call into a no-op: the flag is cleared, the pointer
// is nulled and the counts are 0.
void CBaseModule::Term() noexcept {
    // Deleting a lock that never initialised is undefined, so a failed one is left alone.
    if (m_lockInitialized) {
        DeleteCriticalSection(&lock);
        m_lockInitialized = false;
    }
    if (auxiliaryStorage != nullptr) {
        std::free(auxiliaryStorage);
        auxiliaryStorage = nullptr;
    }
    auxiliaryCount = 0;
    auxiliaryCapacity = 0;
}

CObjectMapModule::CObjectMapModule() noexcept {
    std::memset(&lock, 0, sizeof(lock));
    size = 0;
    typeLibraryModule = ThisLibrary();
    // Start and end are the same address, so a loop from start to end makes no pass; the array's
    // one null element only provides a valid, non-null bound.
    objectMapStart = g_objectMap;
    objectMapEnd = g_objectMap;
    if (InitializeRecordLock(lock)) {
        size = sizeof(CObjectMapModule);
    } else {
        g_lockInitializationFailed = true;
    }
}

void CObjectMapModule::Term() noexcept {
    if (size == 0) {
        return;
    }
    for (OBJECT_MAP_ENTRY** entry = objectMapStart; entry < objectMapEnd; ++entry) {
        if (*entry != nullptr && (*entry)->cachedClassObject != nullptr) {
            auto* object = static_cast<IUnknown*>(DecodePointer((*entry)->cachedClassObject));
            object->Release();
            (*entry)->cachedClassObject = nullptr;
        }
    }
    DeleteCriticalSection(&lock);
    size = 0;
}

void WalkObjectMap(const CObjectMapModule& record, bool starting) noexcept {
    // The end is read anew after every call: a callback may change the map.
    for (OBJECT_MAP_ENTRY** entry = record.objectMapStart; entry < record.objectMapEnd; ++entry) {
        if (*entry != nullptr && (*entry)->initialize != nullptr) {
            (*entry)->initialize(starting);
        }
    }
}

}  // namespace Core
