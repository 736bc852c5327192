/*
 * Drives a Unicorn engine and turns what its hooks recorded into one reason for stopping. Run
 * clears the records, starts the engine and afterwards reads them in a fixed order of precedence;
 * the hooks in CpuHooks fill them in meanwhile through the GuestCpu pointer they were registered
 * with. Memory is shared with the host by mapping host pointers, while watched ranges and the
 * stack's commitment are checked by read and write hooks on top of the mapping. Watches and
 * mappings stay in the engine from one Run to the next.
 */
#include "pe_runner/processor/guest_cpu.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>

#include "pe_runner/image/pe_image.h"
#include "pe_runner/processor/guest_memory.h"

namespace pe_runner {

namespace {

// Indexed by Gpr, and by position in X64Context::gpr, so the order must match both.
constexpr std::array<int, 16> kGprIds = {
    UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX, UC_X86_REG_RSP, UC_X86_REG_RBP,
    UC_X86_REG_RSI, UC_X86_REG_RDI, UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
    UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15,
};

std::uint32_t UnicornProtection(std::uint8_t access) {
    std::uint32_t protection = UC_PROT_NONE;
    if ((access & kAccessRead) != 0) {
        protection |= UC_PROT_READ;
    }
    if ((access & kAccessWrite) != 0) {
        protection |= UC_PROT_WRITE;
    }
    if ((access & kAccessExecute) != 0) {
        protection |= UC_PROT_EXEC;
    }
    return protection;
}

}  // namespace

// The engine's callbacks: each records what it saw and, where emulation must end, stops it.
struct CpuHooks {
    // Unicorn calls this before each instruction, so stopping here leaves the instruction at
    // address undone. With 10 instructions counted and a budget of 3, m_budgetEnd is 13 and the
    // stop comes when the count reads 13, after three more have been let through.
    static void Code(uc_engine* engine, std::uint64_t address, std::uint32_t, void* data) {
        auto* cpu = static_cast<GuestCpu*>(data);
        if (cpu->m_instructions >= cpu->m_budgetEnd) {
            cpu->m_limitReached = true;
            cpu->m_pc = address;
            uc_emu_stop(engine);
            return;
        }
        // Returning before m_pc is written leaves it at the instruction that made the access, not
        // at this one.
        if (cpu->m_watchHit) {
            // The access has been done; the instruction after it is not.
            uc_emu_stop(engine);
            return;
        }
        ++cpu->m_instructions;
        cpu->m_pc = address;
    }

    static bool Invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                        void* data) {
        auto* cpu = static_cast<GuestCpu*>(data);
        cpu->m_invalid = true;
        cpu->m_invalidType = type;
        cpu->m_invalidAddress = address;
        cpu->m_invalidBytes = size;
        // False tells Unicorn that the fault was not repaired, so it ends the emulation with an
        // error and needs no uc_emu_stop.
        return false;
    }

    // A read or write of a watched range: allowed when each 16-byte granule it touches allows
    // every byte of it that it touches.
    static void Watched(uc_engine* engine, uc_mem_type type, std::uint64_t address, int size,
                        std::int64_t, void* data) {
        const auto* range = static_cast<const GuestCpu::WatchedRange*>(data);
        const std::uint64_t end = address + static_cast<std::uint64_t>(size);
        // An access of 8 bytes at offset 12 of the range ends at 20: it reaches 16 bytes into the
        // first granule and 4 into the second, so their shadow bytes must be at least 16 and 4.
        // The range must start on a 16-byte boundary for granules and shadow bytes to line up.
        for (std::uint64_t granule = address & ~std::uint64_t{15}; granule < end; granule += 16) {
            // Counted from the granule's start, not the access's, because the shadow allows a
            // prefix: one byte at offset 5 needs a shadow byte of 6 or more.
            const std::uint64_t reach = std::min(end, granule + 16) - granule;
            if (reach > range->shadow[(granule - range->address) / 16]) {
                Forbid(engine, range->cpu, type, address, size);
                return;
            }
        }
    }

