// _recalloc for the Windows build, which the system msvcrt.dll does not export: only later
// run-time DLLs have it. Built on what msvcrt.dll does export (_msize, realloc, malloc, free).
//
// Every call that needs memory asks for it exactly once (one realloc, or one malloc for a null
// block); an overflowing or zero size asks for none. Callers see the same contract and the same
// allocations as from the host's _recalloc:
//   - the block is resized to count * size bytes, the bytes beyond its old size zeroed;
//   - on overflow (errno ENOMEM) or when memory is exhausted, null, and the old block is kept;
//   - a size of 0 frees the block and gives null.
//
// The run-time headers declare _recalloc as imported, so its callers reach it through the import
// pointer __imp__recalloc; this file defines that pointer as well as the function. The file is
// compiled without the compiler's knowledge of malloc, which would otherwise fuse the malloc and
// the memset after it into a calloc: another allocation function than the contract names.
#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The declaration in the run-time headers says the function is imported; here it is defined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
extern "C" void* __cdecl _recalloc(void* block, std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    const std::size_t bytes = count * size;
    if (bytes == 0) {
        std::free(block);
        return nullptr;
    }
    // msvcrt's blocks know their requested size, so _msize names exactly the bytes that hold data.
    const std::size_t oldSize = block != nullptr ? _msize(block) : 0;
    void* resized = block != nullptr ? std::realloc(block, bytes) : std::malloc(bytes);
    if (resized == nullptr) {
        return nullptr;  // The run-time has set errno and left the block as it was.
    }
    if (oldSize < bytes) {
        std::memset(static_cast<unsigned char*>(resized) + oldSize, 0, bytes - oldSize);
    }
    return resized;
}
#pragma GCC diagnostic pop

// What callers compiled against the run-time headers call through.
extern "C" void* (*const __imp__recalloc)(void*, std::size_t, std::size_t) = _recalloc;
