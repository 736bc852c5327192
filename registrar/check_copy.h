// Bounds-checked copies whose failures become CHresultException. Every caller sizes the
// destination to hold the source, so the failing results are a last line of defence.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/windows/windows_api.h"

namespace Core {

// Results of the bounded copies, with the values of the C run-time's errno codes.
constexpr int kCopySucceeded = 0;
constexpr int kCopyOutOfMemory = 12;      // ENOMEM
constexpr int kCopyInvalidArgument = 22;  // EINVAL
constexpr int kCopyOutOfRange = 34;       // ERANGE
constexpr int kCopyTruncated = 80;        // STRUNCATE

// Copies sourceBytes bytes. 0 bytes copy nothing; a null destination gives kCopyInvalidArgument;
// a null source, or a destination smaller than the source, sets the whole destination to 0 and
// gives kCopyInvalidArgument or kCopyOutOfRange.
int CopyBytes(void* destination, std::size_t destinationBytes, const void* source,
              std::size_t sourceBytes) noexcept;

// Copies at most sourceUnits units of the string source (up to its NUL) and a NUL, keeping the
// first destinationUnits - 1 units when that is too long (kCopyTruncated). A null argument or a
// destination of 0 units gives kCopyInvalidArgument (a non-empty destination is then left as an
// empty string).
int CopyStringTruncated(WCHAR* destination, std::size_t destinationUnits, LPCWSTR source,
                        std::size_t sourceUnits = SIZE_MAX) noexcept;

// Success for kCopySucceeded and kCopyTruncated; otherwise throws: E_OUTOFMEMORY for
// kCopyOutOfMemory, E_INVALIDARG for kCopyInvalidArgument and kCopyOutOfRange, E_FAIL for the rest.
void CheckCopyStatus(int copyResult);

// CopyBytes, with its result passed through CheckCopyStatus.
void CheckCopyResult(void* destination, std::size_t destinationBytes, const void* source,
                     std::size_t sourceBytes);

}  // namespace Core