    // A read or write of the stack's uncommitted pages: a touch of the guard page commits it.
    static void Stack(uc_engine* engine, uc_mem_type type, std::uint64_t address, int size,
                      std::int64_t, void* data) {
        auto* cpu = static_cast<GuestCpu*>(data);
        // The hook's range is fixed when WatchStack adds it, so it still fires for pages committed
        // since then; those pass here.
        if (address >= cpu->m_stackCommitted) {
            return;
        }
        // Only the page directly below the committed part grows the stack. With 0x1000-byte pages
        // and m_stackCommitted at 0x9000, a touch at 0x8FF8 moves it to 0x8000, while a touch at
        // 0x7FF8 before that is forbidden. The access's first byte decides.
        if (address >= cpu->m_stackCommitted - kGuestPageBytes && cpu->CommitStackGuard()) {
            return;
        }
        Forbid(engine, cpu, type, address, size);
    }

    // Records the first forbidden access of the run and stops the emulation.
    static void Forbid(uc_engine* engine, GuestCpu* cpu, uc_mem_type type, std::uint64_t address,
                       int size) {
        // One instruction can make several accesses before the engine stops; the first is the one
        // reported.
        if (!cpu->m_watchHit) {
            cpu->m_watchHit = true;
            cpu->m_watchWrite = type == UC_MEM_WRITE;
            cpu->m_watchAddress = address;
            cpu->m_watchBytes = size;
        }
        uc_emu_stop(engine);
    }

    static void Interrupt(uc_engine* engine, std::uint32_t vector, void* data) {
        auto* cpu = static_cast<GuestCpu*>(data);
        cpu->m_interrupted = true;
        cpu->m_vector = vector;
        uc_emu_stop(engine);
    }
};

// The hooks keep the raw pointer cpu.get(), so the object must stay at one address for as long as
// the engine lives; it is therefore made on the heap and cannot be copied.
std::unique_ptr<GuestCpu> GuestCpu::Create(std::string& error) {
    std::unique_ptr<GuestCpu> cpu(new GuestCpu);
    uc_err opened = uc_open(UC_ARCH_X86, UC_MODE_64, &cpu->m_engine);
    if (opened != UC_ERR_OK) {
        // Keeps the destructor from closing an engine that was not opened.
        cpu->m_engine = nullptr;
        error = std::string("the emulator cannot start: ") + uc_strerror(opened);
        return nullptr;
    }
    uc_hook code = 0;
    uc_hook invalid = 0;
    uc_hook interrupt = 0;
    // Hooks over every address: begin 1, end 0.
    if (uc_hook_add(cpu->m_engine, &code, UC_HOOK_CODE, reinterpret_cast<void*>(&CpuHooks::Code),
                    cpu.get(), 1, 0) != UC_ERR_OK ||
        uc_hook_add(cpu->m_engine, &invalid, UC_HOOK_MEM_INVALID,
                    reinterpret_cast<void*>(&CpuHooks::Invalid), cpu.get(), 1, 0) != UC_ERR_OK ||
        uc_hook_add(cpu->m_engine, &interrupt, UC_HOOK_INTR,
                    reinterpret_cast<void*>(&CpuHooks::Interrupt), cpu.get(), 1, 0) != UC_ERR_OK) {
        // Leaving here destroys cpu, whose destructor closes the engine along with the hooks
        // already added.
        error = "the emulator refuses its hooks";
        return nullptr;
    }
    return cpu;
}

GuestCpu::~GuestCpu() {
    if (m_engine != nullptr) {
        // Runs before m_watched is destroyed, so the ranges outlive the hooks that point to them.
        uc_close(m_engine);
    }
}

bool GuestCpu::Map(std::uint64_t address, std::uint64_t bytes, std::uint8_t access, void* host) {
    // The engine works on the host memory directly without a copy, so that memory must outlive the
    // mapping, and writes on either side are seen by the other.
    return uc_mem_map_ptr(m_engine, address, bytes, UnicornProtection(access), host) == UC_ERR_OK;
}

