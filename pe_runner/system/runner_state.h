// What the runner's import handlers keep for the emulated process between calls: thread-local
// storage slots, kernel objects, the locks the platform initialised, data-module handles and the
// served registry script. Owned by the EmulatedProcess; plain data, one guest thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pe_runner {

struct RunnerSemaphore {
    std::int64_t count = 0;
    std::int64_t maximum = 0;
};

struct RunnerState {
    // TlsAlloc's slots: a value for each allocated index.
    std::vector<std::optional<std::uint64_t>> tlsSlots;

    // Semaphores by handle; handles are multiples of 4, as on Windows.
    std::map<std::uint64_t, RunnerSemaphore> semaphores;
    std::uint64_t nextHandle = 0x104;

    // CRITICAL_SECTIONs (by guest address) that the platform initialised and keeps a mutex in;
    // every other lock belongs to the C run-time and is the runner's (nothing to do with one
    // thread).
    std::set<std::uint64_t> platformLocks;

    // Handles of the image loaded as data, with their references.
    std::map<std::uint64_t, unsigned> dataModules;

    // The path the image is presented as.
    std::u16string presentedPath;

    // A registry script served as resource "REGISTRY" 101: its data entry and bytes in guest
    // memory (0 when none is served).
    std::uint64_t scriptEntry = 0;
    std::uint64_t scriptData = 0;
    std::uint32_t scriptBytes = 0;

    // The C run-time's errno, in guest memory.
    std::uint64_t errnoCell = 0;
};

}  // namespace pe_runner
