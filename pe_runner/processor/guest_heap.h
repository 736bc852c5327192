// The emulated process's heap: blocks handed out from one arena of guest memory.
//
// GuestHeap owns no memory itself, only the bookkeeping of an arena that its owner maps: blocks
// are 16-byte aligned, with capacities in powers of two, and a freed block is kept on the free
// list of its capacity for reuse, so a loop of allocations and frees does not grow the heap.
// Sizes and free lists live on the host side, where the guest cannot overwrite them, and every
// block address the guest passes back is checked against them.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace pe_runner {

class GuestHeap {
public:
    GuestHeap(std::uint64_t arena, std::uint64_t bytes) : m_arena(arena), m_end(arena + bytes) {
        m_next = arena;
    }

    // A block of at least bytes bytes (its content undefined), or 0 when the arena is
    // exhausted or bytes too large.
    std::uint64_t Allocate(std::uint64_t bytes);

    // Releases block; false when it is no block of this heap that is in use.
    bool Free(std::uint64_t block);

    // True when block is a block of this heap that is in use.
    bool Owns(std::uint64_t block) const { return m_blocks.contains(block); }

    // The size block was last asked for (0 for no block in use).
    std::uint64_t SizeOf(std::uint64_t block) const;

    // block resized to bytes, its content kept up to the smaller size, possibly moved; 0 (the
    // block untouched) when memory is exhausted. block must be in use and bytes non-zero.
    std::uint64_t Resize(std::uint64_t block, std::uint64_t bytes);

    // Bytes of the arena that blocks have ever taken.
    std::uint64_t BytesUsed() const { return m_next - m_arena; }

private:
    static constexpr unsigned kClasses = 48;  // capacities 2^4 .. 2^(4 + kClasses - 1)

    struct Block {
        std::uint64_t size = 0;
        unsigned sizeClass = 0;
    };

    static unsigned ClassOf(std::uint64_t bytes);
    static std::uint64_t CapacityOf(unsigned sizeClass) { return std::uint64_t{16} << sizeClass; }

    std::uint64_t m_arena;
    std::uint64_t m_end;
    std::uint64_t m_next;  // the first byte no block has taken yet
    std::unordered_map<std::uint64_t, Block> m_blocks;
    std::array<std::vector<std::uint64_t>, kClasses> m_free;
};

}  // namespace pe_runner