bool GuestCpu::Protect(std::uint64_t address, std::uint64_t bytes, std::uint8_t access) {
    return uc_mem_protect(m_engine, address, bytes, UnicornProtection(access)) == UC_ERR_OK;
}

bool GuestCpu::Unmap(std::uint64_t address, std::uint64_t bytes) {
    return uc_mem_unmap(m_engine, address, bytes) == UC_ERR_OK;
}

X64Context GuestCpu::Context() const {
    X64Context context;
    for (unsigned i = 0; i < kGprIds.size(); ++i) {
        uc_reg_read(m_engine, kGprIds[i], &context.gpr[i]);
    }
    uc_reg_read(m_engine, UC_X86_REG_RIP, &context.rip);
    // Starts at zero because the engine may write only the register's own 32 bits into the 64-bit
    // local.
    std::uint64_t flags = 0;
    uc_reg_read(m_engine, UC_X86_REG_EFLAGS, &flags);
    context.eflags = static_cast<std::uint32_t>(flags);
    std::uint64_t mxcsr = 0;
    uc_reg_read(m_engine, UC_X86_REG_MXCSR, &mxcsr);
    context.mxcsr = static_cast<std::uint32_t>(mxcsr);
    for (unsigned i = 0; i < context.xmm.size(); ++i) {
        std::uint64_t halves[2] = {};
        uc_reg_read(m_engine, UC_X86_REG_XMM0 + static_cast<int>(i), halves);
        context.xmm[i] = {halves[0], halves[1]};
    }
    return context;
}

// The counterpart of Context. The gs base is not written, so it keeps what SetGsBase gave it.
void GuestCpu::SetContext(const X64Context& context) {
    for (unsigned i = 0; i < kGprIds.size(); ++i) {
        uc_reg_write(m_engine, kGprIds[i], &context.gpr[i]);
    }
    uc_reg_write(m_engine, UC_X86_REG_RIP, &context.rip);
    const std::uint64_t flags = context.eflags;
    uc_reg_write(m_engine, UC_X86_REG_EFLAGS, &flags);
    const std::uint64_t mxcsr = context.mxcsr;
    uc_reg_write(m_engine, UC_X86_REG_MXCSR, &mxcsr);
    for (unsigned i = 0; i < context.xmm.size(); ++i) {
        const std::uint64_t halves[2] = {context.xmm[i].low, context.xmm[i].high};
        uc_reg_write(m_engine, UC_X86_REG_XMM0 + static_cast<int>(i), halves);
    }
}

std::uint64_t GuestCpu::Register(Gpr reg) const {
    std::uint64_t value = 0;
    uc_reg_read(m_engine, kGprIds[reg], &value);
    return value;
}

void GuestCpu::SetRegister(Gpr reg, std::uint64_t value) {
    uc_reg_write(m_engine, kGprIds[reg], &value);
}

std::uint64_t GuestCpu::Rip() const {
    std::uint64_t value = 0;
    uc_reg_read(m_engine, UC_X86_REG_RIP, &value);
    return value;
}

void GuestCpu::SetXmm(unsigned index, const Xmm& value) {
    const std::uint64_t halves[2] = {value.low, value.high};
    uc_reg_write(m_engine, UC_X86_REG_XMM0 + static_cast<int>(index), halves);
}

bool GuestCpu::Watch(std::uint64_t address, std::uint64_t bytes, const std::uint8_t* shadow) {
    // Allocated on its own so that the pointer given to the hook stays valid when m_watched grows.
    auto range = std::make_unique<WatchedRange>(WatchedRange{this, address, shadow});
    uc_hook hook = 0;
    // Unicorn's end address is inclusive, hence the minus 1. bytes must not be 0: the end would
    // then lie below the begin, which Unicorn takes to mean every address.
    if (uc_hook_add(m_engine, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                    reinterpret_cast<void*>(&CpuHooks::Watched), range.get(), address,
                    address + bytes - 1) != UC_ERR_OK) {
        return false;
    }
    m_watched.push_back(std::move(range));
    return true;
}

