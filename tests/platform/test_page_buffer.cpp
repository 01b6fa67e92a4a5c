// The reader's storage: a buffer keeps its contents as it grows from the heap into a mapping
// and from one mapping to a larger one, and hands its block over when moved.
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

TEST(PageBufferTest, PageChoiceAndPopulatingKeepTheContents) {
    CPageBuffer buffer;
    ASSERT_TRUE(buffer.Reserve(100));
    EXPECT_FALSE(buffer.Populate(0, 100)) << "a heap block is left alone";
    ASSERT_TRUE(buffer.Reserve(std::size_t{6} << 20));
    EXPECT_EQ(buffer.Pages(), CPageBuffer::EPages::kHuge);
    for (std::size_t n = 0; n < (std::size_t{2} << 20); ++n) {
        buffer.Data()[n] = PatternAt(n);
    }
    // Populating written pages, and unwritten ones (which stay zero), from an unaligned start.
    EXPECT_TRUE(buffer.Populate(12345, std::size_t{3} << 20));
    EXPECT_FALSE(buffer.Populate(buffer.Capacity(), 1));
    EXPECT_TRUE(HoldsPattern(buffer, std::size_t{2} << 20));
    EXPECT_EQ(buffer.Data()[(std::size_t{3} << 20) + 7], 0);

    // Small pages from the middle on, and for the growth that follows.
    buffer.UsePages(CPageBuffer::EPages::kSmall, 4097);
    EXPECT_EQ(buffer.Pages(), CPageBuffer::EPages::kSmall);
    ASSERT_TRUE(buffer.Reserve(std::size_t{20} << 20));
    EXPECT_TRUE(HoldsPattern(buffer, std::size_t{2} << 20));
    EXPECT_TRUE(buffer.Populate(0, buffer.Capacity()));
    CPageBuffer moved(std::move(buffer));
    EXPECT_EQ(moved.Pages(), CPageBuffer::EPages::kSmall);
    EXPECT_TRUE(HoldsPattern(moved, std::size_t{2} << 20));
}

// Discarding gives back whole pages only: the bytes of a page the range covers in part stay,
// those of the pages it covers read zero, and a heap block is left alone.
TEST(PageBufferTest, DiscardingZeroesOnlyTheWholePagesOfTheRange) {
    CPageBuffer heap;
    ASSERT_TRUE(heap.Reserve(100));
    EXPECT_FALSE(heap.Discard(0, 100));

    constexpr std::size_t kPage = 4096;
    CPageBuffer buffer;
    ASSERT_TRUE(buffer.Reserve(std::size_t{4} << 20));
    buffer.UsePages(CPageBuffer::EPages::kSmall);
    const std::size_t nBytes = 16 * kPage;
    for (std::size_t n = 0; n < nBytes; ++n) {
        buffer.Data()[n] = PatternAt(n);
    }
    EXPECT_TRUE(buffer.Discard(kPage + 10, 3 * kPage));  // the whole pages 2 and 3
    EXPECT_FALSE(buffer.Discard(kPage + 10, 100)) << "no whole page in the range";
    EXPECT_FALSE(buffer.Discard(buffer.Capacity(), kPage));
    for (std::size_t n = 0; n < nBytes; ++n) {
        const bool bDiscarded = n >= 2 * kPage && n < 4 * kPage;
        ASSERT_EQ(buffer.Data()[n], bDiscarded ? 0 : PatternAt(n)) << "byte " << n;
    }
}

}  // namespace
