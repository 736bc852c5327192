// RegistryBatch: direct access to the registry's store, for work that stands for many registry
// calls (loading and saving hives). Internal to platform/.
//
// A batch holds the registry's lock for as long as it lives, so the work must not call the
// registry functions meanwhile. The work reports each call it stands for through Call before it
// does what the call would do, so that call counts, last access masks and planned failures
// (FailRegistryCall) come out as if it had made the calls; it checks refused rights itself, as the
// store's operations check them for a handle with the same rights.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

#include "platform/registry/registry_store.h"
#include "platform/testing/registry_control.h"

namespace host {

// What the test controls record of one registry function.
struct RegistryCallRecord {
    unsigned count = 0;
    // Calls left up to and including the one planned to fail; 0 when none is planned.
    unsigned failCountdown = 0;
    LONG failCode = ERROR_SUCCESS;
    REGSAM lastAccess = 0;

    // Counts one call with access as its access mask; the code of the failure planned for this
    // call, else ERROR_SUCCESS. Under the registry's lock.
    LONG Count(REGSAM access) {
        ++count;
        lastAccess = access;
        if (failCountdown != 0 && --failCountdown == 0) {
            return failCode;
        }
        return ERROR_SUCCESS;
    }
};

// The records of every registry function, at the index of its RegistryCall.
using RegistryCallRecords =
    std::array<RegistryCallRecord, static_cast<std::size_t>(RegistryCall::QueryInfoKey) + 1>;

class RegistryBatch {
public:
    // Takes the registry's lock until the batch is destroyed.
    RegistryBatch();

    RegistryStore& store() { return *m_store; }

    // One call of function stood for: counted, with access as its access mask, as the registry
    // function counts it. The code of the failure planned for this call, else ERROR_SUCCESS.
    LONG Call(RegistryCall function, REGSAM access = 0) {
        return (*m_calls)[static_cast<std::size_t>(function)].Count(access);
    }

private:
    std::unique_lock<std::mutex> m_lock;
    RegistryStore* m_store;
    RegistryCallRecords* m_calls;
};

}  // namespace host
