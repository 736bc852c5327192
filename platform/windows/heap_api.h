// Host declarations of the run-time library's heap functions that Windows has and other hosts
// lack. malloc, free and the non-throwing new are the C++ run-time's own.
#pragma once

#include <cstdlib>

#include "platform/windows/win_types.h"

extern "C" {

// Resizes a block from malloc to count * size bytes, zeroing the bytes beyond the old size;
// null (the old block untouched) when the size overflows or memory is exhausted.
void* _recalloc(void* block, std::size_t count, std::size_t size);
}
