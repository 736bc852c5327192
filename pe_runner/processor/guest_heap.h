// One heap of the emulated process: blocks handed out from one arena of guest memory.
//
// GuestHeap owns no guest memory itself, only the bookkeeping of an arena that its owner maps,
// and a shadow map of the arena (one byte per 16 bytes: how many of them, from their start, guest
// code may touch) that the processor checks every access of the arena against. Each block is
// 16-byte aligned and lies in a slot of a power-of-two capacity between guard bytes: the 16 bytes
// before it and the rest of its slot, at least 16, after it. Guard bytes hold a pattern, which the
// owner checks (BrokenGuard, FirstBrokenBlock) when a block is freed or resized and at unload,
// and no access may touch them. A freed block is poisoned and stays inaccessible in a quarantine
// until kQuarantineBlocks more blocks have been freed, or its bytes would take the quarantine past
// kQuarantineBytes; its slot is then kept on the free list of its capacity for reuse, so a loop
// of allocations does not grow the heap. Sizes, sites and lists live on the host side, where the
// guest cannot overwrite them, and every block address the guest passes back is checked against
// them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pe_runner/processor/guest_memory.h"

namespace pe_runner {

// A block of a heap as the runner tells of it: where it is and who allocated and freed it.
struct HeapBlock {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::string allocator;  // the function that allocated it ("malloc")
    std::uint64_t allocationSite = 0;
    bool freed = false;
    std::string releaser;  // the function that freed it, once freed
    std::uint64_t releaseSite = 0;
};

class GuestHeap {
public:
    static constexpr std::size_t kQuarantineBlocks = 1024;
    static constexpr std::uint64_t kQuarantineBytes = 4u << 20;
    static constexpr std::uint64_t kGuardBytes = 16;
    static constexpr std::uint8_t kGuardPattern = 0xFD;
    static constexpr std::uint8_t kFreedPattern = 0xDD;

    // A heap over the arena [arena, arena + bytes) (16-byte aligned), which guest code may not
    // touch before blocks are allocated in it; nullopt when the shadow map cannot be made.
    static std::optional<GuestHeap> Create(std::uint64_t arena, std::uint64_t bytes);

    std::uint64_t Arena() const { return m_arena; }
    std::uint64_t ArenaBytes() const { return m_end - m_arena; }
    const std::uint8_t* Shadow() const { return m_shadow.Data(); }

    // A block of at least bytes bytes (its content undefined) that allocator allocated at site,
    // or 0 when the arena is exhausted or bytes too large.
    std::uint64_t Allocate(std::uint64_t bytes, std::string_view allocator, std::uint64_t site);

    // The block that starts at address, in use or in quarantine; null for any other address.
    const HeapBlock* BlockAt(std::uint64_t address) const;

    // The block whose slot (guard bytes included) holds address, in use or in quarantine.
    const HeapBlock* BlockAround(std::uint64_t address) const;

    // True when address lies in the arena.
    bool Contains(std::uint64_t address) const { return address - m_arena < m_end - m_arena; }

    // True when block is a block of this heap that is in use.
    bool Owns(std::uint64_t block) const;

    // The first guard byte of block (in use) that no longer holds the pattern, or nullopt.
    std::optional<std::uint64_t> BrokenGuard(std::uint64_t block) const;

    // The first block in use whose guard bytes do not hold the pattern, or null.
    const HeapBlock* FirstBrokenBlock() const;

    // Releases block (in use) into the quarantine, as releaser did at site.
    void Free(std::uint64_t block, std::string_view releaser, std::uint64_t site);

    // block (in use) resized to bytes (not 0) by function at site, its content kept up to the
    // smaller size, possibly moved (the old block freed); 0, the block untouched, when memory
    // is exhausted.
    std::uint64_t Resize(std::uint64_t block, std::uint64_t bytes, std::string_view function,
                         std::uint64_t site);

    // The first byte of [address, address + bytes) in the arena that guest code may not touch
    // (a guard byte, a freed block, a slot not in use), or nullopt.
    std::optional<std::uint64_t> FirstForbidden(std::uint64_t address, std::uint64_t bytes) const;

    // Bytes of the arena that slots have ever taken.
    std::uint64_t BytesUsed() const { return m_next - m_arena; }

private:
    static constexpr unsigned kClasses = 44;  // capacities 2^5 .. 2^(5 + kClasses - 1)

    struct Slot {
        HeapBlock block;
        unsigned sizeClass = 0;
    };

    GuestHeap(std::uint64_t arena, std::uint64_t bytes, HostMapping shadow)
        : m_arena(arena), m_end(arena + bytes), m_next(arena), m_shadow(std::move(shadow)) {}

    static unsigned ClassOf(std::uint64_t bytes);
    static std::uint64_t CapacityOf(unsigned sizeClass) { return std::uint64_t{32} << sizeClass; }

    // Lets guest code touch bytes bytes at address (16-byte aligned), and nothing after them up
    // to end.
    void Open(std::uint64_t address, std::uint64_t bytes, std::uint64_t end);
    // Gives the block in slot its size, fills its guard bytes and opens it.
    void Shape(Slot& slot, std::uint64_t size);

    std::uint64_t m_arena;
    std::uint64_t m_end;
    std::uint64_t m_next;  // the first byte no slot has taken yet
    HostMapping m_shadow;
    std::map<std::uint64_t, Slot> m_slots;   // by slot address: blocks in use and in quarantine
    std::deque<std::uint64_t> m_quarantine;  // slot addresses, oldest first
    std::uint64_t m_quarantineBytes = 0;
    std::array<std::vector<std::uint64_t>, kClasses> m_free;
};

}  // namespace pe_runner
