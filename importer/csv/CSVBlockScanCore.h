// The block reading behind CCSVBlockScan::Parse, written once for both builds.
//
// Isa supplies the four operations that differ by instruction set, as static functions:
//   Classify(pBlock, nQuote, nComma, nLf, nCr)  bit masks of the 64 bytes at pBlock
//   PrefixXor(n)                                bit i: the parity of bits 0..i of n
//   Popcount(n), Ctz(n)                         Ctz(0) is 64
// Each build instantiates this template with an Isa of its own that has internal linkage,
// so every function here exists once per build, compiled for that build's instructions,
// and no build can end up calling the other's code. For the same reason this file defines
// nothing outside the template.
//
// The reading. With q the quotes and inside the parity of the quotes up to each byte, quoted
// fields are the stretches where inside is 1: an opening quote has inside 1, a closing one
// 0, and a doubled quote is a closing quote followed at once by an opening one. Commas and
// line separators outside are the delimiters. This is the dialect's reading as long as every
// opening quote stands at the start of a field or right after a closing quote, and every
// closing quote is followed by a quote, a comma or a line separator; the index is trusted
// only up to the first byte that breaks this. The delimiters of a block become row-table
// entries all at once; then the line separators are checked to be every nColumns-th of them,
// and the parse ends at the first field where they are not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "importer/csv/CSVBlockScan.h"

template <typename Isa>
class TCSVBlockScanCore {
public:
    using Cursor = CCSVBlockScan::Cursor;

    template <bool bCrLf>
    static bool Parse(Cursor& c, std::uint32_t nColumns, std::size_t nEntryRoom) {
        constexpr std::size_t nLineEnd = bCrLf ? 2 : 1;
        constexpr std::size_t kNone = ~std::size_t{0};
        const char* const pText = c.pText;
        const std::size_t nLength = c.nLength;
        std::uint32_t* const pEntries = c.pEntries;
        const std::size_t nFirst = c.nEntries;
        std::size_t nEntries = nFirst;
        // The entry that must hold the next line separator.
        std::size_t nLineAt = c.nRowStart + nColumns - 1;
        // The first entry the index cannot settle.
        std::size_t nStop = kNone;

        Carry carry{0, 1, 0};
        std::size_t nBase = c.nPos;  // start of the next block
        // Whether the last chunk had more than four delimiters a block.
        bool bDense = false;
        bool bBroken = false;  // a block held a byte the reading cannot settle
        const std::size_t nBlockEnd = c.nBlockEnd;
        while (nStop == kNone && !bBroken && nBase < nBlockEnd &&
               nEntries + CCSVBlockScan::kChunkEntries <= nEntryRoom) {
            const std::size_t nChunkEntries = nEntries;
            for (std::size_t nBlock = 0; nBlock < CCSVBlockScan::kChunkBlocks && nBase < nLength;
                 ++nBlock, nBase += 64) {
                Block block{};
                const std::uint64_t nBad = IndexBlock<bCrLf>(pText + nBase, carry, block);
                if (nBad != 0) {
                    const std::uint64_t nBefore = (nBad & (0 - nBad)) - 1;
                    block.nMarks &= nBefore;
                    block.nLines &= nBefore;
                    bBroken = true;
                }
                const std::uint64_t nMarks = block.nMarks;
                Flatten(pEntries + nEntries, nMarks, static_cast<std::uint32_t>(nBase), bDense);
                const std::size_t nCount = Isa::Popcount(nMarks);
                if (nColumns == 1 && nMarks == block.nLines) {
                    nLineAt += nCount;  // every delimiter a line separator, as it must be
                } else {
                    for (std::uint64_t nLines = block.nLines; nLines != 0; nLines &= nLines - 1) {
                        const std::size_t nAt = nEntries + Isa::Popcount(nMarks & Below(nLines));
                        if (nAt != nLineAt) {
                            // A line ends early, or a comma stands where it should end.
                            nStop = nAt < nLineAt ? nAt : nLineAt;
                            break;
                        }
                        nLineAt += nColumns;
                    }
                }
                nEntries += nCount;
                if (nStop == kNone && nEntries > nLineAt) {
                    nStop = nLineAt;  // a comma after the last column
                }
                if (nStop != kNone || bBroken) {
                    break;
                }
            }
            bDense = nEntries - nChunkEntries > 4 * CCSVBlockScan::kChunkBlocks;
        }

        const std::size_t nEnd = nStop == kNone ? nEntries : nStop;
        const std::size_t nDone = nEnd - c.nRowStart;
        c.nPos = FieldStart(c, nFirst, nEnd, nLineEnd);
        c.nRows += static_cast<std::uint32_t>(nDone / nColumns);
        c.nColumn = static_cast<std::uint32_t>(nDone % nColumns);
        c.nRowStart = nEnd - c.nColumn;
        c.nEntries = nEnd;
        return nEnd != nFirst;
    }

private:
    // What one block tells about the next: whether the text there is inside a quoted field
    // (0 or all ones), the field starts in its first two bytes, and a closing quote in its
    // last byte (bit 0).
    struct Carry {
        std::uint64_t nInside;
        std::uint64_t nStarts;
        std::uint64_t nClosing;
    };

