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

TEST(GuestHeapTest, BlocksAreAlignedReusedResizedAndChecked) {
    std::optional<HostMapping> arena = HostMapping::Create(1 << 16, 0, 0, false, false);
    ASSERT_TRUE(arena);
    GuestHeap heap(arena->Address(), arena->Bytes());

    const std::uint64_t first = heap.Allocate(24);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(first % 16, 0u);
    EXPECT_EQ(heap.SizeOf(first), 24u);
    std::memset(reinterpret_cast<void*>(first), 'a', 24);

    // Grown past its capacity the block moves, keeping its bytes.
    const std::uint64_t grown = heap.Resize(first, 1000);
    ASSERT_NE(grown, 0u);
    EXPECT_NE(grown, first);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(grown), std::string(24, 'a').data(), 24), 0);
    EXPECT_FALSE(heap.Owns(first));
    EXPECT_EQ(heap.SizeOf(grown), 1000u);

    // Freed blocks are taken again, so a loop of allocations does not grow the heap.
    ASSERT_TRUE(heap.Free(grown));
    const std::uint64_t used = heap.BytesUsed();
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t block = heap.Allocate(1000);
        ASSERT_NE(block, 0u);
        ASSERT_TRUE(heap.Free(block));
    }
    EXPECT_EQ(heap.BytesUsed(), used);

    EXPECT_FALSE(heap.Free(grown));  // twice
    EXPECT_FALSE(heap.Free(arena->Address() + 8));
    EXPECT_EQ(heap.Allocate(std::uint64_t{1} << 40), 0u);
    EXPECT_EQ(heap.Allocate(1 << 17), 0u);  // larger than the arena
    const std::uint64_t block = heap.Allocate(16);
    EXPECT_EQ(heap.Resize(block, 1 << 17), 0u);
    EXPECT_TRUE(heap.Owns(block));  // a failed resize keeps the block
}

}  // namespace
