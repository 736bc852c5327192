// The emulated process that one PeLibrary runs its image in.
//
// EmulatedProcess owns the processor, every region of guest memory (the image, the stack, the
// TEB and PEB, the TLS block, the arenas of the two heaps and scratch memory), the import stubs
// and the runner's per-process state. It maps and binds the image when it is created, runs calls
// into guest code with a run loop that serves import calls outside any emulator callback, and is
// the GuestProcess of the exception dispatcher: nested calls of guest code, resuming in another
// context and failing the run all go through it.
//
// It holds guest code to the x64 calling convention (calling_convention.h): every call into
// guest code ends with an error when it returns with a callee-saved register, its stack pointer
// or the direction flag other than it got them, and every import call when it comes with a
// misaligned stack or the direction flag set; after an import, the registers and the home area
// that a callee may change hold poison. The stack is reserved at 1 MiB and committed on demand
// through a guard page, as a Windows thread's is.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pe_runner/exceptions/guest_process.h"
#include "pe_runner/image/pe_image.h"
#include "pe_runner/image/symbol_table.h"
#include "pe_runner/processor/calling_convention.h"
#include "pe_runner/processor/guest_cpu.h"
#include "pe_runner/processor/guest_heap.h"
#include "pe_runner/processor/guest_memory.h"
#include "pe_runner/system/import_table.h"
#include "pe_runner/system/runner_state.h"

namespace pe_runner {

struct ProcessOptions {
    std::u16string presentedPath;
    std::u16string programPath;
    std::optional<std::vector<std::uint8_t>> registryScript;
    std::uint64_t instructionLimit = 0;
    bool atPreferredBase = false;
};

class EmulatedProcess final : public GuestProcess {
public:
    // Maps image (named fileName in errors), binds its imports and prepares the thread. Null
    // with error set when that fails.
    static std::unique_ptr<EmulatedProcess> Create(PeImage image, std::string fileName,
                                                   ProcessOptions options, std::string& error);
    ~EmulatedProcess() override;

    std::uint64_t ImageBase() const { return m_imageBase; }
    // False once the image's last reference was freed and it was unmapped.
    bool ImageMapped() const { return m_imageMapped; }
    // The program image that stands for the process's program (a null module).
    std::uint64_t ProgramBase() const { return m_programBase; }
    const PeImage& Image() const { return m_image; }
    const std::string& FileName() const { return m_fileName; }

    // Calls the guest function at address with up to four integer arguments on a fresh stack;
    // false with error set when the run failed. The instruction limit applies to each call.
    bool Call(std::uint64_t address, std::span<const std::uint64_t> arguments,
              std::uint64_t& result, std::string& error);

    // Instructions executed by the latest Call.
    std::uint64_t CallInstructions() const { return m_callInstructions; }

    // For the import handlers.
    GuestMemory& Memory() { return m_memory; }
    // The C run-time's heap and the COM task allocator's, which are separate.
    GuestHeap& RuntimeHeap() { return m_runtimeHeap; }
    GuestHeap& TaskHeap() { return m_taskHeap; }
    // The heap whose arena holds address, or null.
    const GuestHeap* HeapHolding(std::uint64_t address) const;
    // "the heap block at 0x... (100 bytes, allocated by malloc at SITE)", with ", freed by free
    // at SITE" for a freed one.
    std::string DescribeBlock(const HeapBlock& block) const;
    // True when guest code may touch [address, address + bytes) with access: the pages allow it
    // (a touch of the stack's guard page commits it, as it would from guest code) and no byte of
    // it is a heap guard byte or freed. For handlers given a guest pointer.
    bool GuestMayAccess(std::uint64_t address, std::uint64_t bytes, std::uint8_t access);
    // Why guest code may not touch address, from what the runner knows of it (a heap block, the
    // stack's guard page, a poison value); empty when it knows nothing.
    std::string ExplainAddress(std::uint64_t address) const;
    // Why block may not be freed or resized in heap: it belongs to the other heap, is freed
    // already, is no block, or has a guard byte changed; nullopt when it may.
    std::optional<std::string> BlockProblem(const GuestHeap& heap, std::uint64_t block) const;
    // Every heap block in use still has its guard bytes; false with error set naming the first
    // that does not.
    bool CheckHeaps(std::string& error) const;
    ImportStubs& Stubs() { return m_stubs; }
    RunnerState& State() { return m_state; }
    // Changes the protection of pages both as the runner checks them and as the processor
    // enforces them; false when they are not all mapped.
    bool ProtectPages(std::uint64_t address, std::uint64_t bytes, std::uint8_t access);
    // Maps bytes read-only at a 64 KiB-aligned address of their own, with pad zero bytes after
    // them that the caller may fill first through the returned address; 0 when there is no
    // memory for them.
    std::uint64_t MapView(std::span<const std::uint8_t> bytes, std::uint64_t pad);
    // Unmaps a view MapView gave, named what in the access violation a later access ends with.
    void UnmapView(std::uint64_t address, std::string what);
    // Runs the image's entry point and TLS callbacks for DLL_PROCESS_DETACH (nested calls on the
    // stack below stackTop) and unmaps the image: its last reference was freed.
    void UnloadImage(std::uint64_t stackTop);
    // What FreeLibrary unmapped at address ("a data view of X.dll"), or nullopt.
    std::optional<std::string> FreedRangeAt(std::uint64_t address) const;
    // The instruction that called (or jumped to) the import being handled.
    std::uint64_t CallSite() const { return m_callers.empty() ? 0 : m_callers.back().callSite; }
    // The current thread's id, as the TEB holds it.
    static constexpr std::uint32_t kThreadId = 0x1004;
    // address and the symbol nearest below it: "0x1800012a0 (DllRegisterServer+0x1c)".
    std::string DescribeCode(std::uint64_t address) const;

