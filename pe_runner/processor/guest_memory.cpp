/*
 * Maps host memory for the emulated process and keeps an address-ordered record of its regions.
 * HostMapping owns one mmap range and hands it on by move, while GuestMemory holds records only
 * and maps nothing, so its caller has to keep the two in step. Range checks go from region to
 * region through RegionAt, so a range may span several regions as long as no gap lies between
 * them. Protect changes the records alone, after SplitAt has cut them at the edges of the range.
 */
#include "pe_runner/processor/guest_memory.h"

#include <sys/mman.h>

#include <cstring>
#include <utility>

namespace pe_runner {

namespace {

// Adds a page less one byte, then clears the low bits: 0x1001 becomes 0x2000, while 0x1000 stays.
// The size limit in Create keeps the sum from wrapping.
std::uint64_t RoundUpToPage(std::uint64_t bytes) {
    return (bytes + kGuestPageBytes - 1) & ~(kGuestPageBytes - 1);
}

}  // namespace

std::optional<HostMapping> HostMapping::Create(std::uint64_t bytes, std::uint64_t address,
                                               std::uint64_t alignment, bool reserveOnly,
                                               bool noReserve) {
    if (bytes == 0 || bytes > (std::uint64_t{1} << 40)) {
        return std::nullopt;
    }
    bytes = RoundUpToPage(bytes);
    const int protection = reserveOnly ? PROT_NONE : PROT_READ | PROT_WRITE;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (noReserve || reserveOnly) {
        flags |= MAP_NORESERVE;
    }
    if (address != 0) {
        // Plain MAP_FIXED would silently replace host memory already mapped there; with this flag
        // mmap fails instead.
        void* at = mmap(reinterpret_cast<void*>(address), bytes, protection,
                        flags | MAP_FIXED_NOREPLACE, -1, 0);
        if (at == MAP_FAILED) {
            return std::nullopt;
        }
        if (reinterpret_cast<std::uint64_t>(at) != address) {
            // A kernel without MAP_FIXED_NOREPLACE takes the address as a hint only.
            munmap(at, bytes);
            return std::nullopt;
        }
        return HostMapping(address, bytes);
    }
    alignment = alignment < kGuestPageBytes ? kGuestPageBytes : alignment;
    // Over-allocate, then give back the parts before and after an aligned run.
    const std::uint64_t spanned = bytes + alignment - kGuestPageBytes;
    void* at = mmap(nullptr, spanned, protection, flags, -1, 0);
    if (at == MAP_FAILED) {
        return std::nullopt;
    }
    const auto start = reinterpret_cast<std::uint64_t>(at);
    // mmap returns page-aligned addresses, so a slack of alignment less one page is enough. For
    // 0x1000 bytes aligned to 0x10000, 0x10000 bytes are mapped; from a start ending in 0x3000,
    // the head given back is 0xD000 bytes and the tail 0x2000.
    const std::uint64_t aligned = (start + alignment - 1) & ~(alignment - 1);
    if (aligned > start) {
        munmap(at, aligned - start);
    }
    const std::uint64_t tail = start + spanned - (aligned + bytes);
    if (tail > 0) {
        munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    }
    return HostMapping(aligned, bytes);
}

// Leaves other with address 0, which the destructor takes as nothing to unmap, so the range is
// unmapped only once.
HostMapping::HostMapping(HostMapping&& other) noexcept
    : m_address(std::exchange(other.m_address, 0)), m_bytes(std::exchange(other.m_bytes, 0)) {}

HostMapping& HostMapping::operator=(HostMapping&& other) noexcept {
    if (this != &other) {
        if (m_address != 0) {
            munmap(Data(), m_bytes);
        }
        m_address = std::exchange(other.m_address, 0);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

HostMapping::~HostMapping() {
    if (m_address != 0) {
        munmap(Data(), m_bytes);
    }
}

void GuestMemory::Add(std::uint64_t address, std::uint64_t bytes, std::uint8_t access,
                      std::uint64_t allocationBase, bool image) {
    m_regions[address] = GuestRegion{address, bytes, access, allocationBase, access, image};
}

void GuestMemory::Remove(std::uint64_t address, std::uint64_t bytes) {
    auto region = m_regions.lower_bound(address);
    // lower_bound yields only starts at or above address, so this subtraction cannot wrap.
    while (region != m_regions.end() && region->first - address < bytes) {
        region = m_regions.erase(region);
    }
}

std::optional<GuestRegion> GuestMemory::RegionAt(std::uint64_t address) const {
    // Steps back to the last region that starts at or below address. With 0x2000 bytes at 0x1000,
    // address 0x2FFF is 0x1FFF in and found; 0x3000 is 0x2000 in and is not.
    auto found = m_regions.upper_bound(address);
    if (found == m_regions.begin()) {
        return std::nullopt;
    }
    --found;
    const GuestRegion& region = found->second;
    if (address - region.address >= region.bytes) {
        return std::nullopt;
    }
    return region;
}

bool GuestMemory::Allows(std::uint64_t address, std::uint64_t bytes, std::uint8_t access) const {
    if (bytes == 0) {
        return true;
    }
    // Without this check a range that wraps would put end below the cursor, and the loop would
    // accept it without looking at a region.
    if (address + bytes < address) {
        return false;
    }
    std::uint64_t cursor = address;
    const std::uint64_t end = address + bytes;
    while (cursor < end) {
        const std::optional<GuestRegion> region = RegionAt(cursor);
        if (!region || (region->access & access) != access) {
            return false;
        }
        cursor = region->address + region->bytes;
    }
    return true;
}

std::optional<std::size_t> GuestMemory::StringLength(std::uint64_t address, std::size_t unitBytes,
                                                     std::size_t maxUnits) const {
    std::uint64_t cursor = address;
    std::uint64_t readableEnd = address;  // [address, readableEnd) is known to be readable
    for (std::size_t length = 0; length < maxUnits; ++length) {
        // Permissions are looked up again only when the next unit leaves the run already known to
        // be readable.
        if (cursor + unitBytes > readableEnd || cursor + unitBytes < cursor) {
            if (!Allows(cursor, unitBytes, kAccessRead)) {
                return std::nullopt;
            }
            // Takes the unit's last byte because a 2-byte unit may straddle two regions. Allows
            // has just found that byte recorded, so region holds a value.
            const std::optional<GuestRegion> region = RegionAt(cursor + unitBytes - 1);
            readableEnd = region->address + region->bytes;
        }
        std::uint16_t unit = 0;
        std::memcpy(&unit, reinterpret_cast<const void*>(cursor), unitBytes);
        if (unit == 0) {
            return length;
        }
        cursor += unitBytes;
    }
    return std::nullopt;
}

void GuestMemory::SplitAt(std::uint64_t address) {
    auto found = m_regions.upper_bound(address);
    if (found == m_regions.begin()) {
        return;
    }
    --found;
    GuestRegion& region = found->second;
    if (region.address == address || address - region.address >= region.bytes) {
        return;
    }
    GuestRegion upper = region;
    upper.address = address;
    upper.bytes = region.address + region.bytes - address;
    region.bytes = address - region.address;
    m_regions[address] = upper;
}

bool GuestMemory::Protect(std::uint64_t address, std::uint64_t bytes, std::uint8_t access) {
    if (!Allows(address, bytes, kAccessNone) || address % kGuestPageBytes != 0 ||
        bytes % kGuestPageBytes != 0) {
        return false;
    }
    // Cutting at both edges first lets the loop change whole regions only. Protecting 0x1000 bytes
    // at 0x2000 in a region from 0x1000 to 0x5000 leaves three regions, starting at 0x1000, 0x2000
    // and 0x3000; they are not merged again later.
    SplitAt(address);
    SplitAt(address + bytes);
    for (auto it = m_regions.find(address); it != m_regions.end() && it->first < address + bytes;
         ++it) {
        it->second.access = access;
    }
    return true;
}

}  // namespace pe_runner
