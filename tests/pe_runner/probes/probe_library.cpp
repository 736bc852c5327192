// A small Windows DLL for the runner's tests, cross-compiled with the mingw-w64 toolchain: each
// export provokes one behaviour of the runner (a crash, a runaway, a bad pointer passed to an
// import, thread-local storage, the heap, C++ exceptions). Its start-up and shut-down write to the
// debug channel, so a test can read their order. Built with PROBE_REFUSE_ATTACH, its DllMain
// refuses DLL_PROCESS_ATTACH.
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define PROBE_EXPORT extern "C" __declspec(dllexport)

// The C run-time's TLS template starts at _tls_start; the loader stores this image's slot in the
// TLS array at _tls_index.
extern "C" char _tls_start;
extern "C" ULONG _tls_index;
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

void Note(const wchar_t* event) {
    OutputDebugStringW(event);
}

// Keeps the compiler from dropping a block it can see is unused.
void Keep(void* pointer) {
    asm volatile("" : : "r"(pointer) : "memory");
}

// A variable of the TLS template: the linker sorts .tls$ sections by their suffix, between
// _tls_start (".tls") and the end marker (".tls$ZZZ").
__attribute__((section(".tls$PROBE"))) int g_tlsValue = 1234;

void NTAPI ProbeTlsCallback(PVOID, DWORD reason, PVOID) {
    Note(reason == DLL_PROCESS_ATTACH   ? L"tls-attach\n"
         : reason == DLL_PROCESS_DETACH ? L"tls-detach\n"
                                        : L"tls-other\n");
}

struct Constructed {
    Constructed() { Note(L"constructor\n"); }
    ~Constructed() { Note(L"destructor\n"); }
};
Constructed g_constructed;

volatile unsigned g_spins = 0;
int g_destroyed = 0;

struct Counted {
    ~Counted() { ++g_destroyed; }
};

__attribute__((noinline)) int Thrower(int depth) {
    Counted counted;
    if (depth == 0) {
        throw 7;
    }
    return Thrower(depth - 1) + 1;
}

}  // namespace

// In a read-only section of the image; written only through volatile access, which the compiler
// must emit as it is.
extern "C" const int g_constant = 5;

// Between the C run-time's own entries of the TLS callback array.
extern "C" __attribute__((section(".CRT$XLP"), used)) const PIMAGE_TLS_CALLBACK g_probeTlsCallback =
    ProbeTlsCallback;

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        Note(L"main-attach\n");
#if defined(PROBE_REFUSE_ATTACH)
        return FALSE;
#endif
    } else if (reason == DLL_PROCESS_DETACH) {
        Note(L"main-detach\n");
    }
    return TRUE;
}

// The TLS variable, reached as compiled code reaches it (TEB, TLS array, this image's slot),
// incremented: 1235 on the first call.
PROBE_EXPORT int IncrementTlsValue() {
    char** slots = nullptr;
    asm("movq %%gs:0x58, %0" : "=r"(slots));
    char* block = slots[_tls_index];
    int* value =
        reinterpret_cast<int*>(block + (reinterpret_cast<char*>(&g_tlsValue) - &_tls_start));
    return ++*value;
}

// A thread_local, which the compiler keeps through the TLS functions of KERNEL32: 11 on the
// first call.
PROBE_EXPORT int IncrementThreadLocal() {
    static thread_local int value = 10;
    return ++value;
}

PROBE_EXPORT int WriteThroughNull() {
    volatile long long* volatile target = nullptr;
    *target = 1;
    return 0;
}

PROBE_EXPORT int SpinForever() {
    for (;;) {
        g_spins = g_spins + 1;
    }
}

PROBE_EXPORT int WriteToReadOnlyData() {
    *const_cast<volatile int*>(&g_constant) = 6;
    return 0;
}

