// Tests of the host heap: _recalloc, the COM task allocator, and the counting and failure of
// allocations as a program linked with tarvon_count_allocations() sees them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/heap_control.h"
#include "platform/windows/windows_api.h"

namespace {

using host::Allocation;
using host::AllocationCount;

// One way the engine takes a heap block, and its release.
struct Allocator {
    const char* name;  // A test name: letters only.
    Allocation kind;
    void* (*allocate)();
    void (*release)(void*);
};

// The first entry has to stay malloc: FailsThePlannedAllocationWhateverItsKind takes its first
// ticket through kAllocators[0]. Each release matches its form of allocation, delete for new and
// delete[] for new[]. Two entries share the kind NothrowNew, so tests compare kinds, not
// positions.
const Allocator kAllocators[] = {
    {"Malloc", Allocation::Malloc, [] { return std::malloc(32); }, [](void* b) { std::free(b); }},
    {"NothrowNew", Allocation::NothrowNew,
     []() -> void* { return new (std::nothrow) std::uint64_t(7); },
     [](void* b) { delete static_cast<std::uint64_t*>(b); }},
    {"NothrowNewArray", Allocation::NothrowNew,
     []() -> void* { return new (std::nothrow) char[32]; },
     [](void* b) { delete[] static_cast<char*>(b); }},
    {"Recalloc", Allocation::Recalloc, [] { return _recalloc(nullptr, 4, 8); },
     [](void* b) { std::free(b); }},
    {"CoTaskMemAlloc", Allocation::TaskMemAlloc, [] { return CoTaskMemAlloc(32); },
     [](void* b) { CoTaskMemFree(b); }},
    {"CoTaskMemRealloc", Allocation::TaskMemRealloc, [] { return CoTaskMemRealloc(nullptr, 32); },
     [](void* b) { CoTaskMemFree(b); }},
};

// An allocator whose kind is absent here would never have its own count compared with 2 in
// CountsItsOwnKindOnly.
constexpr Allocation kKinds[] = {Allocation::Malloc, Allocation::Recalloc, Allocation::NothrowNew,
                                 Allocation::TaskMemAlloc, Allocation::TaskMemRealloc};

class AllocatorTest : public testing::TestWithParam<Allocator> {
protected:
    void TearDown() override { host::ResetAllocations(); }
};

TEST_P(AllocatorTest, CountsItsOwnKindOnly) {
    const Allocator& allocator = GetParam();
    host::ResetAllocations();
    void* first = allocator.allocate();
    void* second = allocator.allocate();
    // The counts are read into locals, in an array that takes no heap block, before any assertion
    // runs, so nothing the assertions allocate can enter them.
    const unsigned total = AllocationCount();
    std::array<unsigned, std::size(kKinds)> counts;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] = AllocationCount(kKinds[i]);
    }
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(total, 2u);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // For NothrowNewArray, index 2 (NothrowNew) must read 2 and the other four 0.
        EXPECT_EQ(counts[i], kKinds[i] == allocator.kind ? 2u : 0u) << "kind " << i;
    }
    allocator.release(first);
    allocator.release(second);
}

TEST_P(AllocatorTest, FailsThePlannedAllocationWhateverItsKind) {
    const Allocator& allocator = GetParam();
    void* first;
    void* failed;
    void* after;
    unsigned total;
    unsigned ofKind;
    {
        // Tickets run across kinds from here: malloc takes 1, the allocator under test takes 2 and
        // gets null, then takes 3 and succeeds because the plan fails a single allocation.
        host::ScopedAllocationFailure plan(2);
        first = kAllocators[0].allocate();  // The first ticket, taken by malloc.
        failed = allocator.allocate();
        after = allocator.allocate();
        total = AllocationCount();
        ofKind = AllocationCount(allocator.kind);
    }
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(failed, nullptr);
    EXPECT_NE(after, nullptr);
    EXPECT_EQ(total, 3u) << "a failed allocation is counted";
    // The malloc entry also owns the first ticket, hence 3; any other kind has its failed and its
    // later allocation, 2.
    EXPECT_EQ(ofKind, allocator.kind == Allocation::Malloc ? 3u : 2u);
    EXPECT_EQ(AllocationCount(), 0u) << "the plan's scope resets the counts";
    kAllocators[0].release(first);
    allocator.release(after);
}

