/*
 * Converts a thread's registers between the host structure and the byte layout of the Windows
 * CONTEXT record. Both directions use the same offsets, so storing a context and loading it again
 * gives an equal one. The segment selectors are written as constants and not read back.
 */
#include "pe_runner/processor/x64_context.h"

#include <cstring>

namespace pe_runner {
namespace {

constexpr std::size_t kContextFlags = 0x30;
constexpr std::size_t kMxCsr = 0x34;
constexpr std::size_t kSegCs = 0x38;
constexpr std::size_t kSegDs = 0x3A;
constexpr std::size_t kSegEs = 0x3C;
constexpr std::size_t kSegFs = 0x3E;
constexpr std::size_t kSegGs = 0x40;
constexpr std::size_t kSegSs = 0x42;
constexpr std::size_t kEFlags = 0x44;
// Register i lies at 0x78 + 8 * i, so kRsp (4) is at 0x98.
constexpr std::size_t kIntegerRegisters = 0x78;  // the 16 of them, in Gpr order
constexpr std::size_t kRip = 0xF8;
constexpr std::size_t kFltSaveMxCsr = 0x118;
constexpr std::size_t kXmm0 = 0x1A0;

// The selectors a 64-bit user-mode thread runs with; guest code may read them back.
constexpr std::uint16_t kUserCodeSelector = 0x33;
constexpr std::uint16_t kUserDataSelector = 0x2B;
constexpr std::uint16_t kUserTebSelector = 0x53;

// The type of value decides how many bytes are written, so each constant's type must match the
// width of its field. Copying with memcpy puts no alignment demand on bytes.
template <typename T>
void Put(std::uint8_t* bytes, std::size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof value);
}

template <typename T>
T Get(const std::uint8_t* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

}  // namespace

void StoreGuestContext(const X64Context& context, std::uint8_t* bytes) {
    // Has to come before the stores; it clears the fields that nothing below fills.
    std::memset(bytes, 0, kGuestContextBytes);
    Put(bytes, kContextFlags, kGuestContextFull);
    Put(bytes, kMxCsr, context.mxcsr);
    Put(bytes, kSegCs, kUserCodeSelector);
    Put(bytes, kSegDs, kUserDataSelector);
    Put(bytes, kSegEs, kUserDataSelector);
    Put(bytes, kSegFs, kUserTebSelector);
    Put(bytes, kSegGs, kUserDataSelector);
    Put(bytes, kSegSs, kUserDataSelector);
    Put(bytes, kEFlags, context.eflags);
    for (std::size_t i = 0; i < context.gpr.size(); ++i) {
        Put(bytes, kIntegerRegisters + 8 * i, context.gpr[i]);
    }
    Put(bytes, kRip, context.rip);
    // The record holds MXCSR twice, here within the floating-point save area; both copies get the
    // same value.
    Put(bytes, kFltSaveMxCsr, context.mxcsr);
    for (std::size_t i = 0; i < context.xmm.size(); ++i) {
        Put(bytes, kXmm0 + 16 * i, context.xmm[i].low);
        Put(bytes, kXmm0 + 16 * i + 8, context.xmm[i].high);
    }
}

X64Context LoadGuestContext(const std::uint8_t* bytes) {
    X64Context context;
    // Only the copy at kMxCsr counts on loading; the one in the save area is not consulted.
    context.mxcsr = Get<std::uint32_t>(bytes, kMxCsr);
    context.eflags = Get<std::uint32_t>(bytes, kEFlags);
    for (std::size_t i = 0; i < context.gpr.size(); ++i) {
        context.gpr[i] = Get<std::uint64_t>(bytes, kIntegerRegisters + 8 * i);
    }
    context.rip = Get<std::uint64_t>(bytes, kRip);
    for (std::size_t i = 0; i < context.xmm.size(); ++i) {
        context.xmm[i].low = Get<std::uint64_t>(bytes, kXmm0 + 16 * i);
        context.xmm[i].high = Get<std::uint64_t>(bytes, kXmm0 + 16 * i + 8);
    }
    return context;
}

}  // namespace pe_runner
