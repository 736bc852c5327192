// The host heap: _recalloc, the COM task allocator, and the allocation counter behind
// platform/testing/heap_control.h and platform/runtime/heap_accounting.h.
//
// Programs linked with tarvon_count_allocations() (cmake/TarvonBuild.cmake) have their calls of
// malloc and of the non-throwing new redirected by the linker to the __wrap_ functions below.
// This library itself is linked without those options, so inside it malloc and the non-throwing
// new are the run-time's own, and the wrappers reach them by their ordinary names.
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/runtime/heap_accounting.h"
#include "platform/testing/heap_control.h"
#include "platform/windows/com_api.h"
#include "platform/windows/heap_api.h"

namespace {

using host::Allocation;

// Counts the process's heap allocations by kind and fails the one that a test planned.
//
// Holds only atomics, so it is constant-initialised (allocations made before main are counted
// too) and may be used from any thread. Every counted allocation draws a ticket from one
// sequence; the plan names a ticket, so exactly one allocation fails even when threads race.
class AllocationCounter {
public:
    // Counts one allocation of kind; true when it is the one planned to fail.
    bool CountAndCheckFailure(Allocation kind) {
        m_counts[Index(kind)].fetch_add(1);
        const unsigned ticket = m_tickets.fetch_add(1) + 1;
        const unsigned failing = m_failingTicket.load();
        return ticket == failing && failing != 0;
    }

    unsigned Count(Allocation kind) const { return m_counts[Index(kind)].load(); }
    unsigned Total() const { return m_tickets.load(); }

    // Plans the failure of the nth allocation from now; 0 cancels any plan.
    void PlanFailure(unsigned nth) { m_failingTicket.store(nth == 0 ? 0 : m_tickets.load() + nth); }

    void Reset() {
        m_failingTicket.store(0);
        m_tickets.store(0);
        for (auto& count : m_counts) {
            count.store(0);
        }
    }

private:
    // Allocation::TaskMemRealloc is the last kind.
    static constexpr std::size_t kKinds = static_cast<std::size_t>(Allocation::TaskMemRealloc) + 1;

    static constexpr std::size_t Index(Allocation kind) { return static_cast<std::size_t>(kind); }

    std::array<std::atomic<unsigned>, kKinds> m_counts{};
    std::atomic<unsigned> m_tickets{0};
    std::atomic<unsigned> m_failingTicket{0};  // 0: no failure planned.
};

constinit AllocationCounter g_counter;

// Leaves errno as a real failure to allocate does.
[[gnu::noinline, gnu::cold]] void SetOutOfMemory() {
    errno = ENOMEM;
}

// Counts one allocation of kind; true (with errno ENOMEM) when it is to fail. Inline, so that a
// wrapper costs little more than the allocation it counts.
inline bool InjectFailure(Allocation kind) {
    if (!g_counter.CountAndCheckFailure(kind)) [[likely]] {
        return false;
    }
    SetOutOfMemory();
    return true;
}

// Zeroes the bytes of block from offset from up to its usable size. Keeping the slack beyond the
// requested size zero lets a later _recalloc, which knows only the usable size, zero exactly the
// new bytes.
void ZeroTail(void* block, std::size_t from) {
    const std::size_t usable = malloc_usable_size(block);
    if (from < usable) {
        std::memset(static_cast<unsigned char*>(block) + from, 0, usable - from);
    }
}

}  // namespace

namespace host {

unsigned AllocationCount(Allocation kind) {
    return g_counter.Count(kind);
}

unsigned AllocationCount() {
    return g_counter.Total();
}

void FailAllocation(unsigned nth) {
    g_counter.PlanFailure(nth);
}

void ResetAllocations() {
    g_counter.Reset();
}

bool CountAllocation(Allocation kind) {
    return g_counter.CountAndCheckFailure(kind);
}

}  // namespace host

// The linker's replacement of malloc in counted programs.
extern "C" void* __wrap_malloc(std::size_t bytes) {
    return InjectFailure(Allocation::Malloc) ? nullptr : std::malloc(bytes);
}

// The linker's replacement of calloc in counted programs, counted as malloc: the compiler may
// turn a malloc followed by a memset to zero into a calloc.
extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) {
    return InjectFailure(Allocation::Malloc) ? nullptr : std::calloc(count, size);
}

// The linker's replacement of operator new(std::size_t, const std::nothrow_t&). The block comes
// from the run-time's own operator, so the ordinary delete releases it.
extern "C" void* __wrap__ZnwmRKSt9nothrow_t(std::size_t bytes, const std::nothrow_t& tag) noexcept {
    return InjectFailure(Allocation::NothrowNew) ? nullptr : ::operator new(bytes, tag);
}

// The linker's replacement of operator new[](std::size_t, const std::nothrow_t&); its blocks go
// back through the ordinary delete[].
extern "C" void* __wrap__ZnamRKSt9nothrow_t(std::size_t bytes, const std::nothrow_t& tag) noexcept {
    return InjectFailure(Allocation::NothrowNew) ? nullptr : ::operator new[](bytes, tag);
}

// A block resized to 0 bytes is freed and null returned, as on Windows. Calls that ask for memory
// are counted; an overflowing or zero size is not. The bytes zeroed on growth are those beyond
// the old block's usable size: for a block from _recalloc that is its requested size (ZeroTail
// keeps the slack zero), for a block from plain malloc the slack is left as malloc left it.
extern "C" void* _recalloc(void* block, std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    const std::size_t bytes = count * size;
    if (bytes == 0) {
        std::free(block);
        return nullptr;
    }
    if (InjectFailure(Allocation::Recalloc)) {
        return nullptr;
    }
    const std::size_t oldUsable = block != nullptr ? malloc_usable_size(block) : 0;
    if (bytes <= oldUsable) {
        // The block holds the new size already (growth within its slack, the common step of an
        // array grown one element at a time): only the bytes beyond the new size are zeroed.
        if (bytes < oldUsable) {
            std::memset(static_cast<unsigned char*>(block) + bytes, 0, oldUsable - bytes);
        }
        return block;
    }
    void* resized = std::realloc(block, bytes);
    if (resized == nullptr) {
        return nullptr;  // realloc has set errno and left the block as it was.
    }
    ZeroTail(resized, std::min(oldUsable, bytes));
    return resized;
}

// The task allocator lives on the C heap.
extern "C" LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes) {
    return InjectFailure(Allocation::TaskMemAlloc) ? nullptr : std::malloc(bytes);
}

// A block resized to 0 bytes is freed and null returned, as on Windows; that call is not counted.
// A null block is a fresh allocation.
extern "C" LPVOID WINAPI CoTaskMemRealloc(LPVOID block, SIZE_T bytes) {
    if (block != nullptr && bytes == 0) {
        std::free(block);
        return nullptr;
    }
    return InjectFailure(Allocation::TaskMemRealloc) ? nullptr : std::realloc(block, bytes);
}

extern "C" void WINAPI CoTaskMemFree(LPVOID block) {
    std::free(block);
}
