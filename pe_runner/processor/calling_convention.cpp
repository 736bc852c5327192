/*
 * Plants recognisable 64-bit values in registers and later reads them back to tell what guest code
 * did with them. Fill writes tagged values into a context and keeps a copy, so Violation has to be
 * asked of the object that the same call's Fill returned. The poison functions share one bit
 * layout, which PoisonSource takes apart again, so a change to the layout has to reach both sides.
 */
#include "pe_runner/processor/calling_convention.h"

#include "pe_runner/hex_text.h"

namespace pe_runner {

namespace {

// Indexed by Gpr value and by poison source number, so the order must match both.
constexpr const char* kGprNames[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                     "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

// Callee-saved values: 0x5EED in the top bits, then the serial, the register's number and a
// word that is different for each half of an xmm register.
constexpr std::uint64_t kSavedTag = 0x5EEDull << 48;

// Poison: 0xBAD0 in the top 16 bits (no canonical address has them), its source in bits 32-47.
constexpr std::uint64_t kPoisonTag = 0xBAD0ull << 48;
constexpr std::uint64_t kPoisonTagMask = 0xFFFFull << 48;
constexpr unsigned kSourceShift = 32;
constexpr std::uint64_t kXmmSource = 0x100;
constexpr std::uint64_t kHomeSource = 0x200;

// Source 11 (r11) gives 0xBAD0000B0000DEAD; a field offset of 8 changes only the low half, so the
// source can still be read.
std::uint64_t Poison(std::uint64_t source) {
    return kPoisonTag | (source << kSourceShift) | 0xDEADu;
}

}  // namespace

CalleeSavedRegisters CalleeSavedRegisters::Fill(X64Context& context, std::uint64_t serial) {
    CalleeSavedRegisters saved;
    // Only the low 24 bits of serial fit, in bits 24 to 47. Serial 1 with register number 3 gives
    // 0x5EED00000103600D.
    const std::uint64_t base = kSavedTag | ((serial & 0xFFFFFF) << 24);
    for (std::size_t i = 0; i < kGprs.size(); ++i) {
        saved.m_gprs[i] = base | (std::uint64_t{kGprs[i]} << 16) | 0x600D;
        context.gpr[kGprs[i]] = saved.m_gprs[i];
    }
    for (std::size_t i = 0; i < saved.m_xmms.size(); ++i) {
        // Numbers 6 to 15 also occur among the integer registers; the low word, 0x10 or 0x11
        // against 0x600D, keeps the values apart.
        const std::uint64_t number = std::uint64_t{kFirstXmm + i} << 16;
        saved.m_xmms[i] = {base | number | 0x10, base | number | 0x11};
        context.xmm[kFirstXmm + i] = saved.m_xmms[i];
    }
    context.eflags &= ~kDirectionFlag;
    return saved;
}

std::optional<std::string> CalleeSavedRegisters::Violation(const X64Context& returned) const {
    if ((returned.eflags & kDirectionFlag) != 0) {
        return std::string(
            "the direction flag set, which the x64 calling convention requires "
            "clear on return");
    }
    constexpr const char* kPreserved = ", which the x64 calling convention requires it to preserve";
    // Only the first changed register is reported, in the order of kGprs.
    for (std::size_t i = 0; i < kGprs.size(); ++i) {
        const std::uint64_t now = returned.gpr[kGprs[i]];
        if (now != m_gprs[i]) {
            return std::string(kGprNames[kGprs[i]]) + " changed from " + Hex(m_gprs[i]) + " to " +
                   Hex(now) + kPreserved;
        }
    }
    for (std::size_t i = 0; i < m_xmms.size(); ++i) {
        const Xmm& now = returned.xmm[kFirstXmm + i];
        if (now != m_xmms[i]) {
            return "xmm" + std::to_string(kFirstXmm + i) + " changed" + kPreserved;
        }
    }
    return std::nullopt;
}

std::optional<std::string> ImportEntryViolation(const X64Context& atEntry) {
    const std::uint64_t rsp = atEntry.gpr[kRsp];
    // A call made with rsp on a 16-byte boundary pushes an 8-byte return address: 0x1000 becomes
    // 0xFF8, which leaves 8.
    if (rsp % 16 != 8) {
        return "its stack misaligned (rsp " + Hex(rsp) +
               " at the import's first instruction, where it must be 8 more than a multiple of "
               "16)";
    }
    if ((atEntry.eflags & kDirectionFlag) != 0) {
        return std::string("the direction flag set");
    }
    return std::nullopt;
}

std::uint64_t GprPoison(Gpr reg) {
    return Poison(reg);
}

Xmm XmmPoison(unsigned index) {
    // Both halves carry the source, so a pointer taken from either one names the register.
    const std::uint64_t poison = Poison(kXmmSource + index);
    return {poison, poison};
}

std::uint64_t HomeAreaPoison(unsigned slot) {
    return Poison(kHomeSource + slot);
}

std::optional<std::string> PoisonSource(std::uint64_t address) {
    if ((address & kPoisonTagMask) != kPoisonTag) {
        return std::nullopt;
    }
    const std::uint64_t source = (address >> kSourceShift) & 0xFFFF;
    if (source < 16) {
        return std::string(kGprNames[source]);
    }
    if (source >= kXmmSource && source < kXmmSource + 16) {
        return "xmm" + std::to_string(source - kXmmSource);
    }
    // Four 8-byte slots, sources 0x200 to 0x203; numbers between the three groups name nothing.
    if (source >= kHomeSource && source < kHomeSource + kHomeAreaBytes / 8) {
        return std::string("the home area");
    }
    return std::nullopt;
}

}  // namespace pe_runner
