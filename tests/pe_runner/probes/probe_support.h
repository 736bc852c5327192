// What the probes share: a DllRegisterServer written in assembly, for the faults the compiler
// would not make, and a pointer whose accesses the compiler must emit as written.
#pragma once

#include <windows.h>

// DllRegisterServer as the assembly body, then returning S_OK. Naked: the compiler would keep
// the convention that the probe breaks.
#define PROBE_ASSEMBLY_REGISTER_SERVER(body)                                              \
    extern "C" __declspec(dllexport) __attribute__((naked)) HRESULT DllRegisterServer() { \
        asm(body                                                                          \
            "xor %eax, %eax\n\t"                                                          \
            "ret");                                                                       \
    }

// Hides from the compiler what a pointer points to, so that it emits the accesses as written.
template <typename T>
T* Launder(T* pointer) {
    asm volatile("" : "+r"(pointer) : : "memory");
    return pointer;
}
