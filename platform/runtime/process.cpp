// The host process services: locks, the debugger test, the debug channel, pointer encoding and
// in-process object creation, with the test controls of platform/testing/process_control.h.
#include <pthread.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/process_control.h"
#include "platform/windows/com_api.h"
#include "platform/windows/last_error_api.h"
#include "platform/windows/process_api.h"

namespace {

// MutexIn places the pthread mutex directly in the storage bytes of a CRITICAL_SECTION, so it must
// fit there in size and alignment.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::storage));
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION));

// What the test controls set and what they read back; one lock guards all of it.
struct ProcessControls {
    std::mutex mutex;
    // Initialisations left until the one that fails; 0 means that no failure is planned.
    unsigned lockFailureCountdown = 0;
    DWORD lockFailureError = 0;
    // Empty means that no answer is forced and IsDebuggerPresent looks for a tracer.
    std::optional<bool> debuggerPresent;
    std::u16string debugOutput;
    std::vector<std::string> lockEvents;
    std::vector<std::pair<CLSID, host::ClassCreator>> classes;
};

// Never destroyed, so that libraries torn down at exit can still use it.
ProcessControls& Controls() {
    static ProcessControls* controls = new ProcessControls;
    return *controls;
}

// The storage holds a usable mutex only between InitializeCriticalSectionEx and
// DeleteCriticalSection.
pthread_mutex_t* MutexIn(LPCRITICAL_SECTION lock) {
    return reinterpret_cast<pthread_mutex_t*>(lock->storage);
}

std::string Describe(const char* event, const void* address) {
    char text[64];
    std::snprintf(text, sizeof(text), "%s %p", event, address);
    return text;
}

// True when a tracer is attached, as /proc/self/status tells.
bool TracerAttached() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // With position 0, rfind tests only the start of the line. The label has 10 characters,
        // and stol skips the white space after it, so a value of 0 gives false and 4211 gives
        // true.
        if (line.rfind("TracerPid:", 0) == 0) {
            return std::stol(line.substr(10)) != 0;
        }
    }
    // Also reached when the file cannot be opened, because getline then fails at once.
    return false;
}

}  // namespace

extern "C" BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION lock, DWORD, DWORD) {
    ProcessControls& controls = Controls();
    {
        std::lock_guard guard(controls.mutex);
        // With a countdown of 2, the first call lowers it to 1 and goes on, and the second reaches
        // 0 and fails. The 0 then stops the counting, so later calls are not affected.
        if (controls.lockFailureCountdown != 0 && --controls.lockFailureCountdown == 0) {
            controls.lockEvents.push_back(Describe("init-failed", lock));
            SetLastError(controls.lockFailureError);
            return FALSE;
        }
    }
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // A thread may enter a critical section that it already holds; a mutex of the normal type
    // would deadlock there.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int initialised = pthread_mutex_init(MutexIn(lock), &attributes);
    pthread_mutexattr_destroy(&attributes);
    // The first guard ended with its block. std::mutex is not recursive, so still holding it here
    // would deadlock.
    std::lock_guard guard(controls.mutex);
    if (initialised != 0) {
        controls.lockEvents.push_back(Describe("init-failed", lock));
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    controls.lockEvents.push_back(Describe("init", lock));
    return TRUE;
}

extern "C" void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lock) {
    // No thread may hold the lock or wait for it at this point, as pthread_mutex_destroy requires.
    pthread_mutex_destroy(MutexIn(lock));
    ProcessControls& controls = Controls();
    std::lock_guard guard(controls.mutex);
    controls.lockEvents.push_back(Describe("delete", lock));
}

extern "C" void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lock) {
    pthread_mutex_lock(MutexIn(lock));
}

extern "C" void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lock) {
    pthread_mutex_unlock(MutexIn(lock));
}

extern "C" BOOL WINAPI IsDebuggerPresent() {
    ProcessControls& controls = Controls();
    {
        std::lock_guard guard(controls.mutex);
        // Tests whether an answer is forced, not what it is: a forced false returns FALSE even
        // with a tracer attached.
        if (controls.debuggerPresent) {
            return *controls.debuggerPresent ? TRUE : FALSE;
        }
    }
    return TracerAttached() ? TRUE : FALSE;
}

extern "C" void WINAPI OutputDebugStringW(LPCWSTR text) {
    if (text == nullptr) {
        return;
    }
    ProcessControls& controls = Controls();
    std::lock_guard guard(controls.mutex);
    // Texts are joined without a separator: "ab" and then "c" are taken as "abc".
    controls.debugOutput += text;
}

// Encoding leaves the pointer as it is, so DecodePointer, which does the same, gives back the
// original.
extern "C" PVOID WINAPI EncodePointer(PVOID pointer) {
    return pointer;
}

extern "C" PVOID WINAPI DecodePointer(PVOID pointer) {
    return pointer;
}

extern "C" HRESULT WINAPI CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid,
                                           void** object) {
    // Checked first because the next statement writes through object. That write comes before the
    // other checks, so their failures leave the caller with null.
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    host::ClassCreator create = nullptr;
    {
        // The lock covers only the search. The creator runs after its release, so it may itself
        // call functions that take the lock, such as InitializeCriticalSectionEx.
        ProcessControls& controls = Controls();
        std::lock_guard guard(controls.mutex);
        for (const auto& [registered, creator] : controls.classes) {
            if (registered == clsid) {
                create = creator;
            }
        }
    }
    return create != nullptr ? create(iid, object) : REGDB_E_CLASSNOTREG;
}

namespace host {

// An nth of 1 fails the next initialisation, and 0 cancels a planned failure.
void FailLockInitialization(unsigned nth, DWORD lastError) {
    ProcessControls& controls = Controls();
    std::lock_guard guard(controls.mutex);
    controls.lockFailureCountdown = nth;
    controls.lockFailureError = lastError;
}

void ForceDebuggerPresent(std::optional<bool> present) {
    ProcessControls& controls = Controls();
    std::lock_guard guard(controls.mutex);
    controls.debuggerPresent = present;
}

std::u16string TakeDebugOutput() {
    ProcessControls& controls = Controls();
    std::lock_guard guard(controls.mutex);
    // Returns the text and leaves an empty string in one locked step, so concurrent output is
    // neither lost nor returned twice.
    return std::exchange(controls.debugOutput, {});
}

std::vector<std::string> TakeLockEvents() {
    ProcessControls& controls = Controls();
    std::lock_guard guard(controls.mutex);
    return std::exchange(controls.lockEvents, {});
}

void RegisterInProcessClass(REFCLSID clsid, ClassCreator create) {
    ProcessControls& controls = Controls();
    std::lock_guard guard(controls.mutex);
    // Removing the old entry first keeps at most one creator for each class, so the search in
    // CoCreateInstance has at most one match. A null create only unregisters.
    std::erase_if(controls.classes, [&](const auto& entry) { return entry.first == clsid; });
    if (create != nullptr) {
        controls.classes.emplace_back(clsid, create);
    }
}

// Clears plans, records and registered classes; critical sections that are already initialised
// stay usable.
void ResetProcessControls() {
    ProcessControls& controls = Controls();
    std::lock_guard guard(controls.mutex);
    controls.lockFailureCountdown = 0;
    controls.lockFailureError = 0;
    controls.debuggerPresent.reset();
    controls.debugOutput.clear();
    controls.lockEvents.clear();
    controls.classes.clear();
}

}  // namespace host