INSTANTIATE_TEST_SUITE_P(HeapTest, AllocatorTest, testing::ValuesIn(kAllocators),
                         [](const testing::TestParamInfo<Allocator>& info) {
                             // The name becomes part of the test's name and must be unique, which
                             // is why the two NothrowNew entries are named apart.
                             return std::string(info.param.name);
                         });

TEST(HeapTest, CountsAndFailsExactlyOnceAcrossThreads) {
    constexpr unsigned kThreads = 8;
    constexpr unsigned kPerThread = 2000;
    std::atomic<unsigned> nulls{0};
    host::ResetAllocations();
    // Ticket 8 * 2000 / 2 = 8000 of 16000, so the failure falls in the middle of the run rather
    // than at either end.
    host::FailAllocation(kThreads * kPerThread / 2);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&nulls] {
            // This buffer comes from ordinary throwing new, a form outside kKinds; the exact
            // totals below hold only while it is not counted.
            std::vector<void*> blocks(kPerThread);
            for (void*& block : blocks) {
                block = std::malloc(16);
            }
            for (void* block : blocks) {
                nulls += block == nullptr;
                // Freeing null does nothing, so the one failed block needs no branch.
                std::free(block);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The failed allocation is included: 16000, not 15999.
    EXPECT_EQ(AllocationCount(Allocation::Malloc), kThreads * kPerThread);
    EXPECT_EQ(AllocationCount(), kThreads * kPerThread);
    EXPECT_EQ(nulls.load(), 1u);
    host::ResetAllocations();
}

TEST(HeapTest, FailAllocationOfZeroPlansNothing) {
    host::ResetAllocations();
    host::FailAllocation(1);
    // Zero must also cancel the plan made just before, or the malloc below would take ticket 1 and
    // return null.
    host::FailAllocation(0);
    void* block = std::malloc(8);
    EXPECT_NE(block, nullptr);
    std::free(block);
    host::ResetAllocations();
}

// _recalloc through a series of sizes: the content is kept up to the smaller size and every byte
// beyond the old size reads as zero, also after shrinking in place and growing again.
TEST(RecallocTest, KeepsContentAndZeroesEveryNewByte) {
    struct Step {
        std::size_t count;
        std::size_t size;
    };
    // In bytes: 16, 1000, 990, 1000, 8, 64, 4096, 3. The step from 990 back to 1000 regains ten
    // bytes that still hold an old fill if the block shrank in place.
    const Step steps[] = {{1, 16}, {125, 8}, {990, 1}, {250, 4}, {2, 4}, {8, 8}, {1, 4096}, {3, 1}};
    std::vector<unsigned char> expected;
    void* block = nullptr;
    unsigned char fill = 0x10;
    for (const Step& step : steps) {
        const std::size_t bytes = step.count * step.size;
        SCOPED_TRACE(testing::Message() << "resize to " << bytes);
        void* resized = _recalloc(block, step.count, step.size);
        ASSERT_NE(resized, nullptr);
        block = resized;
        // The model of the content: resize cuts the tail or appends zeros. At the fourth step it
        // holds 990 bytes of 0x13 and ten zeros, where stale bytes would read 0x12.
        expected.resize(bytes, 0);
        EXPECT_EQ(std::memcmp(block, expected.data(), bytes), 0);
        // A new nonzero fill at each step keeps leftovers distinguishable from both zeros and
        // current content.
        std::memset(block, ++fill, bytes);
        std::memset(expected.data(), fill, bytes);
    }
    std::free(block);
}

TEST(RecallocTest, RefusesAnOverflowingSizeAndLeavesTheBlock) {
    struct Case {
        std::size_t count;
        std::size_t size;
    };
    // Unchecked, the first two products wrap to 0, which would free the block, and the last wraps
    // to 1, which would shrink it.
    const Case cases[] = {{SIZE_MAX / 2 + 1, 2}, {2, SIZE_MAX / 2 + 1}, {SIZE_MAX, SIZE_MAX}};
    void* block = _recalloc(nullptr, 1, 8);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, 8);
    host::ResetAllocations();
    for (const Case& c : cases) {
        // Cleared for each case, so an ENOMEM left by the previous one cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(_recalloc(block, c.count, c.size), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(_recalloc(nullptr, c.count, c.size), nullptr);
    }
    // An overflowing request is refused without being counted, unlike a planned failure, which
    // takes a ticket.
    EXPECT_EQ(AllocationCount(), 0u);
    const unsigned char kept[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
    EXPECT_EQ(std::memcmp(block, kept, 8), 0);
    std::free(block);
}

// The two resize operations: one through _recalloc, one through the task allocator.
struct Resizer {
    const char* name;
    void* (*allocate)(std::size_t bytes);
    // Null has two meanings: after a failure the block is still the caller's, after a resize to 0
    // it is gone.
    void* (*resize)(void* block, std::size_t bytes);
    void (*release)(void*);
    bool setsErrno;  // A failure leaves ENOMEM in errno.
};

const Resizer kResizers[] = {
    {"_recalloc", [](std::size_t bytes) { return _recalloc(nullptr, bytes, 1); },
     [](void* block, std::size_t bytes) { return _recalloc(block, bytes, 1); },
     [](void* block) { std::free(block); }, true},
    {"CoTaskMemRealloc", [](std::size_t bytes) { return CoTaskMemAlloc(bytes); },
     [](void* block, std::size_t bytes) { return CoTaskMemRealloc(block, bytes); },
     [](void* block) { CoTaskMemFree(block); }, false},
};

TEST(ResizeTest, GrowsKeepingTheContentAndFailsLeavingTheBlock) {
    // Fifteen characters and the NUL make 16 bytes.
    constexpr unsigned char kContent[] = "sixteen bytes!!";
    for (const Resizer& resizer : kResizers) {
        SCOPED_TRACE(resizer.name);
        void* block = resizer.allocate(sizeof kContent);
        ASSERT_NE(block, nullptr);
        std::memcpy(block, kContent, sizeof kContent);

        void* failed;
        int error;
        {
            host::ScopedAllocationFailure plan(1);
            errno = 0;
            failed = resizer.resize(block, 4096);
            // Copied at once, since the end of the plan's scope or an assertion could change
            // errno.
            error = errno;
        }
        EXPECT_EQ(failed, nullptr);
        if (resizer.setsErrno) {
            EXPECT_EQ(error, ENOMEM);
        }
        EXPECT_EQ(std::memcmp(block, kContent, sizeof kContent), 0);

        // The same request succeeds once the plan has ended. From here only grown may be used or
        // released, as the block may have moved.
        void* grown = resizer.resize(block, 4096);
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(std::memcmp(grown, kContent, sizeof kContent), 0);
        resizer.release(grown);
    }
}

// Resizing to 0 bytes frees the block (the leak checker of the sanitizer build would see it
// otherwise) and is not counted.
TEST(ResizeTest, ResizeToZeroFreesTheBlock) {
    for (const Resizer& resizer : kResizers) {
        SCOPED_TRACE(resizer.name);
        void* block = resizer.allocate(64);
        ASSERT_NE(block, nullptr);
        // Drops the count of the 64-byte allocation, so the 0 below speaks for the resize alone.
        host::ResetAllocations();
        EXPECT_EQ(resizer.resize(block, 0), nullptr);
        EXPECT_EQ(AllocationCount(), 0u);
    }
}

}  // namespace
