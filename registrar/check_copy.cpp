#include "registrar/check_copy.h"

#include <cstring>

#include "registrar/hresult.h"

namespace Core {

int CopyBytes(void* destination, std::size_t destinationBytes, const void* source,
              std::size_t sourceBytes) noexcept {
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
    const std::size_t limit =
        sourceUnits < destinationUnits - 1 ? sourceUnits : destinationUnits - 1;
    std::size_t copied = 0;
    while (copied < limit && source[copied] != 0) {
        destination[copied] = source[copied];
        ++copied;
    }
    const bool truncated = copied < sourceUnits && source[copied] != 0;
    destination[copied] = 0;
    return truncated ? kCopyTruncated : kCopySucceeded;
}

void CheckCopyStatus(int copyResult) {
    switch (copyResult) {
        case kCopySucceeded:
        case kCopyTruncated:
            return;
        case kCopyOutOfMemory:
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
