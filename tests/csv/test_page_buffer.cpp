// The reader's storage: a buffer keeps its contents as it grows from the heap into a mapping
// and from one mapping to a larger one, and hands its block over when moved; a background
// fill of its pages changes no byte written before or while it runs.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/PageBuffer.h"

namespace {

using platform::CPageBuffer;

// A byte that depends on its position, so a shifted or lost page shows.
char PatternAt(std::size_t n) {
    return static_cast<char>((n * 131) ^ (n >> 12));
}

bool HoldsPattern(const CPageBuffer& buffer, std::size_t nBytes) {
    for (std::size_t n = 0; n < nBytes; ++n) {
        if (buffer.Data()[n] != PatternAt(n)) {
            return false;
        }
    }
    return true;
}

TEST(PageBufferTest, GrowingKeepsTheContents) {
    // From the heap, into a mapping, then across several mapping sizes.
    const std::size_t sizes[] = {100, 1 << 20, (3 << 20) + 5, 9 << 20, 40 << 20};
    CPageBuffer buffer;
    std::size_t nFilled = 0;
    for (const std::size_t nSize : sizes) {
        SCOPED_TRACE(nSize);
        ASSERT_TRUE(buffer.Reserve(nSize));
        ASSERT_GE(buffer.Capacity(), nSize);
        ASSERT_TRUE(HoldsPattern(buffer, nFilled));
        for (std::size_t n = nFilled; n < nSize; ++n) {
            buffer.Data()[n] = PatternAt(n);
        }
        nFilled = nSize;
    }
    // Asking for less changes nothing.
    char* pData = buffer.Data();
    ASSERT_TRUE(buffer.Reserve(10));
    EXPECT_EQ(buffer.Data(), pData);
    EXPECT_TRUE(HoldsPattern(buffer, nFilled));
}

TEST(PageBufferTest, MovingHandsTheBlockOver) {
    for (const std::size_t nSize : {std::size_t{64}, std::size_t{5} << 20}) {
        SCOPED_TRACE(nSize);
        CPageBuffer first;
        ASSERT_TRUE(first.Reserve(nSize));
        std::memset(first.Data(), 'x', nSize);
        char* pData = first.Data();
        CPageBuffer second(std::move(first));
        // The moved-from state is part of the contract.
        // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        EXPECT_EQ(first.Data(), nullptr);
        EXPECT_EQ(first.Capacity(), 0U);
        // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        EXPECT_EQ(second.Data(), pData);
        CPageBuffer third;
        ASSERT_TRUE(third.Reserve(16));
        third = std::move(second);  // frees third's own block
        EXPECT_EQ(third.Data(), pData);
        EXPECT_EQ(third.Data()[nSize - 1], 'x');
        third.Release();
        EXPECT_EQ(third.Data(), nullptr);
        EXPECT_EQ(third.Capacity(), 0U);
    }
}

TEST(PageBufferTest, BackgroundFillKeepsTheContents) {
    // Each way a fill ends early: growth (the block may move), a move, a stop, destruction. Writes
    // go on while it runs, from the front and over pages it may have reached already.
    constexpr std::size_t nSize = std::size_t{24} << 20;
    for (int nEnd = 0; nEnd < 4; ++nEnd) {
        SCOPED_TRACE(nEnd);
        CPageBuffer buffer;
        ASSERT_TRUE(buffer.Reserve(nSize));
        for (std::size_t n = 0; n < (1 << 20); ++n) {
            buffer.Data()[n] = PatternAt(n);
        }
        buffer.Prefault(nSize, 3);
        for (std::size_t n = 1 << 20; n < nSize; ++n) {
            buffer.Data()[n] = PatternAt(n);
        }
        buffer.Prefault(nSize / 2, 2);  // restarts over written pages
        CPageBuffer moved;
        const CPageBuffer* pHolder = &buffer;
        if (nEnd == 0) {
            ASSERT_TRUE(buffer.Reserve(2 * nSize));
        } else if (nEnd == 1) {
            moved = std::move(buffer);
            pHolder = &moved;
        } else if (nEnd == 2) {
            buffer.StopPrefault();
        }
        EXPECT_TRUE(HoldsPattern(*pHolder, nSize));
        if (nEnd == 0) {
            // What growth added reads as zero.
            EXPECT_EQ(pHolder->Data()[2 * nSize - 1], '\0');
        }
        // Otherwise destruction stops the fill.
    }
    // A heap block is left alone.
    CPageBuffer small;
    ASSERT_TRUE(small.Reserve(1000));
    std::memset(small.Data(), 'y', 1000);
    small.Prefault(1000, 2);
    EXPECT_EQ(small.Data()[999], 'y');
}

}  // namespace
