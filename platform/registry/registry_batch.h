// RegistryBatch: direct access to the registry's store, for work that stands for many registry
// calls (loading and saving hives). Internal to platform/.
//
// A batch holds the registry's lock for as long as it lives, so the work must not call the
// registry functions meanwhile. It is given out only while no test control could tell the work
// from the registry calls it stands for: no key refuses rights and no call is planned to fail
// (FailRegistryCall). The work reports the calls it stands for with Count, so that the call
// counts and last access masks come out as if it had made them.
#pragma once

#include <mutex>
#include <optional>

#include "platform/registry/registry_store.h"
#include "platform/testing/registry_control.h"

namespace host {

class RegistryBatch {
public:
    // Takes the registry's lock; null, with the lock released again, when a key refuses rights
    // or a call is planned to fail: the work must then call the registry functions.
    static std::optional<RegistryBatch> Begin();

    RegistryStore& store() { return *m_store; }

    // Counts calls calls of function, the last of them with access as its access mask.
    void Count(RegistryCall function, unsigned calls, REGSAM access = 0);

private:
    RegistryBatch(std::unique_lock<std::mutex> lock, RegistryStore& store)
        : m_lock(std::move(lock)), m_store(&store) {}

    std::unique_lock<std::mutex> m_lock;
    RegistryStore* m_store;
};

}  // namespace host
