// CRegistrationLock: the lock that serialises the library's registration entry points within
// the process, so that the result of each call describes the registry it leaves.
//
// Owns one CRITICAL_SECTION, initialised when the record is constructed (after the main module)
// by the rule of the module records' locks, and deleted when it is destroyed, only if the
// initialisation succeeded. A lock that failed to initialise leaves the entry points working
// unserialised, as the records' failed locks leave the library loadable: a registration tool
// calls them from one thread, and refusing every call would break it for a failure it cannot
// act on.
#pragma once

#include "platform/windows/windows_api.h"

namespace Core {

class CRegistrationLock {
public:
    CRegistrationLock() noexcept;
    ~CRegistrationLock();
    CRegistrationLock(const CRegistrationLock&) = delete;
    CRegistrationLock& operator=(const CRegistrationLock&) = delete;

    bool IsInitialized() const noexcept { return m_initialized; }
    const CRITICAL_SECTION& Lock() const noexcept { return m_lock; }

    // Holds the lock from construction to destruction, exceptions included; holds nothing when
    // the lock failed to initialise.
    class CScope {
    public:
        explicit CScope(CRegistrationLock& owner) noexcept;
        ~CScope();
        CScope(const CScope&) = delete;
        CScope& operator=(const CScope&) = delete;

    private:
        CRITICAL_SECTION* m_held;
    };

private:
    CRITICAL_SECTION m_lock;
    bool m_initialized;
};

// The process's registration lock, constructed after the main module and destroyed before it.
extern CRegistrationLock g_registrationLock;

}  // namespace Core