bool GuestCpu::WatchStack(std::uint64_t bottom, std::uint64_t committed) {
    m_stackBottom = bottom;
    m_stackCommitted = committed;
    uc_hook hook = 0;
    return uc_hook_add(m_engine, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                       reinterpret_cast<void*>(&CpuHooks::Stack), this, bottom,
                       committed - 1) == UC_ERR_OK;
}

// With 0x1000-byte pages, bottom 0x1000 and committed 0x4000, the first call commits the page at
// 0x3000. The guard page is then 0x2000, directly above the bottom page, and the next call returns
// false. Two pages thus stay uncommitted.
bool GuestCpu::CommitStackGuard() {
    // The guard page may not be the page above the bottom one.
    if (m_stackCommitted - kGuestPageBytes <= m_stackBottom + kGuestPageBytes) {
        return false;
    }
    m_stackCommitted -= kGuestPageBytes;
    return true;
}

void GuestCpu::SetRip(std::uint64_t value) {
    uc_reg_write(m_engine, UC_X86_REG_RIP, &value);
}

void GuestCpu::SetGsBase(std::uint64_t value) {
    uc_reg_write(m_engine, UC_X86_REG_GS_BASE, &value);
}

CpuStop GuestCpu::Run(std::uint64_t budget, std::uint64_t stopAddress) {
    // m_instructions runs on across calls, so the limit is set relative to it; the sum must fit in
    // 64 bits.
    m_budgetEnd = m_instructions + budget;
    m_limitReached = false;
    m_invalid = false;
    m_interrupted = false;
    m_watchHit = false;
    // Gives pc a value even when the first fetch fails and Code is not called.
    m_pc = Rip();
    // The two zeros mean no timeout and no instruction count; the budget is kept by Code.
    const uc_err result = uc_emu_start(m_engine, Rip(), stopAddress, 0, 0);

    CpuStop stop;
    stop.pc = m_pc;
    // The records are tested before result, because a stop requested by a hook also returns
    // UC_ERR_OK, which would otherwise be taken for reaching stopAddress.
    if (m_watchHit) {
        stop.kind = CpuStop::Kind::WatchedAccess;
        stop.address = m_watchAddress;
        stop.bytes = static_cast<std::uint32_t>(m_watchBytes);
        stop.write = m_watchWrite;
    } else if (m_limitReached) {
        stop.kind = CpuStop::Kind::InstructionLimit;
    } else if (m_invalid && m_invalidType == UC_MEM_FETCH_UNMAPPED) {
        // pc stays at the last instruction begun: a call at 0x1000 to unmapped 0x5000 gives pc
        // 0x1000 and address 0x5000.
        stop.kind = CpuStop::Kind::UnmappedFetch;
        stop.address = m_invalidAddress;
    } else if (m_invalid) {
        stop.kind = CpuStop::Kind::InvalidAccess;
        stop.address = m_invalidAddress;
        stop.bytes = static_cast<std::uint32_t>(m_invalidBytes);
        stop.write = m_invalidType == UC_MEM_WRITE_UNMAPPED || m_invalidType == UC_MEM_WRITE_PROT;
        // The page is mapped but not executable, so this is an invalid access and not an
        // UnmappedFetch.
        stop.fetch = m_invalidType == UC_MEM_FETCH_PROT;
    } else if (m_interrupted) {
        stop.kind = CpuStop::Kind::Interrupt;
        stop.vector = m_vector;
    } else if (result == UC_ERR_OK) {
        // Emulation reached stopAddress without fetching from it.
        stop.kind = CpuStop::Kind::UnmappedFetch;
        stop.address = Rip();
    } else {
        stop.kind = CpuStop::Kind::EngineError;
        // No hook recorded this stop, so the engine's own rip is used in place of m_pc.
        stop.pc = Rip();
        stop.engineMessage = uc_strerror(result);
    }
    return stop;
}

}  // namespace pe_runner
