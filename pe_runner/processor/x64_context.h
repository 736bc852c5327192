// The registers of an x64 thread as the runner and its exception dispatcher handle them, and the
// Windows x64 CONTEXT record that holds them in the emulated process's memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pe_runner {

// Integer registers, numbered as x64 instructions and unwind codes number them.
enum Gpr : unsigned {
    kRax = 0,
    kRcx = 1,
    kRdx = 2,
    kRbx = 3,
    kRsp = 4,
    kRbp = 5,
    kRsi = 6,
    kRdi = 7,
    kR8 = 8,
    kR9 = 9,
    kR10 = 10,
    kR11 = 11,
    kR12 = 12,
    kR13 = 13,
    kR14 = 14,
    kR15 = 15,
};

struct Xmm {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const Xmm&) const = default;
};

// One thread's register state in host form.
struct X64Context {
    std::array<std::uint64_t, 16> gpr{};  // indexed by Gpr
    std::uint64_t rip = 0;
    std::uint32_t eflags = 0x202;
    std::uint32_t mxcsr = 0x1F80;
    std::array<Xmm, 16> xmm{};

    bool operator==(const X64Context&) const = default;
};

// The Windows x64 CONTEXT record: 1232 bytes, aligned to 16.
constexpr std::size_t kGuestContextBytes = 0x4D0;
constexpr std::size_t kGuestContextAlignment = 16;
// CONTEXT_AMD64 | CONTROL | INTEGER | SEGMENTS | FLOATING_POINT: what the runner fills in.
constexpr std::uint32_t kGuestContextFull = 0x0010001F;

// Stores context in the CONTEXT layout at bytes (kGuestContextBytes long); fields it does not
// model are zero, ContextFlags is kGuestContextFull.
void StoreGuestContext(const X64Context& context, std::uint8_t* bytes);

// Reads the registers of the CONTEXT record at bytes.
X64Context LoadGuestContext(const std::uint8_t* bytes);

}  // namespace pe_runner
