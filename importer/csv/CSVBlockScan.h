// The snapshot reader's fast path: reads fields from a text 64 bytes at a time, as far as
// bit masks of the block settle them exactly, and leaves the rest to the reader's field-by-
// field parser (CCSVFile::ParseField), which defines the dialect.
//
// Two builds of the same code exist: a portable one (SSE2 on x86-64, plain C++ elsewhere)
// and, on x86-64, one for processors with AVX2, BMI1, POPCNT and PCLMULQDQ, compiled on its
// own with those instructions enabled. Each call names the build it wants: kWidest takes the
// wider one where the processor has all four, kPortable always the portable one. Both give
// the same results; tests and benchmarks run both.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

class CCSVBlockScan {
public:
    // The parse position and everything the reader's row loop carries along.
    struct Cursor {
        const char* pText;
        std::size_t nLength;  // of the text, the final line separator included
        // Blocks are read only while they start before this (at most nLength): a caller that
        // wants the rows starting before some position stops the reading a chunk past it.
        std::size_t nBlockEnd;
        std::size_t nPos;  // start of the next field
        std::uint32_t nColumn;
        std::uint32_t nRows;
        std::size_t nRowStart;  // first row-table entry of the row being parsed
        std::uint32_t* pEntries;
        std::size_t nEntries;  // row-table entries in use
    };

    // Which build a parse uses: the widest the processor runs, or the portable one.
    enum class Kind { kWidest, kPortable };

    // Blocks read at a time: their index stays in the first-level cache.
    static constexpr std::size_t kChunkBlocks = 64;
    // Row-table room one chunk may touch: one entry per byte, and some entries beyond the
    // last that are written but not counted.
    static constexpr std::size_t kChunkEntries = kChunkBlocks * 64 + 16;

    // Parses fields from c.nPos, a field start, as far as the text can be read block by
    // block exactly, and returns whether it parsed any. Each field gets one row-table entry,
    // the position of its delimiter (a line separator by its first byte); the text is only
    // read. It stops where a byte breaks the block reading, where a delimiter does not fit
    // its column, at the end of the text, before a chunk that would start at or after
    // c.nBlockEnd, or before a chunk for which the row table (nEntryRoom entries) has no room; c
    // then stands at the start of the field it did not parse. The text must be followed by at least
    // 65 NUL bytes. The build that reads is the one kind gives on this processor.
    static bool Parse(Cursor& c, bool bCrLf, std::uint32_t nColumns, std::size_t nEntryRoom,
                      Kind kind = Kind::kWidest);

    // "AVX2" or "portable": the build that kind gives on this processor.
    static const char* Name(Kind kind = Kind::kWidest);

private:
    static bool UseWide(Kind kind);
    static bool ParsePortable(Cursor& c, bool bCrLf, std::uint32_t nColumns,
                              std::size_t nEntryRoom);
    // Defined in the separately compiled wide build; only called where the processor runs it.
    static bool ParseWide(Cursor& c, bool bCrLf, std::uint32_t nColumns, std::size_t nEntryRoom);
};
