// KERNEL32: the last error, locks, debugging and text (served by the host platform with the
// guest's pointers), and thread-local storage, semaphores, the thread id and virtual memory
// (the runner's own, for the one guest thread).
#include <chrono>
#include <cstring>

#include "pe_runner/system/import_call.h"
#include "pe_runner/system/imports.h"
#include "platform/windows/last_error_api.h"
#include "platform/windows/process_api.h"
#include "platform/windows/text_api.h"

namespace pe_runner {

namespace {

constexpr std::uint64_t kCriticalSectionBytes = sizeof(CRITICAL_SECTION);
constexpr DWORD kTlsOutOfIndexes = 0xFFFFFFFF;
constexpr std::size_t kTlsSlots = 1088;  // TLS_MINIMUM_AVAILABLE plus the expansion slots
constexpr DWORD kWaitObject0 = 0;
constexpr DWORD kWaitTimeout = 258;
constexpr DWORD kWaitFailed = 0xFFFFFFFF;
constexpr DWORD kInfinite = 0xFFFFFFFF;
constexpr DWORD kErrorTooManyPosts = 298;
constexpr DWORD kErrorBadLength = 24;
constexpr DWORD kErrorInvalidAddress = 487;
constexpr std::uint64_t kMemoryInformationBytes = 48;
constexpr DWORD kMemCommit = 0x1000;
constexpr DWORD kMemFree = 0x10000;
constexpr DWORD kMemImage = 0x1000000;
constexpr DWORD kMemPrivate = 0x20000;
constexpr DWORD kPageNoAccess = 0x01;

// The Windows page protection constants and the access they give.
struct PageProtection {
    DWORD protect;
    std::uint8_t access;
};
constexpr PageProtection kProtections[] = {
    {0x01, kAccessNone},
    {0x02, kAccessRead},
    {0x04, kAccessRead | kAccessWrite},
    {0x08, kAccessRead | kAccessWrite},
    {0x10, kAccessExecute},
    {0x20, kAccessRead | kAccessExecute},
    {0x40, kAccessRead | kAccessWrite | kAccessExecute},
    {0x80, kAccessRead | kAccessWrite | kAccessExecute},
};
// PAGE_GUARD, PAGE_NOCACHE and PAGE_WRITECOMBINE change nothing the runner models.
constexpr DWORD kProtectModifiers = 0x100 | 0x200 | 0x400;

DWORD ProtectOf(std::uint8_t access) {
    for (const PageProtection& protection : kProtections) {
        if (protection.access == access) {
            return protection.protect;
        }
    }
    return kPageNoAccess;
}

LPCRITICAL_SECTION Lock(ImportCall& call) {
    auto* lock = static_cast<LPCRITICAL_SECTION>(call.Writable(0, kCriticalSectionBytes));
    if (lock == nullptr) {
        call.BadPointer(0, 0, "CRITICAL_SECTION");
    }
    return lock;
}

// The lock at the argument, initialised and not deleted; ends the run otherwise.
RunnerLock& InitialisedLock(ImportCall& call, LPCRITICAL_SECTION lock) {
    auto& locks = call.Process().State().locks;
    const auto found = locks.find(Address(lock));
    if (found == locks.end()) {
        call.Fail("the lock at " + Hex(Address(lock)) + " was never initialised");
    }
    if (found->second.deleted) {
        call.Fail("the lock at " + Hex(Address(lock)) +
                  " was deleted by the call of DeleteCriticalSection at " +
                  call.Process().DescribeCode(found->second.deleteSite));
    }
    return found->second;
}

std::uint64_t GetLastErrorHandler(ImportCall&) {
    return GetLastError();
}

std::uint64_t SetLastErrorHandler(ImportCall& call) {
    SetLastError(call.Arg32(0));
    return 0;
}

std::uint64_t InitializeLockEx(ImportCall& call) {
    LPCRITICAL_SECTION lock = Lock(call);
    const BOOL initialised = InitializeCriticalSectionEx(lock, call.Arg32(1), call.Arg32(2));
    if (initialised) {
        call.Process().State().locks[Address(lock)] = RunnerLock{true, false, 0};
    }
    return Win32Bool(initialised != FALSE);
}

// The C run-time's own locks: the runner's, with nothing to do for one thread.
std::uint64_t InitializeLock(ImportCall& call) {
    LPCRITICAL_SECTION lock = Lock(call);
    call.Process().State().locks[Address(lock)] = RunnerLock{};
    return 0;
}

std::uint64_t DeleteLock(ImportCall& call) {
    LPCRITICAL_SECTION lock = Lock(call);
    RunnerLock& state = InitialisedLock(call, lock);
    if (state.platform) {
        DeleteCriticalSection(lock);
    }
    state = RunnerLock{false, true, call.Site()};
    return 0;
}

std::uint64_t EnterLock(ImportCall& call) {
    LPCRITICAL_SECTION lock = Lock(call);
    if (InitialisedLock(call, lock).platform) {
        EnterCriticalSection(lock);
    }
    return 0;
}

std::uint64_t LeaveLock(ImportCall& call) {
    LPCRITICAL_SECTION lock = Lock(call);
    if (InitialisedLock(call, lock).platform) {
        LeaveCriticalSection(lock);
    }
    return 0;
}

std::uint64_t DebuggerPresent(ImportCall&) {
    return Win32Bool(IsDebuggerPresent() != FALSE);
}

std::uint64_t DebugString(ImportCall& call) {
    OutputDebugStringW(call.WideString(0));
    return 0;
}

std::uint64_t EncodePointerHandler(ImportCall& call) {
    return Address(EncodePointer(Pointer<void>(call.Arg(0))));
}

std::uint64_t DecodePointerHandler(ImportCall& call) {
    return Address(DecodePointer(Pointer<void>(call.Arg(0))));
}

// The host's time as a FILETIME: 100-nanosecond units since 1601.
std::uint64_t SystemTimePrecise(ImportCall& call) {
    constexpr std::uint64_t kUnitsFrom1601To1970 = 116444736000000000;
    const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::uint64_t units = kUnitsFrom1601To1970 + since1970.count() / 100;
    void* time = call.Writable(0, sizeof(units));
    if (time == nullptr) {
        call.BadPointer(0, 0, "FILETIME");
    }
    std::memcpy(time, &units, sizeof(units));
    return 0;
}

std::uint64_t SleepHandler(ImportCall&) {
    return 0;
}

std::uint64_t CurrentThreadId(ImportCall&) {
    return EmulatedProcess::kThreadId;
}

std::uint64_t TlsAllocHandler(ImportCall& call) {
    auto& slots = call.Process().State().tlsSlots;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) {
            slots[i] = 0;
            return i;
        }
    }
    if (slots.size() == kTlsSlots) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return kTlsOutOfIndexes;
    }
    slots.emplace_back(0);
    return slots.size() - 1;
}

