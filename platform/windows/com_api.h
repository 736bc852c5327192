// Host declarations of the COM pieces the project uses: GUIDs, IUnknown, the global interface
// table, object creation and the task allocator.
#pragma once

#include "platform/windows/win_types.h"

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

// The process's table of interfaces shared between apartments.
struct IGlobalInterfaceTable : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* object, REFIID riid,
                                                                DWORD* cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD cookie, REFIID riid,
                                                             void** object) = 0;
};

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

inline bool operator==(const GUID& first, const GUID& second) {
    return first.Data1 == second.Data1 && first.Data2 == second.Data2 &&
           first.Data3 == second.Data3 &&
           __builtin_memcmp(first.Data4, second.Data4, sizeof(first.Data4)) == 0;
}

extern "C" {

// Creates an object of the in-process class clsid; on the host only classes that tests register
// exist (platform/testing/process_control.h), every other gives REGDB_E_CLASSNOTREG.
HRESULT WINAPI CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                                void** object);

// A block of at least bytes bytes; null when memory is exhausted.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes);

// The block resized to bytes bytes, its content kept; null (the old block untouched) on failure.
// A null block allocates afresh; a size of 0 frees the block and returns null.
LPVOID WINAPI CoTaskMemRealloc(LPVOID block, SIZE_T bytes);

// Releases a block from CoTaskMemAlloc or CoTaskMemRealloc; null is accepted.
void WINAPI CoTaskMemFree(LPVOID block);
}
