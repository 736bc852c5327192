// The runner's view of guest memory (which ranges the guest may read or write, strings that end
// at a region's edge, protection changes) and the guest heap's bookkeeping.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "pe_runner/processor/guest_heap.h"
#include "pe_runner/processor/guest_memory.h"

namespace {

using pe_runner::GuestHeap;
using pe_runner::GuestMemory;
using pe_runner::HostMapping;
using pe_runner::kAccessExecute;
using pe_runner::kAccessNone;
using pe_runner::kAccessRead;
using pe_runner::kAccessWrite;
using pe_runner::kGuestPageBytes;

constexpr std::uint8_t kReadWrite = kAccessRead | kAccessWrite;

// Three pages of host memory: read-write, read-only, and a hole the guest has not mapped.
class GuestMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_mapping = HostMapping::Create(3 * kGuestPageBytes, 0, 0, false, false);
        ASSERT_TRUE(m_mapping);
        m_base = m_mapping->Address();
        m_memory.Add(m_base, kGuestPageBytes, kReadWrite, m_base, false);
        m_memory.Add(m_base + kGuestPageBytes, kGuestPageBytes, kAccessRead, m_base, false);
    }

    std::optional<HostMapping> m_mapping;
    std::uint64_t m_base = 0;
    GuestMemory m_memory;
};

TEST_F(GuestMemoryTest, RangesAreCheckedAcrossRegionsAndHoles) {
    const std::uint64_t page = kGuestPageBytes;
    struct Case {
        std::uint64_t offset;
        std::uint64_t bytes;
        std::uint8_t access;
        bool allowed;
    };
    const Case cases[] = {
        {0, page, kReadWrite, true},
        {page - 4, 8, kAccessRead, true},  // across two readable regions
        {page - 4, 8, kReadWrite, false},  // the second is read-only
        {2 * page - 1, 1, kAccessRead, true},
        {2 * page - 1, 2, kAccessRead, false},  // into the hole
        {0, 8, kAccessExecute, false},
        {3 * page, 0, kAccessRead, true},  // an empty range anywhere
    };
    for (const Case& test : cases) {
        EXPECT_EQ(m_memory.Allows(m_base + test.offset, test.bytes, test.access), test.allowed)
            << test.offset << "+" << test.bytes;
    }
    EXPECT_FALSE(m_memory.Allows(~std::uint64_t{0} - 2, 8, kAccessRead));  // wraps around
    EXPECT_FALSE(m_memory.Allows(0, 8, kAccessRead));
}

TEST_F(GuestMemoryTest, AStringMustEndInsideReadableMemory) {
    auto* bytes = m_mapping->Data();
    std::memset(bytes, 'x', 2 * kGuestPageBytes);
    bytes[kGuestPageBytes + 10] = 0;
    // Across the boundary of two regions to its NUL.
    EXPECT_EQ(m_memory.StringLength(m_base + 100, 1, 1 << 20),
              std::optional<std::size_t>(kGuestPageBytes + 10 - 100));
    EXPECT_EQ(m_memory.StringLength(m_base + 100, 1, 16), std::nullopt);  // too long
    // Wide units from an odd address, the last one straddling the end of readable memory.
    bytes[kGuestPageBytes + 10] = 'x';
    EXPECT_EQ(m_memory.StringLength(m_base + 1, 2, 1 << 20), std::nullopt);
    EXPECT_EQ(m_memory.StringLength(m_base + 2 * kGuestPageBytes - 1, 1, 1 << 20), std::nullopt);
}

TEST_F(GuestMemoryTest, ProtectingPagesSplitsTheirRegion) {
    m_memory.Add(m_base + 2 * kGuestPageBytes, kGuestPageBytes, kReadWrite, m_base, true);
    ASSERT_TRUE(m_memory.Protect(m_base + kGuestPageBytes, kGuestPageBytes, kReadWrite));
    EXPECT_TRUE(m_memory.Allows(m_base, 3 * kGuestPageBytes, kReadWrite));
    ASSERT_TRUE(m_memory.Protect(m_base, kGuestPageBytes, kAccessNone));
    EXPECT_FALSE(m_memory.Allows(m_base, 1, kAccessRead));
    EXPECT_TRUE(m_memory.Allows(m_base + kGuestPageBytes, 1, kAccessRead));
    const std::optional<pe_runner::GuestRegion> region = m_memory.RegionAt(m_base + 10);
    ASSERT_TRUE(region);
    EXPECT_EQ(region->address, m_base);
    EXPECT_EQ(region->bytes, kGuestPageBytes);
    EXPECT_EQ(region->allocationAccess, kReadWrite);
    // Pages that are not all mapped, or not page-aligned, keep their protection.
    EXPECT_FALSE(m_memory.Protect(m_base + 2 * kGuestPageBytes, 2 * kGuestPageBytes, kAccessNone));
    EXPECT_FALSE(m_memory.Protect(m_base + 1, kGuestPageBytes, kAccessNone));
    EXPECT_TRUE(m_memory.Allows(m_base + 2 * kGuestPageBytes, kGuestPageBytes, kReadWrite));
}

