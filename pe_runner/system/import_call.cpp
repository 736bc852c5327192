#include "pe_runner/system/import_call.h"

#include <algorithm>

namespace pe_runner {

namespace {

// Longest string argument accepted: beyond any string the DLL passes, short of a runaway scan.
constexpr std::size_t kMaxStringUnits = 1u << 24;

}  // namespace

std::uint64_t ImportCall::Arg(unsigned index) {
    static constexpr Gpr kRegisters[] = {kRcx, kRdx, kR8, kR9};
    if (index < 4) {
        return m_context.gpr[kRegisters[index]];
    }
    // Above the return address and the four slots of shadow space.
    const std::uint64_t slot = m_context.gpr[kRsp] + 8 + 8ull * index;
    std::uint64_t value = 0;
    if (!m_process.ReadMemory(slot, &value, sizeof(value))) {
        Fail("its stack argument " + std::to_string(index + 1) + " at " + Hex(slot) +
             " cannot be read");
    }
    return value;
}

const WCHAR* ImportCall::WideString(unsigned index) {
    const std::uint64_t address = Arg(index);
    if (address == 0) {
        return nullptr;
    }
    const std::optional<std::size_t> length =
        m_process.Memory().StringLength(address, sizeof(WCHAR), kMaxStringUnits);
    if (!length || !m_process.GuestMayAccess(address, (*length + 1) * sizeof(WCHAR), kAccessRead)) {
        BadPointer(index, address, "string");
    }
    return Pointer<const WCHAR>(address);
}

const char* ImportCall::String(unsigned index) {
    const std::uint64_t address = Arg(index);
    if (address == 0) {
        return nullptr;
    }
    const std::optional<std::size_t> length =
        m_process.Memory().StringLength(address, 1, kMaxStringUnits);
    if (!length || !m_process.GuestMayAccess(address, *length + 1, kAccessRead)) {
        BadPointer(index, address, "string");
    }
    return Pointer<const char>(address);
}

const void* ImportCall::Readable(unsigned index, std::uint64_t bytes) {
    const std::uint64_t address = Arg(index);
    if (address == 0) {
        return nullptr;
    }
    if (!m_process.GuestMayAccess(address, bytes, kAccessRead)) {
        BadPointer(index, address, "readable buffer", bytes);
    }
    return Pointer<const void>(address);
}

void* ImportCall::Writable(unsigned index, std::uint64_t bytes) {
    const std::uint64_t address = Arg(index);
    if (address == 0) {
        return nullptr;
    }
    if (!m_process.GuestMayAccess(address, bytes, kAccessRead | kAccessWrite)) {
        BadPointer(index, address, "writable buffer", bytes);
    }
    return Pointer<void>(address);
}

void ImportCall::BadPointer(unsigned index, std::uint64_t address, const char* what,
                            std::uint64_t bytes) {
    std::string message =
        "argument " + std::to_string(index + 1) + " (" + Hex(address) + ") is no valid " + what;
    if (bytes != 0) {
        message += " of " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    // What the runner knows of the first byte of the range that may not be read.
    const std::uint64_t scanned =
        std::min<std::uint64_t>(std::max<std::uint64_t>(bytes, 1), 1u << 20);
    for (std::uint64_t offset = 0; offset < scanned; ++offset) {
        if (!m_process.GuestMayAccess(address + offset, 1, kAccessRead)) {
            const std::string explanation = m_process.ExplainAddress(address + offset);
            if (!explanation.empty()) {
                message += ": at " + Hex(address + offset) + " " + explanation;
            }
            break;
        }
    }
    Fail(message);
}

void ImportCall::Fail(const std::string& message) {
    m_process.Fail("the DLL called " + m_binding.Name() + " from " +
                   m_process.DescribeCode(m_process.CallSite()) + ": " + message);
}

void ImportCall::RequireBlock(const GuestHeap& heap, std::uint64_t block) {
    if (const std::optional<std::string> problem = m_process.BlockProblem(heap, block)) {
        Fail(*problem);
    }
}

}  // namespace pe_runner