// Makes the page of a constant writable, changes it and protects it again: the constant's new
// value, 6, when every step did what it should, else the number of the step that failed.
PROBE_EXPORT int ChangeAConstant() {
    void* address = const_cast<int*>(&g_constant);
    MEMORY_BASIC_INFORMATION information;
    if (VirtualQuery(address, &information, sizeof(information)) != sizeof(information) ||
        information.Protect != PAGE_READONLY || information.State != MEM_COMMIT ||
        information.Type != MEM_IMAGE) {
        return 1;
    }
    DWORD old = 0;
    if (!VirtualProtect(address, sizeof(int), PAGE_READWRITE, &old) || old != PAGE_READONLY) {
        return 2;
    }
    *const_cast<volatile int*>(&g_constant) = 6;
    if (!VirtualProtect(address, sizeof(int), PAGE_READONLY, &old) || old != PAGE_READWRITE) {
        return 3;
    }
    return *const_cast<const volatile int*>(&g_constant);
}

// GetModuleFileNameW called with garbage in the upper half of the register of its 32-bit size,
// as the calling convention allows: the length of the path, as with a clean one.
PROBE_EXPORT DWORD PassGarbageInUpperHalves() {
    using WideSize = DWORD(WINAPI*)(HMODULE, LPWSTR, unsigned long long);
    wchar_t path[MAX_PATH];
    return reinterpret_cast<WideSize>(reinterpret_cast<void*>(&GetModuleFileNameW))(
        reinterpret_cast<HMODULE>(&__ImageBase), path, 0xDEADBEEF00000000 | MAX_PATH);
}

PROBE_EXPORT int PassBadString() {
    OutputDebugStringW(reinterpret_cast<LPCWSTR>(0x10));
    return 0;
}

PROBE_EXPORT int CallAbort() {
    abort();
}

// Where the image lies, as GetModuleHandleExW finds it from an address inside.
PROBE_EXPORT std::uintptr_t ModuleBase() {
    HMODULE self = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&ModuleBase), &self);
    return reinterpret_cast<std::uintptr_t>(self);
}

// The path GetModuleFileNameW gives this image, written to the debug channel; its length.
PROBE_EXPORT DWORD WriteModulePath() {
    HMODULE self = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&WriteModulePath), &self);
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    Note(path);
    return length;
}

// 0 when the heap behaves, else the number of the check that failed.
PROBE_EXPORT int CheckHeap() {
    auto* block = static_cast<char*>(malloc(100));
    if (block == nullptr) {
        return 1;
    }
    memset(block, 'a', 100);
    block = static_cast<char*>(realloc(block, 5000));
    if (block == nullptr) {
        return 2;
    }
    for (int i = 0; i < 100; ++i) {
        if (block[i] != 'a') {
            return 3;
        }
    }
    if (_msize(block) != 5000 || reinterpret_cast<std::uintptr_t>(block) % 16 != 0) {
        return 4;
    }
    free(block);
    auto* zeros = static_cast<int*>(calloc(50, sizeof(int)));
    if (zeros == nullptr) {
        return 5;
    }
    for (int i = 0; i < 50; ++i) {
        if (zeros[i] != 0) {
            return 6;
        }
    }
    free(zeros);
    // A freed block is not taken again at once, but after a while in quarantine it is: a loop
    // of allocations does not grow the heap.
    void* first = malloc(256);
    free(first);
    int reusedAfter = 0;
    for (int i = 1; i <= 10000 && reusedAfter == 0; ++i) {
        void* again = malloc(256);
        Keep(again);
        if (again == first) {
            reusedAfter = i;
        }
        free(again);
    }
    if (reusedAfter < 16) {
        return 7;
    }
    volatile std::size_t huge = SIZE_MAX / 2;
    errno = 0;
    if (calloc(huge, 4) != nullptr || errno != ENOMEM) {
        return 8;
    }
    return 0;
}

// errno after one malloc that failed, 0 when it succeeded.
PROBE_EXPORT int AllocateOnce() {
    errno = 0;
    void* block = malloc(64);
    Keep(block);
    if (block == nullptr) {
        return errno;
    }
    free(block);
    return 0;
}

// An exception thrown four frames down, through destructors, and caught: 7 * 100 + the four
// destructors that ran, 704.
PROBE_EXPORT int ThrowAndCatch() {
    g_destroyed = 0;
    try {
        Thrower(3);
    } catch (int value) {
        return value * 100 + g_destroyed;
    }
    return -1;
}
