// HRESULT helpers shared by the whole engine: Win32 codes as HRESULTs, and the engine's one
// exception type, which carries an HRESULT out of a failed allocation or bounded copy.
#pragma once

#include "platform/windows/windows_api.h"

namespace Core {

// A Win32 error code as an HRESULT: a code above 0 becomes a failure of the Win32 facility
// (0x8007xxxx); 0 and values that already are failure HRESULTs pass through unchanged.
constexpr HRESULT HresultFromWin32(LONG code) noexcept {
    return code > 0 ? static_cast<HRESULT>(0x80070000u | (static_cast<DWORD>(code) & 0xFFFFu))
                    : static_cast<HRESULT>(code);
}

// The calling thread's last error as an HRESULT; 0 when no error is set.
inline HRESULT HresultFromLastError() noexcept {
    return HresultFromWin32(static_cast<LONG>(GetLastError()));
}

// HresultFromLastError for a call that failed: E_FAIL when the last error holds no failure, so
// that a failure is never reported as success.
inline HRESULT FailureFromLastError() noexcept {
    const HRESULT result = HresultFromLastError();
    return FAILED(result) ? result : E_FAIL;
}

// The engine's only exception: a failure HRESULT and nothing else.
class CHresultException {
public:
    explicit CHresultException(HRESULT result) noexcept : m_result(result) {}
    HRESULT Result() const noexcept { return m_result; }

private:
    HRESULT m_result;
};

// Throws a CHresultException that carries result.
[[noreturn]] void ThrowHresult(HRESULT result);

}  // namespace Core