TEST(GuestHeapTest, BlocksAreAlignedResizedAndKeptInQuarantineBeforeReuse) {
    std::optional<HostMapping> arena = HostMapping::Create(1 << 23, 0, 0, false, false);
    ASSERT_TRUE(arena);
    std::optional<GuestHeap> made = GuestHeap::Create(arena->Address(), arena->Bytes());
    ASSERT_TRUE(made);
    GuestHeap& heap = *made;

    const std::uint64_t first = heap.Allocate(24, "malloc", 0x1234);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(first % 16, 0u);
    ASSERT_NE(heap.BlockAt(first), nullptr);
    EXPECT_EQ(heap.BlockAt(first)->size, 24u);
    EXPECT_EQ(heap.BlockAt(first)->allocator, "malloc");
    EXPECT_EQ(heap.BlockAt(first)->allocationSite, 0x1234u);
    std::memset(reinterpret_cast<void*>(first), 'a', 24);

    // Grown past its slot the block moves, keeping its bytes; the old one is freed.
    const std::uint64_t grown = heap.Resize(first, 1000, "realloc", 0x5678);
    ASSERT_NE(grown, 0u);
    EXPECT_NE(grown, first);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(grown), std::string(24, 'a').data(), 24), 0);
    EXPECT_FALSE(heap.Owns(first));
    ASSERT_NE(heap.BlockAt(first), nullptr);
    EXPECT_TRUE(heap.BlockAt(first)->freed);
    EXPECT_EQ(heap.BlockAt(first)->releaser, "realloc");
    EXPECT_EQ(heap.BlockAt(grown)->size, 1000u);

    // A freed block waits in quarantine, then its slot is taken again, so a loop of allocations
    // does not grow the heap past the quarantine.
    heap.Free(grown, "free", 0x9abc);
    const std::uint64_t again = heap.Allocate(1000, "malloc", 0);
    EXPECT_NE(again, grown);
    heap.Free(again, "free", 0);
    std::size_t reusedAfter = 0;
    for (std::size_t i = 1; i <= 2 * GuestHeap::kQuarantineBlocks && reusedAfter == 0; ++i) {
        const std::uint64_t block = heap.Allocate(1000, "malloc", 0);
        ASSERT_NE(block, 0u);
        if (block == grown) {
            reusedAfter = i;
        }
        heap.Free(block, "free", 0);
    }
    EXPECT_GE(reusedAfter, GuestHeap::kQuarantineBlocks - 1);
    const std::uint64_t used = heap.BytesUsed();
    for (std::size_t i = 0; i < 2 * GuestHeap::kQuarantineBlocks; ++i) {
        heap.Free(heap.Allocate(1000, "malloc", 0), "free", 0);
    }
    EXPECT_EQ(heap.BytesUsed(), used);

    EXPECT_EQ(heap.BlockAt(arena->Address() + 8), nullptr);
    EXPECT_EQ(heap.Allocate(std::uint64_t{1} << 40, "malloc", 0), 0u);
    EXPECT_EQ(heap.Allocate(1 << 24, "malloc", 0), 0u);  // larger than the arena
    const std::uint64_t block = heap.Allocate(16, "malloc", 0);
    EXPECT_EQ(heap.Resize(block, 1 << 24, "realloc", 0), 0u);
    EXPECT_TRUE(heap.Owns(block));  // a failed resize keeps the block
}

TEST(GuestHeapTest, GuardBytesAndFreedBlocksMayNotBeTouched) {
    std::optional<HostMapping> arena = HostMapping::Create(1 << 16, 0, 0, false, false);
    ASSERT_TRUE(arena);
    std::optional<GuestHeap> made = GuestHeap::Create(arena->Address(), arena->Bytes());
    ASSERT_TRUE(made);
    GuestHeap& heap = *made;

    // Nothing of the arena may be touched before it holds a block.
    EXPECT_EQ(heap.FirstForbidden(arena->Address(), 1), arena->Address());
    const std::uint64_t block = heap.Allocate(100, "malloc", 0);
    EXPECT_EQ(heap.FirstForbidden(block, 100), std::nullopt);
    EXPECT_EQ(heap.FirstForbidden(block + 96, 8), block + 100);  // past the end, mid-granule
    EXPECT_EQ(heap.FirstForbidden(block - 1, 2), block - 1);     // the guard before
    EXPECT_EQ(heap.BlockAround(block + 120), heap.BlockAt(block));

    // A guard byte changed behind the heap's back is found, before or after the block.
    EXPECT_EQ(heap.BrokenGuard(block), std::nullopt);
    EXPECT_EQ(heap.FirstBrokenBlock(), nullptr);
    reinterpret_cast<std::uint8_t*>(block)[139] = 'x';
    EXPECT_EQ(heap.BrokenGuard(block), block + 139);
    EXPECT_EQ(heap.FirstBrokenBlock(), heap.BlockAt(block));
    reinterpret_cast<std::uint8_t*>(block)[139] = GuestHeap::kGuardPattern;
    reinterpret_cast<std::uint8_t*>(block)[-3] = 0;
    EXPECT_EQ(heap.BrokenGuard(block), block - 3);
    reinterpret_cast<std::uint8_t*>(block)[-3] = GuestHeap::kGuardPattern;

    // Shrunk in place, the bytes it gave up are guard bytes.
    EXPECT_EQ(heap.Resize(block, 40, "realloc", 0), block);
    EXPECT_EQ(heap.FirstForbidden(block, 100), block + 40);
    EXPECT_EQ(heap.BrokenGuard(block), std::nullopt);

    // Freed, the block is poisoned and may not be touched at all.
    heap.Free(block, "free", 0x42);
    EXPECT_EQ(heap.FirstForbidden(block, 1), block);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(block)[0], GuestHeap::kFreedPattern);
    ASSERT_NE(heap.BlockAt(block), nullptr);
    EXPECT_TRUE(heap.BlockAt(block)->freed);
    EXPECT_EQ(heap.BlockAt(block)->releaseSite, 0x42u);
}

}  // namespace
