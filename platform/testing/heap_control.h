// Test controls of the engine's heap: count its allocations and make the nth one fail. Host
// builds only. malloc (and calloc, counted as malloc) and the non-throwing new are counted in
// programs linked with tarvon_count_allocations() (cmake/); _recalloc and the COM task allocator
// always are.
#pragma once

#include <cstddef>

#include "platform/runtime/heap_accounting.h"

namespace host {

// Allocations of kind counted since the last ResetAllocations.
unsigned AllocationCount(Allocation kind);

// All allocations counted since the last ResetAllocations.
unsigned AllocationCount();

// Makes the nth counted allocation (1 = the next one), of any kind, from now return null.
void FailAllocation(unsigned nth);

// Clears the counts and any planned failure.
void ResetAllocations();

// Plans a failure for one scope and clears the counts and the plan when it ends.
class ScopedAllocationFailure {
public:
    explicit ScopedAllocationFailure(unsigned nth) {
        ResetAllocations();
        FailAllocation(nth);
    }
    ~ScopedAllocationFailure() { ResetAllocations(); }
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

}  // namespace host
