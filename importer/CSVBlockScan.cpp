#include "importer/CSVBlockScan.h"

#include <atomic>
#include <cstring>

#include "importer/CSVBlockScanCore.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The portable build's operations: SSE2 where the compiler targets it (every x86-64),
// plain C++ elsewhere.
struct PortableIsa {
    static void Classify(const char* pBlock, std::uint64_t& nQuote, std::uint64_t& nComma,
                         std::uint64_t& nLf, std::uint64_t& nCr) {
#if defined(__SSE2__)
        const auto* pChunks = reinterpret_cast<const __m128i*>(pBlock);
        const __m128i v0 = _mm_loadu_si128(pChunks);
        const __m128i v1 = _mm_loadu_si128(pChunks + 1);
        const __m128i v2 = _mm_loadu_si128(pChunks + 2);
        const __m128i v3 = _mm_loadu_si128(pChunks + 3);
        const auto Bits = [&](char cWhat) {
            const __m128i vWhat = _mm_set1_epi8(cWhat);
            const auto Part = [&](__m128i v) {
                return static_cast<std::uint64_t>(
                    static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vWhat))));
            };
            return Part(v0) | (Part(v1) << 16) | (Part(v2) << 32) | (Part(v3) << 48);
        };
        nQuote = Bits('"');
        nComma = Bits(',');
        nLf = Bits('\n');
        nCr = Bits('\r');
#else
        nQuote = nComma = nLf = nCr = 0;
        for (unsigned i = 0; i < 64; ++i) {
            const std::uint64_t nBit = std::uint64_t{1} << i;
            nQuote |= pBlock[i] == '"' ? nBit : 0;
            nComma |= pBlock[i] == ',' ? nBit : 0;
            nLf |= pBlock[i] == '\n' ? nBit : 0;
            nCr |= pBlock[i] == '\r' ? nBit : 0;
        }
#endif
    }

    static std::uint64_t PrefixXor(std::uint64_t n) {
        n ^= n << 1;
        n ^= n << 2;
        n ^= n << 4;
        n ^= n << 8;
        n ^= n << 16;
        n ^= n << 32;
        return n;
    }

    static std::size_t Popcount(std::uint64_t n) {
        return static_cast<std::size_t>(__builtin_popcountll(n));
    }

    static std::size_t Ctz(std::uint64_t n) {
        return n == 0 ? 64 : static_cast<std::size_t>(__builtin_ctzll(n));
    }
};

// The first quote in [nFrom, nTo) of pText, or nTo. Made for the short stretches inside a
// field: inline, sixteen bytes a step; it may read up to 15 bytes past nTo.
[[gnu::always_inline]] inline std::size_t FindQuote(const char* pText, std::size_t nFrom,
                                                    std::size_t nTo) {
#if defined(__SSE2__)
    const __m128i vQuote = _mm_set1_epi8('"');
    for (std::size_t nPos = nFrom; nPos < nTo; nPos += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pText + nPos));
        auto nMask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vQuote)));
        if (nTo - nPos < 16) {
            nMask &= (1U << (nTo - nPos)) - 1;
        }
        if (nMask != 0) {
            return nPos + static_cast<std::size_t>(__builtin_ctz(nMask));
        }
    }
    return nTo;
#else
    for (std::size_t nPos = nFrom; nPos < nTo; ++nPos) {
        if (pText[nPos] == '"') {
            return nPos;
        }
    }
    return nTo;
#endif
}

// Copies n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as one word from the front and one
// from the back, both loaded before either is stored.
template <typename Word>
[[gnu::always_inline]] inline void MoveEnds(char* pTo, const char* pFrom, std::size_t n) {
    Word head{};
    Word tail{};
    std::memcpy(&head, pFrom, sizeof(Word));
    std::memcpy(&tail, pFrom + n - sizeof(Word), sizeof(Word));
    std::memcpy(pTo, &head, sizeof(Word));
    std::memcpy(pTo + n - sizeof(Word), &tail, sizeof(Word));
}

