// A small Windows DLL whose DllRegisterServer does one thing that Windows punishes and otherwise
// returns S_OK, for the runner's tests: the PROBE_ macro it is built with chooses the fault. Each
// is a fault that compiled code can make and Windows may not catch at once: a callee-saved
// register or the direction flag not given back, an import called on a misaligned stack, a
// volatile register or the home area trusted across an import, a stack touch past the guard
// page, a block given to the other heap or used after it was freed or past its end, a lock used
// that was never initialised or was deleted, and flags MultiByteToWideChar refuses. Built with
// PROBE_KEEPS_THE_RULES, it makes the same calls as they should be made, and must succeed.
#include <windows.h>

#include <cstdlib>

#define PROBE_EXPORT extern "C" __declspec(dllexport)

namespace {

// Hides from the compiler what a pointer points to, so that it emits the accesses as written.
template <typename T>
T* Launder(T* pointer) {
    asm volatile("" : "+r"(pointer) : : "memory");
    return pointer;
}

}  // namespace

#if defined(PROBE_CHANGES_RBX) || defined(PROBE_CHANGES_RSI) || defined(PROBE_CHANGES_R12) || \
    defined(PROBE_CHANGES_XMM6) || defined(PROBE_CHANGES_XMM15) ||                            \
    defined(PROBE_SETS_DIRECTION_FLAG) || defined(PROBE_MISALIGNS_STACK) ||                   \
    defined(PROBE_TRUSTS_VOLATILE_REGISTER) || defined(PROBE_TRUSTS_HOME_AREA) ||             \
    defined(PROBE_SKIPS_GUARD_PAGE)

#if defined(PROBE_CHANGES_RBX)
#define PROBE_BODY "xor %ebx, %ebx\n\t"
#elif defined(PROBE_CHANGES_RSI)
#define PROBE_BODY "xor %esi, %esi\n\t"
#elif defined(PROBE_CHANGES_R12)
#define PROBE_BODY "xor %r12d, %r12d\n\t"
#elif defined(PROBE_CHANGES_XMM6)
#define PROBE_BODY "pxor %xmm6, %xmm6\n\t"
#elif defined(PROBE_CHANGES_XMM15)
#define PROBE_BODY "pxor %xmm15, %xmm15\n\t"
#elif defined(PROBE_SETS_DIRECTION_FLAG)
#define PROBE_BODY "std\n\t"
#elif defined(PROBE_MISALIGNS_STACK)
// 0x20 instead of 0x28: the import starts with its stack on a 16-byte boundary.
#define PROBE_BODY                       \
    "sub $0x20, %rsp\n\t"                \
    "call *__imp_GetLastError(%rip)\n\t" \
    "add $0x20, %rsp\n\t"
#elif defined(PROBE_TRUSTS_VOLATILE_REGISTER)
// r10 points at the frame's own slot, and is used after the import as if it had kept it.
#define PROBE_BODY                       \
    "sub $0x28, %rsp\n\t"                \
    "lea 0x20(%rsp), %r10\n\t"           \
    "call *__imp_GetLastError(%rip)\n\t" \
    "movl %eax, (%r10)\n\t"              \
    "add $0x28, %rsp\n\t"
#elif defined(PROBE_TRUSTS_HOME_AREA)
// A pointer kept in the home area it gives the import, and read back after the import.
#define PROBE_BODY                       \
    "sub $0x28, %rsp\n\t"                \
    "lea 0x20(%rsp), %rax\n\t"           \
    "mov %rax, (%rsp)\n\t"               \
    "call *__imp_GetLastError(%rip)\n\t" \
    "mov (%rsp), %rcx\n\t"               \
    "movl %eax, (%rcx)\n\t"              \
    "add $0x28, %rsp\n\t"
#elif defined(PROBE_SKIPS_GUARD_PAGE)
// A touch 64 KiB below the stack pointer, with no touch of the pages between.
#define PROBE_BODY "movq $0, -0x10000(%rsp)\n\t"
#endif

// Written in assembly: the compiler would keep the convention that the probe breaks.
PROBE_EXPORT __attribute__((naked)) HRESULT DllRegisterServer() {
    asm(PROBE_BODY
        "xor %eax, %eax\n\t"
        "ret");
}

#else

#if defined(PROBE_KEEPS_THE_RULES)

