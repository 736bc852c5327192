// msvcrt: the memory and string functions (on guest memory, after range checks), the heap (the
// run-time heap, its allocations counted by the platform's allocation counter), errno and the
// start-up helpers of the C run-time.
#include <cerrno>
#include <cstring>

#include "pe_runner/system/import_call.h"
#include "pe_runner/system/imports.h"
#include "platform/runtime/heap_accounting.h"

namespace pe_runner {

namespace {

// These handlers carry out msvcrt calls for the guest: each takes its arguments from the
// ImportCall, works on guest memory in place and returns the value the guest receives. An unusable
// pointer goes to BadPointer, and the code after that call relies on it not returning. The
// allocation functions share the process's run-time heap and report exhaustion as null plus ENOMEM
// in the guest's errno cell, the one whose address Errno returns. MsvcrtImports gives out the
// table that ties export names to handlers.
constexpr std::int32_t kGuestEnomem = 12;

void SetGuestErrno(ImportCall& call, std::int32_t value) {
    std::memcpy(Pointer<void>(call.Process().State().errnoCell), &value, sizeof(value));
}

const char* RequiredString(ImportCall& call, unsigned index) {
    const char* text = call.String(index);
    if (text == nullptr) {
        call.BadPointer(index, 0, "string");
    }
    return text;
}

GuestHeap& Heap(ImportCall& call) {
    return call.Process().RuntimeHeap();
}

// A block of bytes from the run-time heap, counted as kind; 0 with errno ENOMEM when the counter
// fails it or the heap is exhausted.
std::uint64_t AllocateCounted(ImportCall& call, std::uint64_t bytes, host::Allocation kind) {
    // A true result means that this request must fail. Asking before the heap is touched leaves
    // nothing to undo.
    if (host::CountAllocation(kind)) {
        SetGuestErrno(call, kGuestEnomem);
        return 0;
    }
    // The block is recorded under the name the guest called, since both malloc and realloc of null
    // arrive here.
    const std::uint64_t block = Heap(call).Allocate(bytes, call.Binding().function, call.Site());
    if (block == 0) {
        SetGuestErrno(call, kGuestEnomem);
    }
    return block;
}

std::uint64_t Memcpy(ImportCall& call) {
    const std::uint64_t bytes = call.Arg(2);
    void* target = call.Writable(0, bytes);
    const void* source = call.Readable(1, bytes);
    // A length of 0 accepts null pointers. When both pointers are bad, the target, argument 0, is
    // the one reported.
    if (bytes != 0 && (target == nullptr || source == nullptr)) {
        call.BadPointer(target == nullptr ? 0 : 1, 0, "buffer");
    }
    if (bytes != 0) {
        // The ranges may overlap, because this handler serves memmove as well as memcpy.
        std::memmove(target, source, bytes);
    }
    return call.Arg(0);
}

std::uint64_t Memset(ImportCall& call) {
    const std::uint64_t bytes = call.Arg(2);
    void* target = call.Writable(0, bytes);
    if (bytes != 0 && target == nullptr) {
        call.BadPointer(0, 0, "buffer");
    }
    if (bytes != 0) {
        // Only the low byte of the value fills the buffer: 0x1FF writes 0xFF.
        std::memset(target, static_cast<unsigned char>(call.Arg32(1)), bytes);
    }
    return call.Arg(0);
}

std::uint64_t Strlen(ImportCall& call) {
    return std::strlen(RequiredString(call, 0));
}

std::uint64_t Strcmp(ImportCall& call) {
    const char* first = RequiredString(call, 0);
    const char* second = RequiredString(call, 1);
    // Sign extension keeps a negative result negative in the full register: -1 becomes
    // 0xFFFFFFFFFFFFFFFF.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::strcmp(first, second)));
}

std::uint64_t Strncmp(ImportCall& call) {
    const std::uint64_t first = call.Arg(0);
    const std::uint64_t second = call.Arg(1);
    const std::uint64_t count = call.Arg(2);
    // Byte by byte: the strings need not be terminated within count bytes.
    for (std::uint64_t i = 0; i < count; ++i) {
        // The bytes are compared unsigned, so 0x80 ranks above 0x7F.
        unsigned char a = 0;
        unsigned char b = 0;
        if (!call.Process().ReadMemory(first + i, &a, 1)) {
            call.BadPointer(0, first, "string");
        }
        if (!call.Process().ReadMemory(second + i, &b, 1)) {
            call.BadPointer(1, second, "string");
        }
        if (a != b) {
            return static_cast<std::uint64_t>(a < b ? -1 : 1);
        }
        // Both bytes are equal here, so a zero ends both strings. Stopping keeps the loop from
        // reading past the terminators, where memory may be unreadable.
        if (a == 0) {
            break;
        }
    }
    return 0;
}

std::uint64_t Wcslen(ImportCall& call) {
    const WCHAR* text = call.WideString(0);
    if (text == nullptr) {
        call.BadPointer(0, 0, "string");
    }
    std::uint64_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

std::uint64_t Errno(ImportCall& call) {
    return call.Process().State().errnoCell;
}

// Calls each function of the array [begin, end) that is not null, as the C run-time's start-up
// calls its initialisers.
std::uint64_t Initterm(ImportCall& call) {
    const std::uint64_t begin = call.Arg(0);
    const std::uint64_t end = call.Arg(1);
    // Entries are 8-byte pointers: begin 0x1000 and end 0x1018 give three. Each is read just
    // before its turn, so a change made by an earlier function counts. An empty range calls
    // nothing.
    for (std::uint64_t entry = begin; entry < end; entry += 8) {
        std::uint64_t function = 0;
        if (!call.Process().ReadMemory(entry, &function, sizeof(function))) {
            call.BadPointer(0, entry, "function array");
        }
        if (function != 0) {
            // The function's result is dropped, so an initialiser cannot stop the loop by
            // returning an error.
            call.Process().CallGuest(function, {}, call.StackTop(), nullptr);
        }
    }
    return 0;
}

// One guest thread: the run-time's locks have nothing to exclude.
std::uint64_t LockOrUnlock(ImportCall&) {
    return 0;
}

// With no return statement, this relies on Fail not returning, as does AmsgExit.
std::uint64_t Abort(ImportCall& call) {
    EmulatedProcess& process = call.Process();
    process.Fail("the DLL called abort from " + process.DescribeCode(process.CallSite()));
}

std::uint64_t AmsgExit(ImportCall& call) {
    EmulatedProcess& process = call.Process();
    process.Fail("the DLL called _amsg_exit(" + std::to_string(call.ArgInt(0)) + ") from " +
                 process.DescribeCode(process.CallSite()));
}

std::uint64_t Malloc(ImportCall& call) {
    return AllocateCounted(call, call.Arg(0), host::Allocation::Malloc);
}

std::uint64_t Calloc(ImportCall& call) {
    const std::uint64_t count = call.Arg(0);
    const std::uint64_t size = call.Arg(1);
    // The counter is asked first, so a request whose size overflows is counted too. The division
    // detects the overflow without multiplying: for size 16 the limit is 2^60 - 1, and a count of
    // 2^60 would wrap the product to 0. Testing size first avoids dividing by zero.
    if (host::CountAllocation(host::Allocation::Malloc) ||
        (size != 0 && count > UINT64_MAX / size)) {
        SetGuestErrno(call, kGuestEnomem);
        return 0;
    }
    const std::uint64_t bytes = count * size;
    const std::uint64_t block = Heap(call).Allocate(bytes, "calloc", call.Site());
    if (block == 0) {
        SetGuestErrno(call, kGuestEnomem);
        return 0;
    }
    // The block is cleared explicitly, since calloc promises zeroed memory.
    std::memset(Pointer<void>(block), 0, bytes);
    return block;
}

// realloc(null, n) allocates, realloc(block, 0) frees and gives null, as msvcrt's does; every
// call that asks for memory is counted.
std::uint64_t Realloc(ImportCall& call) {
    const std::uint64_t block = call.Arg(0);
    const std::uint64_t bytes = call.Arg(1);
    if (block == 0) {
        return AllocateCounted(call, bytes, host::Allocation::Recalloc);
    }
    // The block is checked before either freeing or resizing it.
    call.RequireBlock(Heap(call), block);
    // This comes before the counter, so a realloc that only frees is not counted and cannot be
    // made to fail.
    if (bytes == 0) {
        Heap(call).Free(block, "realloc", call.Site());
        return 0;
    }
    // On this failure the old block is left untouched and still belongs to the guest, as C
    // requires of realloc.
    if (host::CountAllocation(host::Allocation::Recalloc)) {
        SetGuestErrno(call, kGuestEnomem);
        return 0;
    }
    const std::uint64_t resized = Heap(call).Resize(block, bytes, "realloc", call.Site());
    if (resized == 0) {
        SetGuestErrno(call, kGuestEnomem);
    }
    return resized;
}

std::uint64_t Free(ImportCall& call) {
    const std::uint64_t block = call.Arg(0);
    // Freeing null does nothing, so it must skip the block check.
    if (block != 0) {
        call.RequireBlock(Heap(call), block);
        Heap(call).Free(block, "free", call.Site());
    }
    return 0;
}

std::uint64_t Msize(ImportCall& call) {
    const std::uint64_t block = call.Arg(0);
    // This check must come first, because the result of BlockAt is dereferenced without a test.
    // Null gets no exemption here, unlike in Free.
    call.RequireBlock(Heap(call), block);
    return Heap(call).BlockAt(block)->size;
}

// Names with the same behaviour share a handler: memcpy with memmove, and _lock with _unlock.
constexpr ImportDefinition kImports[] = {
    {"memcpy", &Memcpy},
    {"memmove", &Memcpy},
    {"memset", &Memset},
    {"strlen", &Strlen},
    {"strcmp", &Strcmp},
    {"strncmp", &Strncmp},
    {"wcslen", &Wcslen},
    {"_errno", &Errno},
    {"_initterm", &Initterm},
    {"_lock", &LockOrUnlock},
    {"_unlock", &LockOrUnlock},
    {"abort", &Abort},
    {"_amsg_exit", &AmsgExit},
    {"malloc", &Malloc},
    {"calloc", &Calloc},
    {"realloc", &Realloc},
    {"free", &Free},
    {"_msize", &Msize},
};

}  // namespace

std::span<const ImportDefinition> MsvcrtImports() {
    return kImports;
}

}  // namespace pe_runner
