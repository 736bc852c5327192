// Runs the code of an x64 Windows DLL on this host by CPU emulation.
//
// A PeLibrary owns one emulated process holding one image: the PE32+ file mapped as the Windows
// loader maps it (headers and sections with their protections, away from its preferred base as
// address-space layout randomisation maps a dynamic-base image, every import bound at load), a
// program image that stands for the process's program, a stack, a TEB and PEB reached through
// GS, and heaps. An import that the oldest Windows the image's header admits does not export,
// or that the runner does not serve, refuses the load, as the Windows loader refuses it.
// The image's imports are served by this host's platform layer: the same in-memory registry,
// text functions, locks, COM task allocator, number conversion, last error and debug output that
// the host twin of the library uses, so the platform's test controls (planned failures, call and
// allocation counters) act on the DLL as on the twin. Module and resource functions are the
// runner's own: the DLL is shown the path it is presented as, loading that path as data maps a
// view of the file of its own, and modules are reference-counted as on Windows: the last
// FreeLibrary of the image or of a data view unmaps it.
//
// Nothing the emulated code does can crash the host: a malformed image is refused when it is
// loaded, and an invalid access, an instruction limit exceeded, an unimplemented import or an
// exception no handler takes ends the call with an error that names the address and the nearest
// export or symbol (from the image's COFF symbols or, for a stripped image, from the debug file
// its ".gnu_debuglink" names, beside it). The runner is at least as strict as Windows x64, always:
// a call that returns with a callee-saved register or the direction flag changed, an import
// called on a misaligned stack, the use of what an import may change (the volatile registers and
// the home area hold poison after it), a stack touch past the guard page, a heap block given to
// the other heap (the C run-time's and the COM task allocator's are separate), touched past its
// ends or after it was freed, or a critical section used before it was initialised or after it
// was deleted ends the call with an error that names it; Unload fails when a heap block's guard
// bytes were changed. One PeLibrary is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pe_runner {

struct LoadOptions {
    // The full path GetModuleFileNameW reports for the image (a Windows path, for example
    // u"C:\\Program Files\\Tarvon\\TarvonEventLogMessages.dll"); empty: the host path it was
    // loaded from.
    std::u16string presentedPath;
    // When set, served as the image's resource "REGISTRY" 101 in place of its own.
    std::optional<std::vector<std::uint8_t>> registryScript;
    // Instructions one call (entry point, TLS callback or export) may execute before it is
    // ended as a runaway.
    std::uint64_t instructionLimit = 100'000'000;
    // Maps the image at its preferred base. Without it a dynamic-base image is mapped away from
    // it, as address-space layout randomisation maps it, and its relocations are applied.
    bool atPreferredBase = false;
    // The path of the process's program, as GetModuleFileNameW(NULL, ...) reports it.
    std::u16string programPath = u"C:\\Windows\\System32\\regsvr32.exe";
};

class PeLibrary {
public:
    // Loads the PE32+ image in the file at path, runs its TLS callbacks and its entry point for
    // DLL_PROCESS_ATTACH. Null with error set when the file cannot be read, the image is
    // malformed, or start-up fails (the entry point returns FALSE: "DllMain returned FALSE").
    static std::unique_ptr<PeLibrary> Load(const std::string& path, const LoadOptions& options,
                                           std::string& error);

    // Runs the entry point for DLL_PROCESS_DETACH and the TLS callbacks, unless Unload has.
    virtual ~PeLibrary() = default;

    // True when the image exports name.
    virtual bool HasExport(const std::string& name) const = 0;

    // Calls the export name, a function without arguments, and stores its rax (an HRESULT is
    // its low 32 bits). False with error set when there is no such export or the run failed.
    virtual bool CallExport(const std::string& name, std::uint64_t& result, std::string& error) = 0;

    // Runs the entry point for DLL_PROCESS_DETACH, then the TLS callbacks, and checks the guard
    // bytes of the heap blocks still in use. False with error set when a run failed or a guard
    // byte was changed. Later calls do nothing and return true.
    virtual bool Unload(std::string& error) = 0;

    // Instructions executed by the last call (Load's start-up, CallExport or Unload).
    virtual std::uint64_t LastCallInstructions() const = 0;
};

}  // namespace pe_runner
