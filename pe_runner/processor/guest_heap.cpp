/*
 * Hands out guest memory from one arena cut into slots of fixed size classes, with guard bytes
 * around the payload and a shadow byte per 16 bytes that says how many of them, from the start,
 * may be touched. Allocate reuses a slot from its class's free list or cuts a new one at m_next,
 * and Shape lays out guards and shadow. Free closes the payload and queues the slot in quarantine;
 * leaving quarantine is what returns it to a free list. m_slots is keyed by slot start,
 * kGuardBytes below the block's address, and keeps freed blocks until then.
 */
#include "pe_runner/processor/guest_heap.h"

#include <algorithm>
#include <cstring>

namespace pe_runner {

namespace {

constexpr std::uint64_t kGranule = 16;
// Larger requests fail at once: no arena holds them, and the sums below cannot overflow.
constexpr std::uint64_t kLargestRequest = std::uint64_t{1} << 48;

// Guest memory is host memory at the same address.
std::uint8_t* Bytes(std::uint64_t address) {
    return reinterpret_cast<std::uint8_t*>(address);
}

}  // namespace

std::optional<GuestHeap> GuestHeap::Create(std::uint64_t arena, std::uint64_t bytes) {
    std::optional<HostMapping> shadow =
        HostMapping::Create(bytes / kGranule, 0, 0, false, /*noReserve=*/true);
    if (!shadow) {
        return std::nullopt;
    }
    return GuestHeap(arena, bytes, std::move(*shadow));
}

// The first class that is large enough, or kClasses when none is, which Allocate must test before
// using it as an index.
unsigned GuestHeap::ClassOf(std::uint64_t bytes) {
    unsigned sizeClass = 0;
    while (sizeClass < kClasses && CapacityOf(sizeClass) < bytes) {
        ++sizeClass;
    }
    return sizeClass;
}

// Opens the first bytes of [address, end) and closes the rest; both ends must lie on granule
// boundaries. For 20 bytes in a 48-byte stretch the shadow becomes 16, 4, 0.
void GuestHeap::Open(std::uint64_t address, std::uint64_t bytes, std::uint64_t end) {
    std::uint8_t* shadow = m_shadow.Data() + (address - m_arena) / kGranule;
    const std::uint64_t granules = (end - address) / kGranule;
    std::memset(shadow, kGranule, bytes / kGranule);
    std::memset(shadow + bytes / kGranule, 0, granules - bytes / kGranule);
    if (bytes % kGranule != 0) {
        shadow[bytes / kGranule] = static_cast<std::uint8_t>(bytes % kGranule);
    }
}

// The payload is left as it is, which lets Resize use this on a live block. The rear guard takes
// up all the slot's slack, so an overrun by a single byte already lands in it.
void GuestHeap::Shape(Slot& slot, std::uint64_t size) {
    const std::uint64_t start = slot.block.address - kGuardBytes;
    const std::uint64_t end = start + CapacityOf(slot.sizeClass);
    slot.block.size = size;
    std::memset(Bytes(start), kGuardPattern, kGuardBytes);
    std::memset(Bytes(slot.block.address + size), kGuardPattern, end - (slot.block.address + size));
    m_shadow.Data()[(start - m_arena) / kGranule] = 0;
    Open(slot.block.address, size, end);
}

// Returns 0 on failure. A request for 0 bytes still gets a slot of its own, with an address but no
// byte that may be touched.
std::uint64_t GuestHeap::Allocate(std::uint64_t bytes, std::string_view allocator,
                                  std::uint64_t site) {
    if (bytes > kLargestRequest) {
        return 0;
    }
    const unsigned sizeClass = ClassOf(bytes + 2 * kGuardBytes);
    if (sizeClass == kClasses) {
        return 0;
    }
    std::uint64_t start = 0;
    if (!m_free[sizeClass].empty()) {
        start = m_free[sizeClass].back();
        m_free[sizeClass].pop_back();
    } else {
        const std::uint64_t capacity = CapacityOf(sizeClass);
        // Subtracting avoids the overflow that m_next + capacity could have.
        if (m_end - m_next < capacity) {
            return 0;
        }
        start = m_next;
        m_next += capacity;
    }
    Slot& slot = m_slots[start];
    slot = Slot{HeapBlock{start + kGuardBytes, 0, std::string(allocator), site, false, {}, 0},
                sizeClass};
    Shape(slot, bytes);
    return slot.block.address;
}

// Matches only the exact start of a payload and also finds freed blocks still in quarantine. A
// later Free can erase the slot that the result points into.
const HeapBlock* GuestHeap::BlockAt(std::uint64_t address) const {
    const auto found = m_slots.find(address - kGuardBytes);
    return found != m_slots.end() ? &found->second.block : nullptr;
}

const HeapBlock* GuestHeap::BlockAround(std::uint64_t address) const {
    // Finds the first slot that starts above address; the one before it is the only candidate. The
    // capacity test then rejects addresses past that slot's end, while its guards count as inside.
    auto found = m_slots.upper_bound(address);
    if (found == m_slots.begin()) {
        return nullptr;
    }
    --found;
    return address - found->first < CapacityOf(found->second.sizeClass) ? &found->second.block
                                                                        : nullptr;
}

bool GuestHeap::Owns(std::uint64_t block) const {
    const HeapBlock* found = BlockAt(block);
    return found != nullptr && !found->freed;
}

std::optional<std::uint64_t> GuestHeap::BrokenGuard(std::uint64_t block) const {
    const auto found = m_slots.find(block - kGuardBytes);
    if (found == m_slots.end()) {
        return std::nullopt;
    }
    const std::uint64_t start = found->first;
    const std::uint64_t end = start + CapacityOf(found->second.sizeClass);
    const std::uint64_t payloadEnd = block + found->second.block.size;
    for (std::uint64_t address = start; address < end; ++address) {
        if (address == block) {
            // Skips the payload, whose content is the guest's own. For an empty payload this stays
            // at block, and the walk goes on with the rear guard.
            address = payloadEnd;
            if (address == end) {
                break;
            }
        }
        if (*Bytes(address) != kGuardPattern) {
            return address;
        }
    }
    return std::nullopt;
}

const HeapBlock* GuestHeap::FirstBrokenBlock() const {
    for (const auto& [start, slot] : m_slots) {
        // Freed blocks are passed over; only live ones have their guards checked.
        if (!slot.block.freed && BrokenGuard(slot.block.address)) {
            return &slot.block;
        }
    }
    return nullptr;
}

void GuestHeap::Free(std::uint64_t block, std::string_view releaser, std::uint64_t site) {
    const auto found = m_slots.find(block - kGuardBytes);
    // An unknown or already freed block is ignored without notice; Owns tells the caller
    // beforehand.
    if (found == m_slots.end() || found->second.block.freed) {
        return;
    }
    Slot& slot = found->second;
    const std::uint64_t end = found->first + CapacityOf(slot.sizeClass);
    std::memset(Bytes(block), kFreedPattern, slot.block.size);
    // Zero allowed bytes closes payload and rear guard together; the front guard's shadow is
    // already closed.
    Open(block, 0, end);
    slot.block.freed = true;
    slot.block.releaser = std::string(releaser);
    slot.block.releaseSite = site;
    m_quarantine.push_back(found->first);
    m_quarantineBytes += CapacityOf(slot.sizeClass);
    // Evicts the oldest first until both limits hold. A slot larger than kQuarantineBytes is
    // evicted in this same call, so slot must not be used after the loop.
    while (m_quarantine.size() > kQuarantineBlocks || m_quarantineBytes > kQuarantineBytes) {
        const auto oldest = m_slots.find(m_quarantine.front());
        m_quarantine.pop_front();
        m_quarantineBytes -= CapacityOf(oldest->second.sizeClass);
        m_free[oldest->second.sizeClass].push_back(oldest->first);
        m_slots.erase(oldest);
    }
}

// Stays in place when the new size and both guards fit the slot, and otherwise moves. A size of 0
// shrinks the block and does not free it. On failure the old block stays live and unchanged.
std::uint64_t GuestHeap::Resize(std::uint64_t block, std::uint64_t bytes, std::string_view function,
                                std::uint64_t site) {
    const auto found = m_slots.find(block - kGuardBytes);
    if (found == m_slots.end() || found->second.block.freed || bytes > kLargestRequest) {
        return 0;
    }
    if (bytes + 2 * kGuardBytes <= CapacityOf(found->second.sizeClass)) {
        Shape(found->second, bytes);
        return block;
    }
    const std::uint64_t oldSize = found->second.block.size;
    const std::uint64_t moved = Allocate(bytes, function, site);
    if (moved == 0) {
        return 0;
    }
    // Must come before Free, which overwrites the old payload with kFreedPattern.
    std::memcpy(Bytes(moved), Bytes(block), std::min(oldSize, bytes));
    Free(block, function, site);
    return moved;
}

// Parts of the range outside the arena are not judged. With shadow bytes 16 and 4, a query for 20
// bytes at arena offset 8 passes the first granule and returns offset 20 from the second.
std::optional<std::uint64_t> GuestHeap::FirstForbidden(std::uint64_t address,
                                                       std::uint64_t bytes) const {
    const std::uint64_t end = std::min(address + bytes, m_end);
    for (std::uint64_t granule = std::max(address, m_arena) & ~(kGranule - 1); granule < end;
         granule += kGranule) {
        const std::uint64_t allowed = granule + m_shadow.Data()[(granule - m_arena) / kGranule];
        if (std::min(end, granule + kGranule) > allowed) {
            // When the access starts beyond the allowed prefix, its own first byte is the answer.
            return std::max(address, allowed);
        }
    }
    return std::nullopt;
}

}  // namespace pe_runner
