// The emulated process's memory as the runner keeps track of it.
//
// Guest memory is host memory at the same addresses: each region is an anonymous host mapping
// (HostMapping owns it) that the emulator maps at its own address, so a guest pointer that
// GuestMemory vouches for can be used by the host as it is. GuestMemory records every region's
// page protections as the guest sees them (the host mapping itself stays readable and
// writable) and answers whether a range may be read or written, so that a wrong pointer from
// the guest gives an error, never a host crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "pe_runner/image/pe_image.h"

namespace pe_runner {

constexpr std::uint64_t kGuestPageBytes = 0x1000;

// An anonymous, private host mapping, unmapped when destroyed.
class HostMapping {
public:
    // bytes (rounded up to pages) of zeroed memory, readable and writable unless reserveOnly
    // (then inaccessible, only holding the address range). At exactly address when it is not 0
    // (failing when anything is there), else anywhere aligned to alignment (a power of two).
    // noReserve: no swap is set aside, pages are committed as they are touched.
    static std::optional<HostMapping> Create(std::uint64_t bytes, std::uint64_t address,
                                             std::uint64_t alignment, bool reserveOnly,
                                             bool noReserve);

    HostMapping(HostMapping&& other) noexcept;
    HostMapping& operator=(HostMapping&& other) noexcept;
    HostMapping(const HostMapping&) = delete;
    HostMapping& operator=(const HostMapping&) = delete;
    ~HostMapping();

    std::uint64_t Address() const { return m_address; }
    std::uint64_t Bytes() const { return m_bytes; }
    std::uint8_t* Data() const { return reinterpret_cast<std::uint8_t*>(m_address); }

private:
    HostMapping(std::uint64_t address, std::uint64_t bytes) : m_address(address), m_bytes(bytes) {}

    std::uint64_t m_address = 0;
    std::uint64_t m_bytes = 0;
};

// One run of pages with one protection.
struct GuestRegion {
    std::uint64_t address = 0;
    std::uint64_t bytes = 0;
    std::uint8_t access = kAccessNone;            // PageAccess bits, as now
    std::uint64_t allocationBase = 0;             // the start of the mapping it belongs to
    std::uint8_t allocationAccess = kAccessNone;  // the protection it was mapped with
    bool image = false;                           // part of a mapped image
};

class GuestMemory {
public:
    // Records pages [address, address + bytes) (page-aligned, not yet recorded) with access, as
    // part of the mapping that starts at allocationBase.
    void Add(std::uint64_t address, std::uint64_t bytes, std::uint8_t access,
             std::uint64_t allocationBase, bool image);

    // Forgets the regions that lie within [address, address + bytes).
    void Remove(std::uint64_t address, std::uint64_t bytes);

    // True when every byte of [address, address + bytes) is recorded with all of the access
    // bits; an empty range is accepted at any address.
    bool Allows(std::uint64_t address, std::uint64_t bytes, std::uint8_t access) const;

    // The length of the NUL-terminated string of units of unitBytes (1 or 2) at address, when
    // it and its NUL are readable and it is shorter than maxUnits.
    std::optional<std::size_t> StringLength(std::uint64_t address, std::size_t unitBytes,
                                            std::size_t maxUnits) const;

    // The region holding address, or nullopt.
    std::optional<GuestRegion> RegionAt(std::uint64_t address) const;

    // Gives the pages of [address, address + bytes) (page-aligned) access; false, changing
    // nothing, unless they are all recorded.
    bool Protect(std::uint64_t address, std::uint64_t bytes, std::uint8_t access);

private:
    // Splits the region holding address so that one starts there.
    void SplitAt(std::uint64_t address);

    std::map<std::uint64_t, GuestRegion> m_regions;  // by address
};

}  // namespace pe_runner
