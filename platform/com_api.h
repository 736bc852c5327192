// Host declarations of the COM task allocator.
#pragma once

#include "platform/win_types.h"

extern "C" {

// A block of at least bytes bytes; null when memory is exhausted.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes);

// The block resized to bytes bytes, its content kept; null (the old block untouched) on failure.
LPVOID WINAPI CoTaskMemRealloc(LPVOID block, SIZE_T bytes);

// Releases a block from CoTaskMemAlloc or CoTaskMemRealloc; null is accepted.
void WINAPI CoTaskMemFree(LPVOID block);
}