    // One indexed block: the delimiters outside quoted fields (a line separator by its first
    // byte), and which of them are line separators.
    struct Block {
        std::uint64_t nMarks;
        std::uint64_t nLines;
    };

    // The bits below the lowest bit of n (n not 0).
    static std::uint64_t Below(std::uint64_t n) { return (n & (0 - n)) - 1; }

    // Where the field of entry nField starts: where the call began, or just past the
    // delimiter of the entry before (a comma is one byte, a line separator nLineEnd).
    static std::size_t FieldStart(const Cursor& c, std::size_t nFirst, std::size_t nField,
                                  std::size_t nLineEnd) {
        if (nField == nFirst) {
            return c.nPos;
        }
        const std::size_t nDelimiter = c.pEntries[nField - 1];
        return nDelimiter + (c.pText[nDelimiter] == ',' ? 1 : nLineEnd);
    }

    // Writes base + the position of every set bit of nMarks, in order, at pOut. Entries are
    // written in groups, of eight where delimiters are dense and of four where they are
    // sparse, whatever the count (a branch that is hard to foresee costs more than a few
    // stores); those beyond the count are overwritten later or lie outside the table's used
    // part.
    static void Flatten(std::uint32_t* pOut, std::uint64_t nMarks, std::uint32_t nBase,
                        bool bDense) {
        const std::size_t nCount = Isa::Popcount(nMarks);
        std::size_t i = 0;
        if (bDense) {
#pragma GCC unroll 8
            for (; i < 8; ++i) {
                pOut[i] = nBase + static_cast<std::uint32_t>(Isa::Ctz(nMarks));
                nMarks &= nMarks - 1;
            }
        }
        while (i < nCount) {
#pragma GCC unroll 4
            for (std::size_t j = 0; j < 4; ++j) {
                pOut[i + j] = nBase + static_cast<std::uint32_t>(Isa::Ctz(nMarks));
                nMarks &= nMarks - 1;
            }
            i += 4;
        }
    }

    // Indexes the block at pBlock and returns the bytes that break the reading (0: none).
    // Bytes past the end of the text are NUL, so they match nothing.
    template <bool bCrLf>
    static std::uint64_t IndexBlock(const char* pBlock, Carry& carry, Block& block) {
        std::uint64_t nQuote = 0;
        std::uint64_t nComma = 0;
        std::uint64_t nLf = 0;
        std::uint64_t nCr = 0;
        Isa::Classify(pBlock, nQuote, nComma, nLf, nCr);
        std::uint64_t nLine = 0;
        if constexpr (bCrLf) {
            const std::uint64_t nNextLf = pBlock[64] == '\n' ? 1 : 0;
            nLine = nCr & ((nLf >> 1) | (nNextLf << 63));
        } else {
            nLine = nLf;
        }
        const std::uint64_t nInside = Isa::PrefixXor(nQuote) ^ carry.nInside;
        const std::uint64_t nOpening = nQuote & nInside;
        const std::uint64_t nClosing = nQuote & ~nInside;
        const std::uint64_t nCommaOut = nComma & ~nInside;
        const std::uint64_t nLineOut = nLine & ~nInside;
        const std::uint64_t nStarts =
            (nCommaOut << 1) | (nLineOut << (bCrLf ? 2 : 1)) | carry.nStarts;
        const std::uint64_t nAfterClosing = (nClosing << 1) | carry.nClosing;
        const std::uint64_t nBad =
            (nOpening & ~(nStarts | nAfterClosing)) | (nAfterClosing & ~(nQuote | nComma | nLine));
        carry.nInside = 0 - (nInside >> 63);
        carry.nStarts = (nCommaOut >> 63) | (nLineOut >> (bCrLf ? 62 : 63));
        carry.nClosing = nClosing >> 63;
        block.nMarks = nCommaOut | nLineOut;
        block.nLines = nLineOut;
        return nBad;
    }
};
