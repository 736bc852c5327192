// Host declarations of the COM pieces the engine uses: GUIDs, IUnknown and the task allocator.
#pragma once

#include "platform/win_types.h"

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

// The root of every COM interface.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

extern "C" {

// A block of at least bytes bytes; null when memory is exhausted.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes);

// The block resized to bytes bytes, its content kept; null (the old block untouched) on failure.
// A null block allocates afresh; a size of 0 frees the block and returns null.
LPVOID WINAPI CoTaskMemRealloc(LPVOID block, SIZE_T bytes);

// Releases a block from CoTaskMemAlloc or CoTaskMemRealloc; null is accepted.
void WINAPI CoTaskMemFree(LPVOID block);
}
