// ole32: the COM task allocator (a heap of its own, apart from the C run-time's, its allocations
// counted by the platform's allocation counter) and object creation.
#include "pe_runner/system/import_call.h"
#include "pe_runner/system/imports.h"
#include "platform/runtime/heap_accounting.h"
#include "platform/windows/com_api.h"

namespace pe_runner {

namespace {

GuestHeap& Heap(ImportCall& call) {
    return call.Process().TaskHeap();
}

std::uint64_t TaskMemAlloc(ImportCall& call) {
    if (host::CountAllocation(host::Allocation::TaskMemAlloc)) {
        return 0;
    }
    return Heap(call).Allocate(call.Arg(0), "CoTaskMemAlloc", call.Site());
}

// A size of 0 frees the block and gives null, uncounted; a null block allocates afresh.
std::uint64_t TaskMemRealloc(ImportCall& call) {
    const std::uint64_t block = call.Arg(0);
    const std::uint64_t bytes = call.Arg(1);
    if (block != 0) {
        call.RequireBlock(Heap(call), block);
        if (bytes == 0) {
            Heap(call).Free(block, "CoTaskMemRealloc", call.Site());
            return 0;
        }
    }
    if (host::CountAllocation(host::Allocation::TaskMemRealloc)) {
        return 0;
    }
    return block == 0 ? Heap(call).Allocate(bytes, "CoTaskMemRealloc", call.Site())
                      : Heap(call).Resize(block, bytes, "CoTaskMemRealloc", call.Site());
}

std::uint64_t TaskMemFree(ImportCall& call) {
    const std::uint64_t block = call.Arg(0);
    if (block != 0) {
        call.RequireBlock(Heap(call), block);
        Heap(call).Free(block, "CoTaskMemFree", call.Site());
    }
    return 0;
}

// The platform's classes are host objects, which guest code cannot call: one that the platform
// creates is released again and the class reported as unavailable.
std::uint64_t CreateInstance(ImportCall& call) {
    const GUID* clsid = call.In<GUID>(0);
    const GUID* iid = call.In<GUID>(3);
    auto* object = call.Out<std::uint64_t>(4);
    if (clsid == nullptr || iid == nullptr) {
        call.BadPointer(clsid == nullptr ? 0 : 3, 0, "GUID");
    }
    if (object == nullptr) {
        return static_cast<std::uint32_t>(E_POINTER);
    }
    *object = 0;
    if (call.Arg(1) != 0) {
        return static_cast<std::uint32_t>(CLASS_E_NOAGGREGATION);
    }
    void* created = nullptr;
    HRESULT result = CoCreateInstance(*clsid, nullptr, call.Arg32(2), *iid, &created);
    if (SUCCEEDED(result)) {
        if (created != nullptr) {
            static_cast<IUnknown*>(created)->Release();
        }
        result = REGDB_E_CLASSNOTREG;
    }
    return static_cast<std::uint32_t>(result);
}

constexpr ImportDefinition kOle32[] = {
    {"CoTaskMemAlloc", &TaskMemAlloc},
    {"CoTaskMemRealloc", &TaskMemRealloc},
    {"CoTaskMemFree", &TaskMemFree},
    {"CoCreateInstance", &CreateInstance},
};

}  // namespace

std::span<const ImportDefinition> Ole32Imports() {
    return kOle32;
}

}  // namespace pe_runner
