/*
 * Exercises a buffer that serves small requests from storage inside the object and larger ones
 * from malloc. The fixture resets the allocation hooks around each test, so counts start from zero
 * and heap failures can be forced.
 */
#include "registrar/inline_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/testing/heap_control.h"

namespace {

using Core::CHresultException;
using Core::CInlineBuffer;

class InlineBufferTest : public ::testing::Test {
protected:
    void SetUp() override { host::ResetAllocations(); }
    void TearDown() override { host::ResetAllocations(); }
};

TEST_F(InlineBufferTest, UsesInlineStorageUpToItsCapacity) {
    struct Case {
        std::size_t units;
        bool inlineStorage;
    };
    // At two bytes per WCHAR, 128 units fill the 256 bytes exactly, while 129 need 258 and take
    // one malloc.
    for (const Case& c : {Case{0, true}, Case{128, true}, Case{129, false}}) {
        host::ResetAllocations();
        CInlineBuffer<256> buffer;
        WCHAR* units = buffer.Allocate<WCHAR>(c.units);
        ASSERT_NE(units, nullptr);
        EXPECT_EQ(buffer.IsInline(), c.inlineStorage) << c.units;
        EXPECT_EQ(host::AllocationCount(host::Allocation::Malloc), c.inlineStorage ? 0u : 1u);
        for (std::size_t i = 0; i < c.units; ++i) {
            units[i] = static_cast<WCHAR>(i);
        }
    }
}

TEST_F(InlineBufferTest, OverflowingSizeThrowsArithmeticOverflow) {
    CInlineBuffer<256> buffer;
    try {
        // Doubling this count wraps to 0 bytes, which would pass for an inline request if the
        // multiplication were unchecked.
        buffer.Allocate<WCHAR>(SIZE_MAX / 2 + 1);
        FAIL() << "no exception";
    } catch (const CHresultException& exception) {
        EXPECT_EQ(exception.Result(), static_cast<HRESULT>(0x80070216));
    }
    EXPECT_EQ(buffer.Get(), nullptr);
    EXPECT_EQ(host::AllocationCount(host::Allocation::Malloc), 0u);
}

TEST_F(InlineBufferTest, FailedHeapBlockThrowsOutOfMemoryAndHoldsNothing) {
    CInlineBuffer<256> buffer;
    // Gives the buffer inline storage first, so the null Get() below shows that a failed request
    // also drops the earlier one.
    buffer.Allocate<BYTE>(16);
    host::FailAllocation(1);
    try {
        buffer.Allocate<BYTE>(1000);
        FAIL() << "no exception";
    } catch (const CHresultException& exception) {
        EXPECT_EQ(exception.Result(), E_OUTOFMEMORY);
    }
    EXPECT_EQ(buffer.Get(), nullptr);
}

TEST_F(InlineBufferTest, TryAllocateDiscardsTheException) {
    CInlineBuffer<1024> buffer;
    host::FailAllocation(1);
    // 513 units need 1026 bytes, just over the 1024 inline, so this call meets the forced failure;
    // the next one succeeds.
    EXPECT_EQ(Core::TryAllocate<WCHAR>(buffer, 513), nullptr);
    EXPECT_NE(Core::TryAllocate<WCHAR>(buffer, 513), nullptr);
    // 1024 bytes fit again, so the buffer goes back from its heap block to inline storage.
    EXPECT_NE(Core::TryAllocate<WCHAR>(buffer, 512), nullptr);
    EXPECT_TRUE(buffer.IsInline());
}

}  // namespace