namespace {

// Uses the callee-saved registers and the direction flag as compiled code may: the compiler
// saves and restores what the assembly changes, and the flag is cleared again.
__attribute__((noinline)) void UseCalleeSavedRegisters() {
    asm volatile(
        "xor %%ebx, %%ebx\n\t"
        "xor %%esi, %%esi\n\t"
        "xor %%r12d, %%r12d\n\t"
        "pxor %%xmm6, %%xmm6\n\t"
        "pxor %%xmm15, %%xmm15\n\t"
        "std\n\t"
        "cld"
        :
        :
        : "rbx", "rsi", "r12", "xmm6", "xmm15", "cc");
}

// 64 KiB of stack, touched at its far end: the compiler's stack probe touches each page on the
// way, through the guard page.
__attribute__((noinline)) int UseDeepStack() {
    volatile char frame[64 * 1024];
    frame[0] = 1;
    frame[sizeof(frame) - 1] = 2;
    return frame[0] + frame[sizeof(frame) - 1];
}

}  // namespace

PROBE_EXPORT HRESULT DllRegisterServer() {
    UseCalleeSavedRegisters();
    if (UseDeepStack() != 3) {
        return E_FAIL;
    }
    // What an import returns is used; nothing it may change is.
    SetLastError(ERROR_SUCCESS);
    if (GetLastError() != ERROR_SUCCESS) {
        return E_FAIL;
    }
    // Each heap's blocks go back to it, touched only inside, not after they are freed.
    char* block = Launder(static_cast<char*>(malloc(100)));
    char* task = Launder(static_cast<char*>(CoTaskMemAlloc(64)));
    if (block == nullptr || task == nullptr) {
        return E_OUTOFMEMORY;
    }
    block[99] = 'x';
    task[63] = 'y';
    block = Launder(static_cast<char*>(realloc(block, 200)));
    task = Launder(static_cast<char*>(CoTaskMemRealloc(task, 128)));
    if (block == nullptr || task == nullptr || block[99] != 'x' || task[63] != 'y') {
        return E_FAIL;
    }
    free(block);
    CoTaskMemFree(task);
    // A lock initialised before it is used, and deleted last.
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    EnterCriticalSection(&lock);
    LeaveCriticalSection(&lock);
    DeleteCriticalSection(&lock);
    // MultiByteToWideChar with flags Windows takes: none for UTF-8, MB_PRECOMPOSED for 1252.
    wchar_t text[4];
    if (MultiByteToWideChar(CP_UTF8, 0, "abc", 3, text, 4) != 3 ||
        MultiByteToWideChar(1252, MB_PRECOMPOSED, "abc", 3, text, 4) != 3) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    return S_OK;
}

#else

PROBE_EXPORT HRESULT DllRegisterServer() {
#if defined(PROBE_FREES_TASK_BLOCK)
    free(CoTaskMemAlloc(64));
#elif defined(PROBE_REALLOCATES_TASK_BLOCK)
    free(realloc(CoTaskMemAlloc(64), 128));
#elif defined(PROBE_TASK_FREES_HEAP_BLOCK)
    CoTaskMemFree(malloc(64));
#elif defined(PROBE_OVERRUNS_BLOCK)
    // 40 bytes past the end of a 100-byte block.
    volatile char* block = Launder(static_cast<char*>(malloc(100)));
    for (int i = 100; i < 140; ++i) {
        block[i] = 'x';
    }
    free(const_cast<char*>(block));
#elif defined(PROBE_READS_FREED_BLOCK)
    int* block = static_cast<int*>(malloc(64));
    block[2] = 1;
    volatile int* kept = Launder(block);
    free(block);
    if (kept[2] == 0x12345) {
        return E_FAIL;
    }
#elif defined(PROBE_WRITES_FREED_BLOCK)
    int* block = static_cast<int*>(malloc(64));
    volatile int* kept = Launder(block);
    free(block);
    kept[2] = 1;
#elif defined(PROBE_ENTERS_ZEROED_LOCK)
    CRITICAL_SECTION* lock = Launder(static_cast<CRITICAL_SECTION*>(calloc(1, sizeof(*lock))));
    EnterCriticalSection(lock);
    LeaveCriticalSection(lock);
    free(lock);
#elif defined(PROBE_ENTERS_DELETED_LOCK)
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    DeleteCriticalSection(&lock);
    EnterCriticalSection(&lock);
    LeaveCriticalSection(&lock);
#elif defined(PROBE_CONVERTS_WITH_BAD_FLAGS)
    // Windows refuses MB_PRECOMPOSED for UTF-8 with ERROR_INVALID_FLAGS.
    wchar_t text[4];
    if (MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", 3, text, 4) != 3) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
#else
#error "no PROBE_ fault chosen"
#endif
    return S_OK;
}

#endif
#endif