    // GuestProcess.
    bool ReadMemory(std::uint64_t address, void* out, std::size_t bytes) const override;
    bool WriteMemory(std::uint64_t address, const void* data, std::size_t bytes) override;
    bool FindImage(std::uint64_t address, ImageUnwindTable& image) const override;
    X64Context CallerContext() const override;
    std::uint64_t CallGuest(std::uint64_t address, std::span<const std::uint64_t> arguments,
                            std::uint64_t stackTop, const X64Context* continuation) override;
    std::uint64_t ReturnSentinel() const override { return m_stubs.Sentinel(); }
    const X64Context* Continuation(std::size_t fromInnermost) const override;
    [[noreturn]] void Resume(const X64Context& context) override;
    [[noreturn]] void Fail(const std::string& message) override;

private:
    // One active call into guest code: its entry stack pointer (pointing at the sentinel) and
    // where an unwind that reaches its return address goes on.
    struct Level {
        std::uint64_t entryRsp = 0;
        std::optional<X64Context> continuation;
        std::uint64_t function = 0;
        CalleeSavedRegisters saved;
    };
    // The caller of an import being handled: its registers once the import returns, and the
    // instruction that called it.
    struct Caller {
        X64Context context;
        std::uint64_t callSite = 0;
    };
    // A range that FreeLibrary unmapped, named in the access violations of later accesses.
    struct FreedRange {
        std::uint64_t address = 0;
        std::uint64_t bytes = 0;
        std::string what;
    };
    class LevelScope;
    class CallerScope;

    EmulatedProcess(PeImage image, std::string fileName, ProcessOptions options,
                    std::unique_ptr<GuestCpu> cpu, ImportStubs stubs, HostMapping imageMapping,
                    HostMapping runtimeArena, GuestHeap runtimeHeap, HostMapping taskArena,
                    GuestHeap taskHeap);

    bool MapImage(std::string& error);
    bool BindImports(std::string& error);
    bool MapRegion(const HostMapping& mapping, std::uint8_t access, std::string& error);
    bool MapHeap(const HostMapping& arena, const GuestHeap& heap, std::string& error);
    bool MapProgram(std::string& error);
    bool PrepareThread(std::string& error);
    bool PrepareScript(std::string& error);

    // Runs guest code from context at function, with its callee-saved registers filled, until it
    // returns to the sentinel with the stack at entryRsp + 8 and them unchanged; rax then.
    std::uint64_t RunLevel(X64Context context, std::uint64_t entryRsp,
                           const X64Context* continuation);
    // Brings the runner's record of the stack up to the pages the processor has committed.
    void SyncStack();
    // Commits the stack's pages down to the one holding address, as the system does for what it
    // writes on a thread's stack; false when address is below the stack's lowest page.
    bool GrowStackTo(std::uint64_t address);
    // True when [address, address + bytes) holds a byte of a heap that guest code may not touch.
    bool HeapForbids(std::uint64_t address, std::uint64_t bytes) const;
    // Where address lies relative to block: "8 bytes past the end of", "4 bytes before".
    static std::string PlaceIn(std::uint64_t address, const HeapBlock& block);
    // "the run-time heap" or "the COM task allocator".
    std::string HeapName(const GuestHeap& heap) const;
    // The guard byte of block (of heap) that was changed, told as an error; nullopt when none.
    std::optional<std::string> BrokenGuardProblem(const GuestHeap& heap,
                                                  const HeapBlock& block) const;
    // Serves the call of the import whose stub the processor has just fetched from.
    void Dispatch(const ImportBinding& binding, std::uint64_t callSite);
    [[noreturn]] void FailStop(const CpuStop& stop);
    // The instruction to name as the caller of an import reached by a jump at jumpSite.
    std::uint64_t CallingInstruction(std::uint64_t jumpSite, std::uint64_t returnAddress) const;

    PeImage m_image;
    std::string m_fileName;
    ProcessOptions m_options;
    std::unique_ptr<GuestCpu> m_cpu;
    ImportStubs m_stubs;
    HostMapping m_imageMapping;
    HostMapping m_runtimeArena;
    HostMapping m_taskArena;
    std::vector<HostMapping> m_regions;  // stack, TEB and PEB, TLS block, scratch, script
    std::uint64_t m_imageBase = 0;
    bool m_imageMapped = true;
    std::uint64_t m_programBase = 0;
    std::map<std::uint64_t, HostMapping> m_views;  // data views, by address
    std::vector<FreedRange> m_freed;               // what FreeLibrary unmapped, oldest first
    GuestMemory m_memory;
    GuestHeap m_runtimeHeap;
    GuestHeap m_taskHeap;
    RunnerState m_state;
    SymbolTable m_symbols;
    std::uint64_t m_stackTop = 0;
    std::uint64_t m_stackBottom = 0;     // the lowest address of the stack's reservation
    std::uint64_t m_stackCommitted = 0;  // the lowest committed address, above the guard page
    std::uint64_t m_teb = 0;
    std::uint64_t m_peb = 0;
    std::deque<Level> m_levels;     // outermost first; Continuation hands out references
    std::vector<Caller> m_callers;  // the callers of the imports being handled
    std::uint64_t m_callInstructions = 0;
    std::uint64_t m_callSerial = 0;  // calls into guest code, for the callee-saved values
    // The latest import served, which poisoned the registers it may change.
    std::string m_lastImport;
};

}  // namespace pe_runner
