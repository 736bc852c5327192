// One emulated x64 processor (a Unicorn engine) with the hooks the runner needs.
//
// GuestCpu owns the engine. Its hooks only record what happened (an instruction executed, an
// invalid access, an access that a watched range's shadow map forbids, an interrupt) and stop
// the engine; they never call back into the runner, so nothing but the engine's own code runs
// inside Unicorn. Run returns why emulation stopped, and the run loop decides what to do outside
// any callback. The one thing a hook does itself is what the processor and the kernel do on
// Windows without the program's knowledge: a touch of the stack's guard page commits that page
// and moves the guard page one page down. (The stack's pages are mapped in the engine whole and
// its commitment kept by a hook: changing a mapping's protection makes the engine translate all
// code afresh.)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pe_runner/processor/x64_context.h"

struct uc_struct;

namespace pe_runner {

// Why Run returned.
struct CpuStop {
    enum class Kind {
        // Code was fetched from an address that is not mapped: an import stub, the return
        // sentinel, or a wild jump. address is the target.
        UnmappedFetch,
        // A read, write or fetch of memory that is not mapped or not allowed.
        InvalidAccess,
        // A read or write of a watched range that its shadow map forbids, or of the stack beyond
        // its guard page; it has been done.
        WatchedAccess,
        // The instruction budget ran out before the instruction at pc.
        InstructionLimit,
        // An interrupt or CPU exception (divide error, int3, ...): vector is its number.
        Interrupt,
        // The engine failed for another reason (an invalid instruction, ...).
        EngineError,
    };
    Kind kind = Kind::EngineError;
    std::uint64_t address = 0;  // the fetch target or the data address
    std::uint32_t bytes = 0;    // the size of the invalid access
    bool write = false;         // the invalid access was a write
    bool fetch = false;         // the invalid access was a fetch
    std::uint64_t pc = 0;       // the instruction that was executing
    std::uint32_t vector = 0;
    std::string engineMessage;
};

class GuestCpu {
public:
    // Null with error set when the engine cannot be created.
    static std::unique_ptr<GuestCpu> Create(std::string& error);
    ~GuestCpu();
    GuestCpu(const GuestCpu&) = delete;
    GuestCpu& operator=(const GuestCpu&) = delete;

    // Maps the host memory at host as guest memory at address (page-aligned) with access
    // (PageAccess bits). False when the engine refuses.
    bool Map(std::uint64_t address, std::uint64_t bytes, std::uint8_t access, void* host);
    bool Protect(std::uint64_t address, std::uint64_t bytes, std::uint8_t access);
    // Unmaps pages that Map mapped; a later access to them stops emulation.
    bool Unmap(std::uint64_t address, std::uint64_t bytes);

    X64Context Context() const;
    void SetContext(const X64Context& context);
    std::uint64_t Register(Gpr reg) const;
    void SetRegister(Gpr reg, std::uint64_t value);
    void SetXmm(unsigned index, const Xmm& value);
    std::uint64_t Rip() const;
    void SetRip(std::uint64_t value);
    void SetGsBase(std::uint64_t value);

    // Checks every read and write of [address, address + bytes) against shadow, one byte per 16
    // bytes of the range, each the number of bytes at the start of its 16 that may be touched
    // (0 to 16). The shadow belongs to the caller and must outlive the processor.
    bool Watch(std::uint64_t address, std::uint64_t bytes, const std::uint8_t* shadow);

    // The stack's pages from bottom up to committed are not committed, save as guest code
    // touches them: a read or write of the guard page, the page below committed, commits it and
    // makes the page below the guard page, down to the page above bottom, which is never
    // committed; any other touch of them stops emulation. The pages are mapped readable and
    // writable.
    bool WatchStack(std::uint64_t bottom, std::uint64_t committed);
    // The lowest committed address of the stack; it moves down each time guest code touches the
    // guard page.
    std::uint64_t StackCommitted() const { return m_stackCommitted; }
    // Commits the guard page as a touch would: false, changing nothing, when it is the lowest.
    bool CommitStackGuard();

    // Emulates from rip until something stops it, executing at most budget instructions.
    // stopAddress is an unmapped address where emulation also ends.
    CpuStop Run(std::uint64_t budget, std::uint64_t stopAddress);

    // Instructions executed by Run since the last ResetInstructions.
    std::uint64_t Instructions() const { return m_instructions; }
    void ResetInstructions() { m_instructions = 0; }

private:
    GuestCpu() = default;

    // The engine's callbacks, which record into the members below.
    friend struct CpuHooks;

    struct WatchedRange {
        GuestCpu* cpu = nullptr;
        std::uint64_t address = 0;
        const std::uint8_t* shadow = nullptr;
    };

    uc_struct* m_engine = nullptr;
    std::vector<std::unique_ptr<WatchedRange>> m_watched;
    std::uint64_t m_stackBottom = 0;
    std::uint64_t m_stackCommitted = 0;
    std::uint64_t m_instructions = 0;
    // What the hooks of the current Run recorded.
    std::uint64_t m_budgetEnd = 0;
    std::uint64_t m_pc = 0;
    bool m_limitReached = false;
    bool m_invalid = false;
    int m_invalidType = 0;
    std::uint64_t m_invalidAddress = 0;
    int m_invalidBytes = 0;
    bool m_watchHit = false;
    bool m_watchWrite = false;
    std::uint64_t m_watchAddress = 0;
    int m_watchBytes = 0;
    bool m_interrupted = false;
    std::uint32_t m_vector = 0;
};

}  // namespace pe_runner
