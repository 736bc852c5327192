// What the runner's import handlers keep for the emulated process between calls: thread-local
// storage slots, kernel objects, the locks the platform initialised, module references, data
// modules and the served registry script. Owned by the EmulatedProcess; plain data, one guest
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pe_runner {

struct RunnerSemaphore {
    std::int64_t count = 0;
    std::int64_t maximum = 0;
};

struct RunnerLock {
    // The platform initialised it and keeps a mutex in it; else it is the runner's, with
    // nothing to do for one thread.
    bool platform = false;
    bool deleted = false;
    std::uint64_t deleteSite = 0;  // the call of DeleteCriticalSection, once deleted
};

struct RunnerState {
    // TlsAlloc's slots: a value for each allocated index.
    std::vector<std::optional<std::uint64_t>> tlsSlots;

    // Semaphores by handle; handles are multiples of 4, as on Windows.
    std::map<std::uint64_t, RunnerSemaphore> semaphores;
    std::uint64_t nextHandle = 0x104;

    // CRITICAL_SECTIONs by guest address, from their initialisation on; deleted ones stay, so
    // that a later use can be told from one of a lock that was never initialised.
    std::map<std::uint64_t, RunnerLock> locks;

    // The image's references: the one its loader holds and those that LoadLibraryExW and
    // GetModuleHandleExW added. FreeLibrary of the last one unloads it, unless it is pinned.
    unsigned imageReferences = 1;
    bool imagePinned = false;

    // A view of the image's file that LoadLibraryExW mapped as data, by its handle: the view's
    // address with the low bit 1 (a data file, the file's bytes as they are) or 2 (an image
    // resource, laid out as the image). FreeLibrary unmaps it.
    struct DataModule {
        std::uint64_t view = 0;
        bool imageLayout = false;
        std::uint64_t scriptEntry = 0;  // the served registry script's data entry in the view
    };
    std::map<std::uint64_t, DataModule> dataModules;

    // The path the image is presented as, and that of the process's program.
    std::u16string presentedPath;
    std::u16string programPath;

    // A registry script served as resource "REGISTRY" 101: its data entry and bytes in guest
    // memory (0 when none is served).
    std::uint64_t scriptEntry = 0;
    std::uint64_t scriptData = 0;
    std::uint32_t scriptBytes = 0;

    // The C run-time's errno, in guest memory.
    std::uint64_t errnoCell = 0;
};

}  // namespace pe_runner
