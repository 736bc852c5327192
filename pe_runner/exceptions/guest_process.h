// What the exception dispatcher needs of the emulated process: its memory, its image's unwind
// table, the registers of the import call being handled, nested calls of guest code and resuming
// the guest thread in another context. The runner implements it; the dispatcher only uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pe_runner/processor/x64_context.h"

namespace pe_runner {

// Where a loaded image keeps its function table (the exception directory, ".pdata").
struct ImageUnwindTable {
    std::uint64_t base = 0;          // load address
    std::uint32_t size = 0;          // SizeOfImage
    std::uint32_t functionsRva = 0;  // RUNTIME_FUNCTION array
    std::uint32_t functionsBytes = 0;
};

class GuestProcess {
public:
    virtual ~GuestProcess() = default;

    // Copies bytes of guest memory at address; false (nothing copied) when any byte is unmapped.
    virtual bool ReadMemory(std::uint64_t address, void* out, std::size_t bytes) const = 0;
    // Writes bytes to guest memory at address; false (nothing written) when any byte is not
    // mapped writable.
    virtual bool WriteMemory(std::uint64_t address, const void* data, std::size_t bytes) = 0;

    // The loaded image whose mapping holds address; false when none does.
    virtual bool FindImage(std::uint64_t address, ImageUnwindTable& image) const = 0;

    // The registers of the caller of the import being handled, as they are once the import has
    // returned: rip is the return address and rsp points past it; every other register is as
    // at the call.
    virtual X64Context CallerContext() const = 0;

    // Calls the guest function at address with up to four integer arguments (Windows x64
    // convention: rcx, rdx, r8, r9, shadow space reserved), its stack starting below stackTop,
    // and returns rax. The call's return address is ReturnSentinel(). continuation is where an
    // unwind that reaches that return address goes on (copied; null: an unwind may not pass this
    // call). Every register but rax is as before once it returns. A failure of the run (a crash,
    // an unimplemented import) ends the call by Fail.
    virtual std::uint64_t CallGuest(std::uint64_t address, std::span<const std::uint64_t> arguments,
                                    std::uint64_t stackTop, const X64Context* continuation) = 0;

    // The return address of every nested call that CallGuest makes; never a mapped address.
    virtual std::uint64_t ReturnSentinel() const = 0;

    // The continuation of the nested call that is active at depth fromInnermost (0: the
    // innermost); null when that call has none or there are not so many.
    virtual const X64Context* Continuation(std::size_t fromInnermost) const = 0;

    // Abandons the import being handled and every nested call made since the guest code that
    // context belongs to was running, and resumes the guest thread in context. Never returns.
    [[noreturn]] virtual void Resume(const X64Context& context) = 0;

    // Ends the run of the export (or entry point) being called with message as its error.
    [[noreturn]] virtual void Fail(const std::string& message) = 0;
};

}  // namespace pe_runner
