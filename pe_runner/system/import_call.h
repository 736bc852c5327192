// One call of an import, as its handler sees it: the arguments by the Windows x64 convention
// (rcx, rdx, r8, r9, then the stack above the shadow space) and checked access to the guest
// memory they point to.
//
// Every pointer accessor checks the whole range against the guest's page protections and ends
// the run with an error naming the import and the argument when the check fails, so a handler
// may pass what it gets straight to a host function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pe_runner/emulated_process.h"
#include "pe_runner/hex_text.h"
#include "platform/windows/win_types.h"

namespace pe_runner {

class ImportCall {
public:
    // stubContext: the registers as the processor fetched from the stub (rsp at the return
    // address).
    ImportCall(EmulatedProcess& process, const ImportBinding& binding,
               const X64Context& stubContext)
        : m_process(process), m_binding(binding), m_context(stubContext) {}

    EmulatedProcess& Process() { return m_process; }
    const ImportBinding& Binding() const { return m_binding; }
    // The instruction that called the import.
    std::uint64_t Site() const { return m_process.CallSite(); }

    // Argument index (0-based) as the caller passed it, all 64 bits.
    std::uint64_t Arg(unsigned index);
    // A 32-bit argument: the upper half of its slot is undefined.
    std::uint32_t Arg32(unsigned index) { return static_cast<std::uint32_t>(Arg(index)); }
    std::int32_t ArgInt(unsigned index) { return static_cast<std::int32_t>(Arg32(index)); }

    // Where nested calls into guest code may start their stack: below the return address.
    std::uint64_t StackTop() const { return m_context.gpr[kRsp]; }

    // A NUL-terminated string argument, or null when the argument is null.
    const WCHAR* WideString(unsigned index);
    const char* String(unsigned index);

    // An argument pointing to bytes bytes that may be read (written); null when the argument is
    // null (only then).
    const void* Readable(unsigned index, std::uint64_t bytes);
    void* Writable(unsigned index, std::uint64_t bytes);

    template <typename T>
    const T* In(unsigned index) {
        return static_cast<const T*>(Readable(index, sizeof(T)));
    }
    template <typename T>
    T* Out(unsigned index) {
        return static_cast<T*>(Writable(index, sizeof(T)));
    }

    // Ends the run: the DLL passed an argument that is no valid pointer (to bytes bytes, when
    // not 0), with what the runner knows of the first byte it may not touch.
    [[noreturn]] void BadPointer(unsigned index, std::uint64_t address, const char* what,
                                 std::uint64_t bytes = 0);

    // Ends the run with message, prefixed with the import's name.
    [[noreturn]] void Fail(const std::string& message);

    // Ends the run unless block (not null) is a block of heap in use, its guard bytes intact.
    void RequireBlock(const GuestHeap& heap, std::uint64_t block);

private:
    EmulatedProcess& m_process;
    const ImportBinding& m_binding;
    const X64Context& m_context;
};

// Boolean and handle results as a handler returns them.
inline std::uint64_t Win32Bool(bool value) {
    return value ? TRUE : FALSE;
}

template <typename T>
std::uint64_t Address(T* pointer) {
    return reinterpret_cast<std::uint64_t>(pointer);
}

template <typename T>
T* Pointer(std::uint64_t address) {
    return reinterpret_cast<T*>(address);
}

}  // namespace pe_runner
