// The control probe: makes the calls that the other probes get wrong, in their correct forms, as
// a DLL written for Windows 6.0 makes them: the calling convention kept, the stack grown through
// its guard page, each heap's blocks given back to it, locks initialised before use, text
// converted with flags Windows takes, and modules, resources and loads as the loader checks
// them. Its DllRegisterServer returns S_OK when every call answers as Windows answers, else
// MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, step) for the first step that did not.
#include <cstdlib>
#include <cstring>

#include "probe_support.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

HRESULT Step(unsigned step) {
    return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, step);
}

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

// Each heap's blocks go back to it, touched only inside, not after they are freed.
bool UsesBothHeaps() {
    char* block = Launder(static_cast<char*>(malloc(100)));
    char* task = Launder(static_cast<char*>(CoTaskMemAlloc(64)));
    if (block == nullptr || task == nullptr) {
        return false;
    }
    block[99] = 'x';
    task[63] = 'y';
    block = Launder(static_cast<char*>(realloc(block, 200)));
    task = Launder(static_cast<char*>(CoTaskMemRealloc(task, 128)));
    const bool kept = block != nullptr && task != nullptr && block[99] == 'x' && task[63] == 'y';
    free(block);
    CoTaskMemFree(task);
    return kept;
}

// The probe's RCDATA 1 read through module: true when it holds the text it was built with.
bool ReadsItsResource(HMODULE module) {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    constexpr char kText[] = "probe resource";  // without its NUL, as RCDATA holds it
    return bytes != nullptr && SizeofResource(module, found) == sizeof(kText) - 1 &&
           std::memcmp(bytes, kText, sizeof(kText) - 1) == 0;
}

// A view of the probe's file loaded with flags: its resource readable, its handle tagged with
// tag in the low bits, and freed again.
bool LoadsAView(const wchar_t* path, DWORD flags, UINT_PTR tag) {
    HMODULE view = LoadLibraryExW(path, nullptr, flags);
    if (view == nullptr) {
        return false;
    }
    const auto handle = reinterpret_cast<UINT_PTR>(view);
    const bool tagged =
        (handle & 3) == tag && (handle & ~UINT_PTR{3}) != reinterpret_cast<UINT_PTR>(&__ImageBase);
    const bool read = ReadsItsResource(view);
    return FreeLibrary(view) && tagged && read;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT DllRegisterServer() {
    UseCalleeSavedRegisters();
    if (UseDeepStack() != 3) {
        return Step(1);
    }
    // What an import returns is used; nothing it may change is.
    SetLastError(ERROR_SUCCESS);
    if (GetLastError() != ERROR_SUCCESS) {
        return Step(2);
    }
    if (!UsesBothHeaps()) {
        return Step(3);
    }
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
        return Step(4);
    }

    const auto own = reinterpret_cast<HMODULE>(&__ImageBase);
    HMODULE found = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&DllRegisterServer), &found) ||
        found != own) {
        return Step(5);
    }
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(own, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH) {
        return Step(6);
    }
    // A null module is the program that loaded the probe, which has no resources.
    wchar_t program[MAX_PATH];
    HMODULE process = GetModuleHandleW(nullptr);
    if (process == nullptr || process == own ||
        GetModuleFileNameW(nullptr, program, MAX_PATH) == 0 || lstrcmpiW(program, path) == 0) {
        return Step(7);
    }
    if (FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10)) != nullptr) {
        return Step(8);
    }
    if (!ReadsItsResource(own)) {
        return Step(9);
    }
    if (!LoadsAView(path, LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE, 2) ||
        !LoadsAView(path, LOAD_LIBRARY_AS_DATAFILE, 1)) {
        return Step(10);
    }
    // Loaded again as code, it is the same module with one more reference, freed again.
    HMODULE again = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (again != own || !FreeLibrary(again)) {
        return Step(11);
    }
    HMODULE counted = nullptr;
    if (!GetModuleHandleExW(0, reinterpret_cast<LPCWSTR>(path), &counted) || counted != own ||
        !FreeLibrary(counted)) {
        return Step(12);
    }
    // A system DLL, by name and by ordinal; a function newer than Windows 6.0 only when it is
    // there.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr || GetProcAddress(kernel32, "GetLastError") == nullptr) {
        return Step(13);
    }
    using PreciseTime = void(WINAPI*)(FILETIME*);
    if (const auto precise = reinterpret_cast<PreciseTime>(
            reinterpret_cast<void*>(GetProcAddress(kernel32, "GetSystemTimePreciseAsFileTime")))) {
        FILETIME now;
        precise(&now);
    }
    HMODULE oleaut32 = LoadLibraryExW(L"OLEAUT32.dll", nullptr, 0);
    if (oleaut32 == nullptr) {
        return Step(14);
    }
    const FARPROC byOrdinal = GetProcAddress(oleaut32, MAKEINTRESOURCEA(277));
    const bool sameFunction =
        byOrdinal != nullptr && byOrdinal == GetProcAddress(oleaut32, "VarUI4FromStr");
    if (!FreeLibrary(oleaut32) || !sameFunction) {
        return Step(15);
    }
    // LOAD_LIBRARY_SEARCH_SYSTEM32, which only later loaders know: without it, the load again.
    HMODULE system = LoadLibraryExW(L"kernel32.dll", nullptr, 0x00000800);
    if (system == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
        system = LoadLibraryExW(L"kernel32.dll", nullptr, 0);
    }
    if (system != kernel32 || !FreeLibrary(system)) {
        return Step(16);
    }
    return S_OK;
}
