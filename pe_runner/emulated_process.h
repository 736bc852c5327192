// The emulated process that one PeLibrary runs its image in.
//
// EmulatedProcess owns the processor, every region of guest memory (the image, the stack, the
// TEB and PEB, the TLS block, the heap arena and scratch memory), the import stubs and the
// runner's per-process state. It maps and binds the image when it is created, runs calls into
// guest code with a run loop that serves import calls outside any emulator callback, and is the
// GuestProcess of the exception dispatcher: nested calls of guest code, resuming in another
// context and failing the run all go through it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pe_runner/exceptions/guest_process.h"
#include "pe_runner/image/pe_image.h"
#include "pe_runner/image/symbol_table.h"
#include "pe_runner/processor/guest_cpu.h"
#include "pe_runner/processor/guest_heap.h"
#include "pe_runner/processor/guest_memory.h"
#include "pe_runner/system/import_table.h"
#include "pe_runner/system/runner_state.h"

namespace pe_runner {

struct ProcessOptions {
    std::u16string presentedPath;
    std::optional<std::vector<std::uint8_t>> registryScript;
    std::uint64_t instructionLimit = 0;
    bool avoidPreferredBase = false;
};

class EmulatedProcess final : public GuestProcess {
public:
    // Maps image (named fileName in errors), binds its imports and prepares the thread. Null
    // with error set when that fails.
    static std::unique_ptr<EmulatedProcess> Create(PeImage image, std::string fileName,
                                                   ProcessOptions options, std::string& error);
    ~EmulatedProcess() override;

    std::uint64_t ImageBase() const { return m_imageBase; }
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
    GuestHeap& Heap() { return m_heap; }
    ImportStubs& Stubs() { return m_stubs; }
    RunnerState& State() { return m_state; }
    // Changes the protection of pages both as the runner checks them and as the processor
    // enforces them; false when they are not all mapped.
    bool ProtectPages(std::uint64_t address, std::uint64_t bytes, std::uint8_t access);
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
    };
    // The caller of an import being handled: its registers once the import returns, and the
    // instruction that called it.
    struct Caller {
        X64Context context;
        std::uint64_t callSite = 0;
    };
    class LevelScope;
    class CallerScope;

    EmulatedProcess(PeImage image, std::string fileName, ProcessOptions options,
                    std::unique_ptr<GuestCpu> cpu, ImportStubs stubs, HostMapping imageMapping,
                    HostMapping arena);

    bool MapImage(std::string& error);
    bool BindImports(std::string& error);
    bool MapRegion(const HostMapping& mapping, std::uint8_t access, std::string& error);
    bool PrepareThread(std::string& error);
    bool PrepareScript(std::string& error);

    // Runs guest code from the current registers until it returns to the sentinel with the
    // stack at entryRsp + 8; rax then.
    std::uint64_t RunLevel(std::uint64_t entryRsp, const X64Context* continuation);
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
    HostMapping m_arena;
    std::vector<HostMapping> m_regions;  // stack, TEB and PEB, TLS block, scratch, script
    std::uint64_t m_imageBase = 0;
    GuestMemory m_memory;
    GuestHeap m_heap;
    RunnerState m_state;
    SymbolTable m_symbols;
    std::uint64_t m_stackTop = 0;
    std::uint64_t m_teb = 0;
    std::uint64_t m_peb = 0;
    std::deque<Level> m_levels;     // outermost first; Continuation hands out references
    std::vector<Caller> m_callers;  // the callers of the imports being handled
    std::uint64_t m_callInstructions = 0;
};

}  // namespace pe_runner
