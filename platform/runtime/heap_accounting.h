// Host declarations for code outside the platform library that allocates on its own heap (the
// Windows-image runner's guest heap): its allocations are counted, and can be made to fail, by
// the same counter as the platform's own (platform/testing/heap_control.h).
#pragma once

namespace host {

// The kinds of allocation the counter tells apart.
enum class Allocation {
    Malloc,
    Recalloc,
    NothrowNew,
    TaskMemAlloc,
    TaskMemRealloc,
};

// Counts one allocation of kind made outside this library's heap; true when it is the one
// planned to fail (the caller then fails it as its heap would when memory is exhausted).
bool CountAllocation(Allocation kind);

}  // namespace host