// Copies n bytes from pFrom down to pTo (pTo <= pFrom, the ranges may overlap). Short
// copies load all their bytes before storing any, so overlap cannot corrupt them, and
// nothing at or after pTo + n is written.
[[gnu::always_inline]] inline void MoveDown(char* pTo, const char* pFrom, std::size_t n) {
    if (pTo == pFrom || n == 0) {
        return;
    }
    if (n >= 8 && n <= 16) {
        MoveEnds<std::uint64_t>(pTo, pFrom, n);
    } else if (n >= 4 && n < 8) {
        MoveEnds<std::uint32_t>(pTo, pFrom, n);
    } else if (n < 4) {
        for (std::size_t i = 0; i < n; ++i) {
            pTo[i] = pFrom[i];
        }
    } else {
        std::memmove(pTo, pFrom, n);
    }
}

// Zeroes n bytes at p, a few at most as a rule (one per doubled quote), with at most two
// stores that stay inside them.
[[gnu::always_inline]] inline void FillZero(char* p, std::size_t n) {
    if (n >= 8) {
        std::memset(p, 0, n);
    } else if (n >= 4) {
        const std::uint32_t nZero = 0;
        std::memcpy(p, &nZero, 4);
        std::memcpy(p + n - 4, &nZero, 4);
    } else if (n >= 2) {
        const std::uint16_t nZero = 0;
        std::memcpy(p, &nZero, 2);
        std::memcpy(p + n - 2, &nZero, 2);
    } else if (n == 1) {
        *p = '\0';
    }
}

// -1: not chosen yet; 0: portable; 1: wide.
std::atomic<int> g_nChoice{-1};

bool ProcessorRunsWide() {
#if defined(KESTRIN_CSV_WIDE)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
#else
    return false;
#endif
}

}  // namespace

bool CCSVBlockScan::UseWide() {
    int nChoice = g_nChoice.load(std::memory_order_relaxed);
    if (nChoice < 0) {
        nChoice = ProcessorRunsWide() ? 1 : 0;
        g_nChoice.store(nChoice, std::memory_order_relaxed);
    }
    return nChoice == 1;
}

void CCSVBlockScan::Use(Kind kind) {
    g_nChoice.store(kind == Kind::kPortable ? 0 : (ProcessorRunsWide() ? 1 : 0),
                    std::memory_order_relaxed);
}

const char* CCSVBlockScan::Name() {
    return UseWide() ? "AVX2" : "portable";
}

bool CCSVBlockScan::Parse(Cursor& c, bool bCrLf, std::uint32_t nColumns, std::size_t nEntryRoom) {
    if (UseWide()) {
        return ParseWide(c, bCrLf, nColumns, nEntryRoom);
    }
    return ParsePortable(c, bCrLf, nColumns, nEntryRoom);
}

bool CCSVBlockScan::ParsePortable(Cursor& c, bool bCrLf, std::uint32_t nColumns,
                                  std::size_t nEntryRoom) {
    return bCrLf ? TCSVBlockScanCore<PortableIsa>::Parse<true>(c, nColumns, nEntryRoom)
                 : TCSVBlockScanCore<PortableIsa>::Parse<false>(c, nColumns, nEntryRoom);
}

void CCSVBlockScan::Unescape(char* pText, std::size_t nFrom, std::size_t nClose) {
    // Inside a quoted field every quote is the first of a pair: each stretch up to and
    // including such a quote moves down over the pairs dropped before it, and the second
    // quote is skipped.
    std::size_t nWrite = nFrom;
    std::size_t nRead = nFrom;
    for (;;) {
        const std::size_t nQuote = FindQuote(pText, nRead, nClose);
        const std::size_t nStop = nQuote == nClose ? nClose : nQuote + 1;
        MoveDown(pText + nWrite, pText + nRead, nStop - nRead);
        nWrite += nStop - nRead;
        if (nQuote == nClose) {
            break;
        }
        nRead = nQuote + 2;
    }
    FillZero(pText + nWrite, nClose - nWrite);
}

void CCSVBlockScan::UnescapePairs(char* pText, const std::size_t* pSeconds, std::size_t nPairs,
                                  std::size_t nClose) {
    // Up to the first second quote the value already stands where it belongs.
    std::size_t nWrite = pSeconds[0];
    std::size_t nRead = pSeconds[0] + 1;
    for (std::size_t i = 1; i <= nPairs; ++i) {
        const std::size_t nStop = i < nPairs ? pSeconds[i] : nClose;
        MoveDown(pText + nWrite, pText + nRead, nStop - nRead);
        nWrite += nStop - nRead;
        nRead = nStop + 1;
    }
    FillZero(pText + nWrite, nClose - nWrite);
}
