#include "module/registration_lock.h"

#include <cstring>

#include "module/module_records.h"

namespace Core {

CRegistrationLock::CRegistrationLock() noexcept {
    std::memset(&m_lock, 0, sizeof(m_lock));
    m_initialized = InitializeRecordLock(m_lock);
    if (!m_initialized) {
        g_lockInitializationFailed = true;
    }
}

CRegistrationLock::~CRegistrationLock() {
    // Deleting a lock that never initialised is undefined, so a failed one is left alone.
    if (m_initialized) {
        DeleteCriticalSection(&m_lock);
        m_initialized = false;
    }
}

CRegistrationLock::CScope::CScope(CRegistrationLock& owner) noexcept
    : m_held(owner.m_initialized ? &owner.m_lock : nullptr) {
    if (m_held != nullptr) {
        EnterCriticalSection(m_held);
    }
}

CRegistrationLock::CScope::~CScope() {
    if (m_held != nullptr) {
        LeaveCriticalSection(m_held);
    }
}

}  // namespace Core
