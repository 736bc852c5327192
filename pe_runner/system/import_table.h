// The imports of the emulated image: the runner's handlers by DLL and function, and the stub
// addresses that the image's import slots are bound to.
//
// ImportStubs owns an address range reserved in the host and never mapped into the emulator:
// a call to one of its addresses stops emulation with a fetch from unmapped memory, and the run
// loop looks the address up here. Its first address is the return sentinel of every call the
// runner makes into guest code; further on lie the pseudo handles of the system DLLs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pe_runner/processor/guest_memory.h"

namespace pe_runner {

class ImportCall;

// Serves one call of an import; its result goes to rax.
using ImportHandler = std::uint64_t (*)(ImportCall& call);

// A Windows version as major << 8 | minor: 0x0600 is Windows 6.0.
using WindowsVersion = std::uint16_t;
// Windows 5.2, the first Windows for x64, which exports everything the runner serves unless its
// definition says otherwise.
constexpr WindowsVersion kFirstX64Windows = 0x0502;

struct ImportDefinition {
    const char* function;
    ImportHandler handler;
    // The first Windows whose DLL exports the function.
    WindowsVersion since = kFirstX64Windows;
};

// The runner's definition of dll!function, or null when it does not serve it. The DLL name is
// compared without regard to case, with or without ".dll".
const ImportDefinition* FindImport(std::string_view dll, std::string_view function);

struct ServedImport {
    std::string_view dll;  // lower case, without ".dll"
    const ImportDefinition* definition;
};

// Every function the runner serves.
std::vector<ServedImport> ServedImports();

// True when the two DLL names are the same, compared without regard to case, with or without
// ".dll".
bool SameDll(std::string_view first, std::string_view second);

struct ImportBinding {
    std::string dll;       // as the image names it
    std::string function;  // "#277" for an ordinal the runner does not know
    ImportHandler handler = nullptr;

    std::string Name() const { return dll + "!" + function; }
};

class ImportStubs {
public:
    static constexpr std::size_t kMaxStubs = 8192;
    static constexpr std::size_t kMaxPseudoModules = 64;

    // Nullopt when the host cannot reserve the range.
    static std::optional<ImportStubs> Create();

    // The return address of every call into guest code.
    std::uint64_t Sentinel() const { return m_range.Address(); }

    // The stub of dll!function, bound to handler (null: unimplemented); the same address for the
    // same import. Nullopt when the range is full.
    std::optional<std::uint64_t> StubFor(std::string_view dll, std::string_view function,
                                         ImportHandler handler);

    // The binding of the stub at address, or null.
    const ImportBinding* Find(std::uint64_t address) const;

    // The pseudo handle of system DLL number index (below kMaxPseudoModules); an address in the
    // reserved range, never mapped.
    std::uint64_t PseudoModule(std::size_t index) const;

    // The index of the pseudo handle module, or nullopt.
    std::optional<std::size_t> PseudoModuleIndex(std::uint64_t module) const;

private:
    static constexpr std::uint64_t kStubBytes = 16;
    static constexpr std::uint64_t kStubsOffset = kStubBytes;  // after the sentinel
    static constexpr std::uint64_t kModulesOffset = 0x40000;
    static_assert(kStubsOffset + kMaxStubs * kStubBytes <= kModulesOffset);
    static constexpr std::uint64_t kModuleBytes = 0x1000;
    static constexpr std::uint64_t kRangeBytes = kModulesOffset + kMaxPseudoModules * kModuleBytes;

    explicit ImportStubs(HostMapping range) : m_range(std::move(range)) {}

    HostMapping m_range;
    std::vector<ImportBinding> m_bindings;  // by stub number
};

}  // namespace pe_runner