std::optional<std::uint64_t>* TlsSlot(ImportCall& call) {
    auto& slots = call.Process().State().tlsSlots;
    const DWORD index = call.Arg32(0);
    if (index >= slots.size() || !slots[index]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &slots[index];
}

// As on Windows, a successful TlsGetValue clears the last error.
std::uint64_t TlsGetValueHandler(ImportCall& call) {
    std::optional<std::uint64_t>* slot = TlsSlot(call);
    if (slot == nullptr) {
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return **slot;
}

std::uint64_t TlsSetValueHandler(ImportCall& call) {
    std::optional<std::uint64_t>* slot = TlsSlot(call);
    if (slot != nullptr) {
        *slot = call.Arg(1);
    }
    return Win32Bool(slot != nullptr);
}

std::uint64_t TlsFreeHandler(ImportCall& call) {
    std::optional<std::uint64_t>* slot = TlsSlot(call);
    if (slot != nullptr) {
        slot->reset();
    }
    return Win32Bool(slot != nullptr);
}

RunnerSemaphore* FindSemaphore(ImportCall& call, std::uint64_t handle) {
    auto& semaphores = call.Process().State().semaphores;
    const auto found = semaphores.find(handle);
    return found != semaphores.end() ? &found->second : nullptr;
}

// Semaphores are unnamed and their security attributes ignored: there is one process.
std::uint64_t CreateSemaphore(ImportCall& call) {
    const std::int32_t initial = call.ArgInt(1);
    const std::int32_t maximum = call.ArgInt(2);
    call.WideString(3);
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    RunnerState& state = call.Process().State();
    const std::uint64_t handle = state.nextHandle;
    state.nextHandle += 4;
    state.semaphores[handle] = RunnerSemaphore{initial, maximum};
    return handle;
}

std::uint64_t ReleaseSemaphore(ImportCall& call) {
    RunnerSemaphore* semaphore = FindSemaphore(call, call.Arg(0));
    const std::int32_t release = call.ArgInt(1);
    auto* previous = call.Out<std::int32_t>(2);
    if (semaphore == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (release <= 0 || semaphore->count + release > semaphore->maximum) {
        SetLastError(release <= 0 ? ERROR_INVALID_PARAMETER : kErrorTooManyPosts);
        return FALSE;
    }
    if (previous != nullptr) {
        *previous = static_cast<std::int32_t>(semaphore->count);
    }
    semaphore->count += release;
    return TRUE;
}

// With one thread nothing can ever release a semaphore the thread waits for.
std::uint64_t WaitForSingleObject(ImportCall& call) {
    const std::uint64_t handle = call.Arg(0);
    const DWORD timeout = call.Arg32(1);
    RunnerSemaphore* semaphore = FindSemaphore(call, handle);
    if (semaphore == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kWaitFailed;
    }
    if (semaphore->count > 0) {
        --semaphore->count;
        return kWaitObject0;
    }
    if (timeout == kInfinite) {
        call.Fail("it waits forever for semaphore " + Hex(handle) +
                  ", which no other thread can release");
    }
    return kWaitTimeout;
}

std::uint64_t CloseHandle(ImportCall& call) {
    if (call.Process().State().semaphores.erase(call.Arg(0)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

std::uint64_t VirtualQuery(ImportCall& call) {
    const std::uint64_t address = call.Arg(0);
    const std::uint64_t length = call.Arg(2);
    if (length < kMemoryInformationBytes) {
        SetLastError(kErrorBadLength);
        return 0;
    }
    auto* information = static_cast<std::uint8_t*>(call.Writable(1, kMemoryInformationBytes));
    if (information == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return 0;
    }
    const std::uint64_t page = address & ~(kGuestPageBytes - 1);
    std::uint64_t fields[6] = {};  // the 48 bytes of MEMORY_BASIC_INFORMATION
    fields[0] = page;
    if (const std::optional<GuestRegion> region = call.Process().Memory().RegionAt(address)) {
        fields[1] = region->allocationBase;
        fields[2] = ProtectOf(region->allocationAccess);
        fields[3] = region->address + region->bytes - page;
        fields[4] = kMemCommit | (std::uint64_t{ProtectOf(region->access)} << 32);
        fields[5] = region->image ? kMemImage : kMemPrivate;
    } else {
        fields[2] = 0;
        fields[3] = kGuestPageBytes;
        fields[4] = kMemFree | (std::uint64_t{kPageNoAccess} << 32);
    }
    std::memcpy(information, fields, sizeof(fields));
    return kMemoryInformationBytes;
}

std::uint64_t VirtualProtect(ImportCall& call) {
    const std::uint64_t address = call.Arg(0);
    const std::uint64_t bytes = call.Arg(1);
    const DWORD protect = call.Arg32(2) & ~kProtectModifiers;
    auto* oldProtect = call.Out<DWORD>(3);
    if (oldProtect == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    const PageProtection* wanted = nullptr;
    for (const PageProtection& protection : kProtections) {
        if (protection.protect == protect) {
            wanted = &protection;
        }
    }
    const std::uint64_t first = address & ~(kGuestPageBytes - 1);
    const std::uint64_t end = (address + bytes + kGuestPageBytes - 1) & ~(kGuestPageBytes - 1);
    const std::optional<GuestRegion> region = call.Process().Memory().RegionAt(first);
    if (wanted == nullptr || bytes == 0 || end < first) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!region || !call.Process().ProtectPages(first, end - first, wanted->access)) {
        SetLastError(kErrorInvalidAddress);
        return FALSE;
    }
    *oldProtect = ProtectOf(region->access);
    return TRUE;
}

std::uint64_t CompareIgnoringCase(ImportCall& call) {
    const int order = lstrcmpiW(call.WideString(0), call.WideString(1));
    return static_cast<std::uint32_t>(order);
}

std::uint64_t MultiByteToWide(ImportCall& call) {
    const std::int32_t inputBytes = call.ArgInt(3);
    const std::int32_t outputUnits = call.ArgInt(5);
    // Sizes the platform refuses before reading anything leave the pointers unchecked.
    const char* input = Pointer<const char>(call.Arg(2));
    if (inputBytes == -1) {
        input = call.String(2);
    } else if (inputBytes > 0) {
        input = static_cast<const char*>(call.Readable(2, static_cast<std::uint64_t>(inputBytes)));
    }
    WCHAR* output = Pointer<WCHAR>(call.Arg(4));
    if (outputUnits > 0) {
        output = static_cast<WCHAR*>(
            call.Writable(4, static_cast<std::uint64_t>(outputUnits) * sizeof(WCHAR)));
    }
    const int units =
        MultiByteToWideChar(call.Arg32(0), call.Arg32(1), input, inputBytes, output, outputUnits);
    return static_cast<std::uint32_t>(units);
}

constexpr ImportDefinition kImports[] = {
    {"GetLastError", &GetLastErrorHandler},
    {"SetLastError", &SetLastErrorHandler},
    {"InitializeCriticalSectionEx", &InitializeLockEx, 0x0600},
    {"InitializeCriticalSection", &InitializeLock},
    {"DeleteCriticalSection", &DeleteLock},
    {"EnterCriticalSection", &EnterLock},
    {"LeaveCriticalSection", &LeaveLock},
    {"IsDebuggerPresent", &DebuggerPresent},
    {"OutputDebugStringW", &DebugString},
    {"EncodePointer", &EncodePointerHandler},
    {"DecodePointer", &DecodePointerHandler},
    {"Sleep", &SleepHandler},
    {"GetSystemTimePreciseAsFileTime", &SystemTimePrecise, 0x0602},
    {"GetCurrentThreadId", &CurrentThreadId},
    {"TlsAlloc", &TlsAllocHandler},
    {"TlsGetValue", &TlsGetValueHandler},
    {"TlsSetValue", &TlsSetValueHandler},
    {"TlsFree", &TlsFreeHandler},
    {"CreateSemaphoreW", &CreateSemaphore},
    {"ReleaseSemaphore", &ReleaseSemaphore},
    {"WaitForSingleObject", &WaitForSingleObject},
    {"CloseHandle", &CloseHandle},
    {"VirtualQuery", &VirtualQuery},
    {"VirtualProtect", &VirtualProtect},
    {"lstrcmpiW", &CompareIgnoringCase},
    {"MultiByteToWideChar", &MultiByteToWide},
};

}  // namespace

std::span<const ImportDefinition> Kernel32Imports() {
    return kImports;
}

}  // namespace pe_runner
