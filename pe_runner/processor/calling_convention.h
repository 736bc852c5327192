// The Windows x64 calling convention as the runner holds guest code to it and as its imports
// keep it towards guest code.
//
// CalleeSavedRegisters fills the registers that a callee must give back unchanged (rbx, rbp, rdi,
// rsi, r12 to r15, xmm6 to xmm15) with values of the runner's own before a call into guest code,
// and names what the call broke when it returns. At an import's first instruction the stack must
// lie 8 bytes below a 16-byte boundary and the direction flag must be clear. After an import the
// registers and the home area that a callee may change hold poison values, which name their
// source when guest code later uses one as an address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "pe_runner/processor/x64_context.h"

namespace pe_runner {

// The direction flag in RFLAGS.
constexpr std::uint32_t kDirectionFlag = 0x400;

// The 32 bytes above the return address that a callee may use as it likes.
constexpr std::uint64_t kHomeAreaBytes = 32;

class CalleeSavedRegisters {
public:
    // Gives context's callee-saved registers values that differ from register to register and
    // from one serial to the next, clears its direction flag, and remembers the values.
    static CalleeSavedRegisters Fill(X64Context& context, std::uint64_t serial);

    // What the call broke, as "rbx changed from 0x... to 0x..., which ..." or "the direction
    // flag set, which ..."; nullopt when returned (the registers at the return) keeps the
    // convention.
    std::optional<std::string> Violation(const X64Context& returned) const;

private:
    static constexpr std::array<Gpr, 8> kGprs = {kRbx, kRbp, kRdi, kRsi, kR12, kR13, kR14, kR15};
    static constexpr unsigned kFirstXmm = 6;

    std::array<std::uint64_t, kGprs.size()> m_gprs{};
    std::array<Xmm, 16 - kFirstXmm> m_xmms{};
};

// Why an import may not be entered with these registers (at its first instruction), or nullopt.
std::optional<std::string> ImportEntryViolation(const X64Context& atEntry);

// The poison value for a volatile integer register, a volatile xmm register, or a slot of the
// home area: non-canonical addresses, so that using one as a pointer faults.
std::uint64_t GprPoison(Gpr reg);
Xmm XmmPoison(unsigned index);
std::uint64_t HomeAreaPoison(unsigned slot);

// The integer and xmm registers an import leaves undefined; rax holds its result.
constexpr std::array<Gpr, 6> kVolatileGprs = {kRcx, kRdx, kR8, kR9, kR10, kR11};
constexpr unsigned kVolatileXmms = 6;

// Where a faulting address came from when it is a poison value (or one plus an offset below
// 4 GiB): "r11" or "xmm0", "the home area"; nullopt for any other address.
std::optional<std::string> PoisonSource(std::uint64_t address);

}  // namespace pe_runner
