/*
 * Copies bytes or strings within a stated capacity and reports the outcome as a code, which a
 * separate step turns into an exception. The copying functions are noexcept, so a caller can
 * inspect the code itself or pass it to CheckCopyStatus; CheckCopyResult joins both steps for byte
 * copies.
 */
#include "registrar/check_copy.h"

#include <cstring>

#include "registrar/hresult.h"

namespace Core {

int CopyBytes(void* destination, std::size_t destinationBytes, const void* source,
              std::size_t sourceBytes) noexcept {
    // Tested before the pointers, so an empty copy succeeds even with null arguments and leaves
    // the destination untouched.
    if (sourceBytes == 0) {
        return kCopySucceeded;
    }
    if (destination == nullptr) {
        return kCopyInvalidArgument;
    }
    if (source == nullptr) {
        std::memset(destination, 0, destinationBytes);
        return kCopyInvalidArgument;
    }
    if (destinationBytes < sourceBytes) {
        std::memset(destination, 0, destinationBytes);
        return kCopyOutOfRange;
    }
    std::memcpy(destination, source, sourceBytes);
    return kCopySucceeded;
}

int CopyStringTruncated(WCHAR* destination, std::size_t destinationUnits, LPCWSTR source,
                        std::size_t sourceUnits) noexcept {
    if (destination == nullptr || destinationUnits == 0) {
        return kCopyInvalidArgument;
    }
    if (source == nullptr) {
        destination[0] = 0;
        return kCopyInvalidArgument;
    }
    // The capacity is at least 1 here, so the subtraction cannot wrap. One unit stays free for the
    // NUL: 4 units and "abcdef" give a limit of 3 and the result "abc".
    const std::size_t limit =
        sourceUnits < destinationUnits - 1 ? sourceUnits : destinationUnits - 1;
    // Two moving pointers and one bound keep the loop to a load, a test and a store a unit.
    LPCWSTR in = source;
    WCHAR* out = destination;
    WCHAR* const end = destination + limit;
    while (out != end && *in != 0) {
        *out++ = *in++;
    }
    const std::size_t copied = static_cast<std::size_t>(out - destination);
    // The count is tested first because a source used up to sourceUnits may have no readable unit
    // after it. Stopping at that count is not truncation: 3 units of "abcdef" into 4 succeed.
    const bool truncated = copied < sourceUnits && *in != 0;
    *out = 0;
    return truncated ? kCopyTruncated : kCopySucceeded;
}

void CheckCopyStatus(int copyResult) {
    switch (copyResult) {
        case kCopySucceeded:
        case kCopyTruncated:
            return;
        case kCopyOutOfMemory:
            // ThrowHresult does not return, so control cannot fall into the next case.
            ThrowHresult(E_OUTOFMEMORY);
        case kCopyInvalidArgument:
        case kCopyOutOfRange:
            ThrowHresult(E_INVALIDARG);
        default:
            ThrowHresult(E_FAIL);
    }
}

void CheckCopyResult(void* destination, std::size_t destinationBytes, const void* source,
                     std::size_t sourceBytes) {
    CheckCopyStatus(CopyBytes(destination, destinationBytes, source, sourceBytes));
}

}  // namespace Core
