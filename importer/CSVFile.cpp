#include "importer/CSVFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "importer/LogEvent.h"
#include "importer/TerminalProgress.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// A note on bytes. The text is searched byte by byte for comma, double quote, CR and LF.
// None of these bytes (all below 0x40) is ever the second byte of a character in UTF-8
// (continuation bytes are 0x80-0xBF) or in the double-byte code pages in use (trail bytes:
// Shift-JIS 0x40-0xFC, GBK 0x40-0xFE, Big5 0x40-0xFE, UHC 0x41-0xFE), so a byte search finds
// exactly the characters it looks for and the text can stay bytes, unconverted.

namespace {

constexpr std::uint16_t kCategory = 1;
constexpr std::size_t npos = std::string::npos;
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void TrimInPlace(std::string& str) {
    std::size_t nEnd = str.size();
    while (nEnd > 0 && IsSpace(str[nEnd - 1])) {
        --nEnd;
    }
    std::size_t nBegin = 0;
    while (nBegin < nEnd && IsSpace(str[nBegin])) {
        ++nBegin;
    }
    str = str.substr(nBegin, nEnd - nBegin);
}

// First cWhat in [nFrom, nEnd) of pText, or npos. For long stretches (memchr).
std::size_t FindChar(const char* pText, char cWhat, std::size_t nFrom, std::size_t nEnd) {
    if (nFrom >= nEnd) {
        return npos;
    }
    const void* pHit = std::memchr(pText + nFrom, cWhat, nEnd - nFrom);
    return pHit == nullptr ? npos
                           : static_cast<std::size_t>(static_cast<const char*>(pHit) - pText);
}

// First byte equal to c1 or c2 in [nFrom, nEnd) of pText, or npos. Made for the short
// stretches between two delimiters: inline, sixteen bytes a step, never reading past nEnd.
[[gnu::always_inline]] inline std::size_t FindEither(const char* pText, char c1, char c2,
                                                     std::size_t nFrom, std::size_t nEnd) {
    std::size_t nPos = nFrom;
#if defined(__SSE2__)
    const __m128i v1 = _mm_set1_epi8(c1);
    const __m128i v2 = _mm_set1_epi8(c2);
    while (nPos + 16 <= nEnd) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pText + nPos));
        const int nMask =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, v1), _mm_cmpeq_epi8(chunk, v2)));
        if (nMask != 0) {
            return nPos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(nMask)));
        }
        nPos += 16;
    }
#endif
    for (; nPos < nEnd; ++nPos) {
        if (pText[nPos] == c1 || pText[nPos] == c2) {
            return nPos;
        }
    }
    return npos;
}

// First "\r\n" starting in [nFrom, nEnd) of pText, or npos.
std::size_t FindCrLf(const char* pText, std::size_t nFrom, std::size_t nEnd) {
    std::size_t nPos = FindChar(pText, '\r', nFrom, nEnd);
    while (nPos != npos) {
        if (nPos + 1 < nEnd && pText[nPos + 1] == '\n') {
            return nPos;
        }
        nPos = FindChar(pText, '\r', nPos + 1, nEnd);
    }
    return npos;
}

// Copies n bytes from pFrom down to pTo (pTo <= pFrom, the ranges may overlap). Short
// copies load all their bytes before storing any, so overlap cannot corrupt them, and
// nothing at or after pTo + n is written.
[[gnu::always_inline]] inline void MoveDown(char* pTo, const char* pFrom, std::size_t n) {
    if (pTo == pFrom || n == 0) {
        return;
    }
    if (n >= 8 && n <= 16) {
        std::uint64_t nHead = 0;
        std::uint64_t nTail = 0;
        std::memcpy(&nHead, pFrom, 8);
        std::memcpy(&nTail, pFrom + n - 8, 8);
        std::memcpy(pTo, &nHead, 8);
        std::memcpy(pTo + n - 8, &nTail, 8);
    } else if (n < 8) {
        for (std::size_t i = 0; i < n; ++i) {
            pTo[i] = pFrom[i];
        }
    } else {
        std::memmove(pTo, pFrom, n);
    }
}

// Bytes after the text that block reads may look at: the appended line separator, the NUL
// after it, one block and one whole-value copy from its end.
constexpr std::size_t kSpare = 2 + 1 + 64 + 64 + 64;
// The file is read in pieces of this size, each scanned while it is still in the cache.
constexpr std::size_t kReadPiece = std::size_t{2} << 20;

// What a scan of the text found so far: its first NUL (where the text ends) and its first
// "\r\n" before that, each npos while not found.
struct TextScan {
    std::size_t nNul = npos;
    std::size_t nCrLf = npos;
};

// Scans [nFrom, nTo) of pText, the next piece of a text whose earlier pieces were scanned
// into scan before.
void ScanPiece(const char* pText, std::size_t nFrom, std::size_t nTo, TextScan& scan) {
    if (scan.nNul != npos) {
        return;  // the text has ended
    }
    scan.nNul = FindChar(pText, '\0', nFrom, nTo);
    if (scan.nCrLf == npos) {
        // A pair may straddle the border with the previous piece.
        const std::size_t nEnd = scan.nNul == npos ? nTo : scan.nNul;
        scan.nCrLf = FindCrLf(pText, nFrom == 0 ? 0 : nFrom - 1, nEnd);
    }
}

enum class ReadResult { kOk, kCannotOpen, kNotWhole };

// Closes a descriptor on every way out.
struct FileDescriptor {
    int nFd;
    explicit FileDescriptor(int n) : nFd(n) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (nFd >= 0) {
            ::close(nFd);
        }
    }
};

// Reads the whole regular file strName into buffer (followed by kSpare bytes of room) and
// scans it; nLength gets its length when opened. The file is opened read-only, never through
// a symbolic link, never blocking (a FIFO is refused before anything waits on it), and under
// an exclusive advisory lock, so that no cooperating opener reads or writes it meanwhile. A
// file that grows, shrinks or fails to read is not taken in part. The file is read, never
// mapped: a mapping would fault if the file were cut short meanwhile.
ReadResult ReadWholeFile(const std::string& strName, platform::CPageBuffer& buffer,
                         std::uint64_t& nLength, TextScan& scan) {
    FileDescriptor file(
        ::open(strName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (file.nFd < 0) {
        return ReadResult::kCannotOpen;
    }
    struct stat status {};
    if (::fstat(file.nFd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return ReadResult::kCannotOpen;
    }
    if (::flock(file.nFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return ReadResult::kCannotOpen;
    }
    nLength = static_cast<std::uint64_t>(status.st_size);
    if (nLength > kMaxLength || !buffer.Reserve(nLength + kSpare)) {
        return ReadResult::kNotWhole;
    }
    char* pText = buffer.Data();
    std::size_t nGot = 0;
    while (nGot < nLength) {
        const ssize_t nRead =
            ::read(file.nFd, pText + nGot, std::min<std::size_t>(kReadPiece, nLength - nGot));
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead <= 0) {
            return ReadResult::kNotWhole;
        }
        ScanPiece(pText, nGot, nGot + static_cast<std::size_t>(nRead), scan);
        nGot += static_cast<std::size_t>(nRead);
    }
    char cExtra = 0;
    ssize_t nExtra = 0;
    do {
        nExtra = ::read(file.nFd, &cExtra, 1);
    } while (nExtra < 0 && errno == EINTR);
    struct stat after {};
    if (nExtra != 0 || ::fstat(file.nFd, &after) != 0 || after.st_size != status.st_size) {
        return ReadResult::kNotWhole;
    }
    return ReadResult::kOk;
}

// ---- Blocks of 64 bytes ----------------------------------------------------------------

// One bit per byte of a block, bit i for byte i.
struct BlockMasks {
    std::uint64_t nQuote;
    std::uint64_t nComma;
    std::uint64_t nLf;
    std::uint64_t nCr;
};

[[gnu::always_inline]] inline BlockMasks ClassifyBlock(const char* pBlock) {
    BlockMasks masks{};
#if defined(__SSE2__)
    const __m128i* pChunks = reinterpret_cast<const __m128i*>(pBlock);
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
    masks.nQuote = Bits('"');
    masks.nComma = Bits(',');
    masks.nLf = Bits('\n');
    masks.nCr = Bits('\r');
#else
    for (unsigned i = 0; i < 64; ++i) {
        const std::uint64_t nBit = std::uint64_t{1} << i;
        masks.nQuote |= pBlock[i] == '"' ? nBit : 0;
        masks.nComma |= pBlock[i] == ',' ? nBit : 0;
        masks.nLf |= pBlock[i] == '\n' ? nBit : 0;
        masks.nCr |= pBlock[i] == '\r' ? nBit : 0;
    }
#endif
    return masks;
}

// Bit i of the result is the parity of the bits 0..i of n.
[[gnu::always_inline]] inline std::uint64_t PrefixXor(std::uint64_t n) {
    n ^= n << 1;
    n ^= n << 2;
    n ^= n << 4;
    n ^= n << 8;
    n ^= n << 16;
    n ^= n << 32;
    return n;
}

// The parse position and everything the row loop carries along.
struct Cursor {
    char* pText;
    std::size_t nLength;  // of the text, the final line separator included
    std::size_t nPos;     // start of the next field
    std::uint32_t nColumn;
    std::uint32_t nRows;
    std::size_t nRowStart;  // first row-table entry of the row being parsed
    std::uint32_t* pEntries;
    std::size_t nEntries;  // row-table entries in use
};

// Blocks indexed at a time: the index of a chunk stays in the first-level cache.
constexpr std::size_t kChunkBlocks = 64;
// Row-table entries a chunk can add at most (one per byte).
constexpr std::size_t kChunkEntries = kChunkBlocks * 64;

// What one block tells about the next: whether the text there is inside a quoted field (0
// or all ones), the field starts in its first two bytes, and a closing quote in its last
// byte (bit 0).
struct IndexCarry {
    std::uint64_t nInside;
    std::uint64_t nStarts;
    std::uint64_t nClosing;
};

// One indexed block: the delimiters outside quoted fields (a line separator by its first
// byte), and which of them are line separators.
struct BlockIndex {
    std::uint64_t nMarks;
    std::uint64_t nLines;
    std::uint64_t nQuotes;
    // The second quote of every doubled quote.
    std::uint64_t nPairs;
};

// The first quote in [nFrom, nTo) of the chunk starting at nChunk, by its index; nFrom is
// at or after nChunk. npos when there is none.
[[gnu::always_inline]] inline std::size_t NextQuote(const BlockIndex* pIndex, std::size_t nChunk,
                                                    std::size_t nFrom, std::size_t nTo) {
    while (nFrom < nTo) {
        const std::size_t nBlock = (nFrom - nChunk) / 64;
        const unsigned nBit = (nFrom - nChunk) % 64;
        const std::uint64_t nQuotes = pIndex[nBlock].nQuotes >> nBit;
        if (nQuotes != 0) {
            const std::size_t nQuote = nFrom + static_cast<std::size_t>(__builtin_ctzll(nQuotes));
            return nQuote < nTo ? nQuote : npos;
        }
        nFrom += 64 - nBit;
    }
    return npos;
}

// Indexes the block at pBlock, of which nAvail bytes (at least one) are text, and returns
// the bytes that break the reading described at ParseFast (0: none).
template <bool bCrLf>
[[gnu::always_inline]] inline std::uint64_t IndexBlock(const char* pBlock, std::size_t nAvail,
                                                       IndexCarry& carry, BlockIndex& index) {
    const BlockMasks masks = ClassifyBlock(pBlock);
    const std::uint64_t nValid =
        nAvail >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << nAvail) - 1;
    const std::uint64_t nQuote = masks.nQuote & nValid;
    const std::uint64_t nComma = masks.nComma & nValid;
    std::uint64_t nLine = 0;
    if constexpr (bCrLf) {
        const std::uint64_t nNextLf = nAvail > 64 && pBlock[64] == '\n' ? 1 : 0;
        nLine = masks.nCr & nValid & ((masks.nLf >> 1) | (nNextLf << 63));
    } else {
        nLine = masks.nLf & nValid;
    }
    const std::uint64_t nInside = PrefixXor(nQuote) ^ carry.nInside;
    const std::uint64_t nOpening = nQuote & nInside;
    const std::uint64_t nClosing = nQuote & ~nInside;
    const std::uint64_t nCommaOut = nComma & ~nInside;
    const std::uint64_t nLineOut = nLine & ~nInside;
    const std::uint64_t nStarts = (nCommaOut << 1) | (nLineOut << (bCrLf ? 2 : 1)) | carry.nStarts;
    const std::uint64_t nAfterClosing = (nClosing << 1) | carry.nClosing;
    const std::uint64_t nBad =
        (nOpening & ~(nStarts | nAfterClosing)) | (nAfterClosing & ~(nQuote | nComma | nLine));
    carry.nInside = 0 - (nInside >> 63);
    carry.nStarts = (nCommaOut >> 63) | (nLineOut >> (bCrLf ? 62 : 63));
    carry.nClosing = nClosing >> 63;
    index.nMarks = nCommaOut | nLineOut;
    index.nLines = nLineOut;
    index.nQuotes = nQuote;
    index.nPairs = nOpening & nAfterClosing;
    return nBad;
}

// Keeps one quote of every doubled quote in [nFrom, nClose), the inside of a quoted field,
// moving the rest of the value down over the dropped quotes, and fills the bytes freed at
// the end with NUL (which no value holds: the text ends at its first NUL). Next(n) gives the
// first quote at or after n, or npos.
template <typename FindQuote>
[[gnu::always_inline]] inline void UnescapeInPlace(char* pText, std::size_t nFrom,
                                                   std::size_t nClose, FindQuote Next) {
    std::size_t nQuote = Next(nFrom);
    if (nQuote == npos) {
        return;
    }
    // Up to the first doubled quote, the value already stands where it belongs.
    std::size_t nWrite = nQuote + 1;
    nFrom = nQuote + 2;
    for (;;) {
        nQuote = Next(nFrom);
        const std::size_t nStop = nQuote == npos ? nClose : nQuote + 1;
        MoveDown(pText + nWrite, pText + nFrom, nStop - nFrom);
        nWrite += nStop - nFrom;
        if (nQuote == npos) {
            break;
        }
        nFrom = nQuote + 2;
    }
    std::memset(pText + nWrite, 0, nClose - nWrite);
}

// Parses fields from c.nPos, a field start, as far as the text can be read block by block
// exactly; returns whether it parsed any field. The row table must have room for
// kChunkEntries more entries; it stops before a chunk for which it has no room.
//
// Blocks of 64 bytes are indexed a chunk at a time, then the fields of the chunk are taken
// from the index. With q the quotes and inside the parity of the quotes up to each byte,
// quoted fields are the stretches where inside is 1: an opening quote has inside 1, a
// closing one 0, and a doubled quote is a closing quote followed at once by an opening one.
// Commas and line separators outside are the delimiters. This reading is the dialect's as
// long as every opening quote stands at the start of a field or right after a closing
// quote, and every closing quote is followed by a quote, a comma or a line separator. The
// index is trusted only up to the first byte that breaks this; the field there, and a field
// whose delimiter does not fit its column, are left to the field-by-field parser.
//
// A field costs one row-table entry, the position of its delimiter; its bytes stay where
// they are, except in a quoted field holding doubled quotes, which is unescaped in place.
template <bool bCrLf>
bool ParseFast(Cursor& c, std::uint32_t nColumns, std::size_t nEntryRoom) {
    constexpr std::size_t nLineEnd = bCrLf ? 2 : 1;
    char* const pText = c.pText;
    const std::size_t nLength = c.nLength;
    std::size_t nField = c.nPos;  // start of the field being parsed
    std::uint32_t nColumn = c.nColumn;
    std::uint32_t nRows = c.nRows;
    std::size_t nRowStart = c.nRowStart;
    std::uint32_t* const pEntries = c.pEntries;
    std::size_t nEntries = c.nEntries;
    const std::uint32_t nLastColumn = nColumns - 1;

    IndexCarry carry{0, 1, 0};
    std::size_t nBase = nField;  // start of the next block to index
    BlockIndex index[kChunkBlocks];
    bool bStop = false;
    bool bBroken = false;     // the index met a byte it cannot read
    bool bOpenPairs = false;  // the field being parsed holds a doubled quote
    while (!bStop && !bBroken && nBase < nLength && nEntries + kChunkEntries <= nEntryRoom) {
        const std::size_t nChunk = nBase;
        std::size_t nBlocks = 0;
        for (; nBlocks < kChunkBlocks && nBase < nLength; ++nBlocks, nBase += 64) {
            const std::uint64_t nBad =
                IndexBlock<bCrLf>(pText + nBase, nLength - nBase, carry, index[nBlocks]);
            if (nBad != 0) {
                index[nBlocks].nMarks &= (nBad & (0 - nBad)) - 1;
                ++nBlocks;
                bBroken = true;
                break;
            }
        }
        for (std::size_t nBlock = 0; nBlock < nBlocks && !bStop; ++nBlock) {
            std::uint64_t nMarks = index[nBlock].nMarks;
            const std::uint64_t nLines = index[nBlock].nLines;
            std::uint64_t nPairs = index[nBlock].nPairs;
            const std::size_t nBlockStart = nChunk + 64 * nBlock;
            while (nMarks != 0) {
                const auto nBit = static_cast<unsigned>(__builtin_ctzll(nMarks));
                const bool bLine = ((nLines >> nBit) & 1) != 0;
                if (bLine != (nColumn == nLastColumn)) {
                    bStop = true;
                    break;
                }
                const std::size_t nEnd = nBlockStart + nBit;  // the delimiter
                const std::uint64_t nBelow = (std::uint64_t{1} << nBit) - 1;
                if (bOpenPairs || (nPairs & nBelow) != 0) {
                    // A quoted field: its value lies between the opening quote and the
                    // closing one just before the delimiter. (A field begun in an earlier
                    // chunk is searched byte by byte.)
                    const std::size_t nClose = nEnd - 1;
                    if (nField >= nChunk) {
                        UnescapeInPlace(pText, nField + 1, nClose, [&](std::size_t nAt) {
                            return NextQuote(index, nChunk, nAt, nClose);
                        });
                    } else {
                        UnescapeInPlace(pText, nField + 1, nClose, [&](std::size_t nAt) {
                            return FindEither(pText, '"', '"', nAt, nClose);
                        });
                    }
                    nPairs &= ~nBelow;
                    bOpenPairs = false;
                }
                pEntries[nEntries++] = static_cast<std::uint32_t>(nEnd);
                nField = nEnd + (bLine ? nLineEnd : 1);
                nColumn = bLine ? 0 : nColumn + 1;
                nRows += bLine ? 1 : 0;
                nRowStart = bLine ? nEntries : nRowStart;
                nMarks &= nMarks - 1;
            }
            // Doubled quotes after the block's last delimiter belong to the open field.
            bOpenPairs = bOpenPairs || nPairs != 0;
        }
    }
    const bool bAny = nField != c.nPos;
    c.nPos = nField;
    c.nColumn = nColumn;
    c.nRows = nRows;
    c.nRowStart = nRowStart;
    c.nEntries = nEntries;
    return bAny;
}

}  // namespace

CCSVFile::CCSVFile()
    : m_strLineEnd("\r\n"),
      m_nTextLength(0),
      m_nFileLength(0),
      m_nRows(0),
      m_nColumns(0),
      m_nEntries(0),
      m_nDataBegin(0) {}

CCSVFile::~CCSVFile() = default;

void CCSVFile::Reset() {
    m_strLineEnd = "\r\n";
    m_strText.Release();
    m_nTextLength = 0;
    std::string().swap(m_strHeader);
    m_bufFields.Release();
    m_rows.Release();
    m_nEntries = 0;
    m_nDataBegin = 0;
    m_nFileLength = 0;
    m_nRows = 0;
    m_nColumns = 0;
}

int CCSVFile::Load(const std::string& strFileName) {
    Reset();
    std::uint64_t nLength = 0;
    TextScan scan;
    const ReadResult result = ReadWholeFile(strFileName, m_strText, nLength, scan);
    if (result == ReadResult::kCannotOpen) {
        m_strText.Release();
        LogEvent(EVENTLOG_ERROR_TYPE, kCategory, 0xC0001100, "%s", strFileName.c_str());
        return 1;
    }
    if (result == ReadResult::kNotWhole) {
        m_strText.Release();
        LogEvent(EVENTLOG_ERROR_TYPE, kCategory, 0xC0001101, "%s", strFileName.c_str());
        return 1;
    }
    m_nFileLength = static_cast<std::uint32_t>(nLength);
    return Parse(strFileName, scan.nNul == npos ? nLength : scan.nNul, scan.nCrLf);
}

int CCSVFile::LoadText(const std::string& strText, const std::string& strName) {
    Reset();
    if (strText.size() > kMaxLength || !m_strText.Reserve(strText.size() + kSpare)) {
        LogEvent(EVENTLOG_ERROR_TYPE, kCategory, 0xC0001101, "%s", strName.c_str());
        return 1;
    }
    m_nFileLength = static_cast<std::uint32_t>(strText.size());
    std::memcpy(m_strText.Data(), strText.data(), strText.size());
    TextScan scan;
    ScanPiece(m_strText.Data(), 0, strText.size(), scan);
    return Parse(strName, scan.nNul == npos ? strText.size() : scan.nNul, scan.nCrLf);
}

int CCSVFile::Parse(const std::string& strName, std::size_t nLength, std::size_t nCrLf) {
    // The text ends at its first NUL byte (nLength).
    const char* pText = m_strText.Data();
    std::size_t nHeaderEnd = nCrLf;
    if (nHeaderEnd == npos) {
        m_strLineEnd = "\n";
        nHeaderEnd = FindChar(pText, '\n', 0, nLength);
    }
    if (nHeaderEnd == npos) {
        m_strText.Release();
        LogEvent(EVENTLOG_ERROR_TYPE, kCategory, 0xC0001102, "%s", strName.c_str());
        return 1;
    }

    m_strHeader.assign(pText, nHeaderEnd);
    TrimInPlace(m_strHeader);
    if (m_strHeader.empty()) {
        m_strText.Release();
        LogEvent(EVENTLOG_ERROR_TYPE, kCategory, 0xC0001103, "%s", strName.c_str());
        return 1;
    }

    CountColumns();
    if (ParseRows(nHeaderEnd + m_strLineEnd.size(), nLength) < 0) {
        return 1;
    }
    // Counts go out as decimal text: a row count above INT_MAX must not show as negative.
    LogEvent(EVENTLOG_INFORMATION_TYPE, kCategory, 0x00001106, "%s%s",
             std::to_string(m_nRows).c_str(), strName.c_str());
    return 0;
}

void CCSVFile::CountColumns() {
    m_nColumns += 1;
    const char* pHeader = m_strHeader.data();
    std::size_t nPos = FindChar(pHeader, ',', 0, m_strHeader.size());
    while (nPos != npos) {
        m_nColumns += 1;
        nPos = FindChar(pHeader, ',', nPos + 1, m_strHeader.size());
    }
}

std::uint32_t* CCSVFile::Entries() const {
    return reinterpret_cast<std::uint32_t*>(m_rows.Data());
}

std::int64_t CCSVFile::ParseRows(std::size_t nDataBegin, std::size_t nLength) {
    // Trim the data part as a whole.
    char* pText = m_strText.Data();
    std::size_t nEnd = nLength;
    std::size_t nPos = nDataBegin;
    while (nPos < nEnd && IsSpace(pText[nPos])) {
        ++nPos;
    }
    while (nEnd > nPos && IsSpace(pText[nEnd - 1])) {
        --nEnd;
    }
    if (nPos == nEnd) {
        m_strText.Release();
        return -1;
    }
    m_nDataBegin = static_cast<std::uint32_t>(nPos);
    // The buffer has room for the separator, a NUL and one block beyond the text; the spare
    // bytes are zeroed so that a block read there sees nothing of the old text.
    std::memcpy(pText + nEnd, m_strLineEnd.data(), m_strLineEnd.size());
    m_nTextLength = nEnd + m_strLineEnd.size();
    std::memset(pText + m_nTextLength, 0, kSpare - m_strLineEnd.size());

    // Room for one field in eight bytes of text: no regrowth for ordinary snapshots, and
    // what is not used is never touched.
    std::size_t nEntryRoom = nEnd / 8 + kChunkEntries;
    if (!m_rows.Reserve(nEntryRoom * sizeof(std::uint32_t))) {
        throw std::bad_alloc();
    }
    m_nEntries = 0;
    m_nRows = 0;
    CTerminalProgress progress("Rows parsed");
    const bool bShowProgress = progress.Enabled();
    const bool bCrLf = m_strLineEnd.size() == 2;
    const std::size_t nTextLength = m_nTextLength;
    Cursor c{pText, nTextLength, nPos, 0, 0, 0, Entries(), 0};
    std::int64_t nResult = 0;
    while (c.nColumn != 0 || c.nPos < nTextLength) {
        if (c.nEntries + kChunkEntries > nEntryRoom) {
            nEntryRoom *= 2;
            if (!m_rows.Reserve(nEntryRoom * sizeof(std::uint32_t))) {
                throw std::bad_alloc();
            }
            c.pEntries = Entries();
        }
        const std::uint32_t nRowsBefore = c.nRows;
        const bool bParsed = bCrLf ? ParseFast<true>(c, m_nColumns, nEntryRoom)
                                   : ParseFast<false>(c, m_nColumns, nEntryRoom);
        if (bShowProgress && c.nRows != nRowsBefore) {
            progress.Update(c.nRows);
        }
        if (bParsed) {
            continue;
        }
        const bool bLastColumn = c.nColumn + 1 == m_nColumns;
        const std::int64_t nUsed = ParseField(c.nPos, bLastColumn);
        if (nUsed < 0) {
            m_nEntries = c.nRowStart;
            m_nRows = c.nRows;
            LogEvent(EVENTLOG_ERROR_TYPE, kCategory, 0xC0001105, "%d%s", static_cast<int>(nUsed),
                     std::to_string(m_nRows).c_str());
            nResult = -static_cast<std::int64_t>(m_nRows) - 1;
            break;
        }
        c.nPos += static_cast<std::size_t>(nUsed);
        c.pEntries[c.nEntries++] =
            static_cast<std::uint32_t>(c.nPos - (bLastColumn ? m_strLineEnd.size() : 1));
        if (++c.nColumn == m_nColumns) {
            c.nColumn = 0;
            ++c.nRows;
            c.nRowStart = c.nEntries;
            if (bShowProgress) {
                progress.Update(c.nRows);
            }
        }
    }
    if (nResult == 0) {
        m_nEntries = c.nEntries;
        m_nRows = c.nRows;
        nResult = m_nRows;
        progress.Finish(m_nRows);
    }
    // The text, its doubled quotes unescaped, is where the rows' fields now lie.
    m_bufFields = std::move(m_strText);
    m_nTextLength = 0;
    return nResult;
}

std::int64_t CCSVFile::ParseField(std::size_t nStart, bool bLastColumn) {
    // A value stays where it is in the text; only a quoted one holding doubled quotes is
    // rewritten, in place (see UnescapeInPlace).
    char* pText = m_strText.Data();
    const std::size_t nLength = m_nTextLength;
    const std::size_t nLineEndLength = m_strLineEnd.size();

    if (pText[nStart] == '"') {
        std::size_t nSegment = nStart;
        std::size_t nAfter = 0;
        bool bPairs = false;
        for (;;) {
            const std::size_t nQuote = FindEither(pText, '"', '"', nSegment + 1, nLength);
            if (nQuote == npos) {
                return -1;
            }
            nAfter = nQuote + 1;
            if (nAfter > nLength - nLineEndLength) {
                return -2;
            }
            if (pText[nAfter] != '"') {
                break;
            }
            bPairs = true;  // a doubled quote
            nSegment = nAfter;
        }
        if (bLastColumn) {
            if (pText[nAfter] != (nLineEndLength == 2 ? '\r' : '\n') ||
                (nLineEndLength == 2 && pText[nAfter + 1] != '\n')) {
                return -3;
            }
            nAfter += nLineEndLength;
        } else {
            if (pText[nAfter] != ',') {
                return -4;
            }
            nAfter += 1;
        }
        if (bPairs) {
            const std::size_t nClose = nAfter - (bLastColumn ? nLineEndLength : 1) - 1;
            UnescapeInPlace(pText, nStart + 1, nClose, [&](std::size_t nAt) {
                return FindEither(pText, '"', '"', nAt, nClose);
            });
        }
        return static_cast<std::int64_t>(nAfter - nStart);
    }

    // Unquoted: the scan stops at the first comma or line end, so it never leaves the line.
    // Under "\r\n" a lone LF is data and the scan goes on past it.
    std::size_t nStop = FindEither(pText, ',', '\n', nStart, nLength);
    if (nLineEndLength == 2) {
        while (nStop != npos && pText[nStop] == '\n') {
            if (nStop > nStart && pText[nStop - 1] == '\r') {
                --nStop;
                break;
            }
            nStop = FindEither(pText, ',', '\n', nStop + 1, nLength);
        }
    }
    if (nStop == npos) {
        // Neither comma nor line end. (The text always ends with a line separator, so this
        // only guards the arithmetic.)
        return -5;
    }
    std::size_t nAfter = 0;
    if (pText[nStop] == ',') {
        if (bLastColumn) {
            return -6;
        }
        nAfter = nStop + 1;
    } else {
        if (!bLastColumn) {
            // Short line: -8 when a comma follows on a later line, -7 when none follows at
            // all. This search ends the parse, so it is made at most once.
            return FindChar(pText, ',', nStop, nLength) == npos ? -7 : -8;
        }
        nAfter = nStop + nLineEndLength;
    }
    return static_cast<std::int64_t>(nAfter - nStart);
}

std::uint32_t CCSVFile::GetRowCount() const {
    return m_nRows;
}

ProblemReport CCSVFile::GetRow(std::uint32_t nRow) const {
    if (nRow >= m_nRows || m_nColumns == 0) {
        return {};
    }
    // A row starts just past the line separator that ends the one before it.
    const std::size_t nFirst = static_cast<std::size_t>(nRow) * m_nColumns;
    const std::uint32_t nBegin =
        nFirst == 0 ? m_nDataBegin
                    : static_cast<std::uint32_t>(Entries()[nFirst - 1] + m_strLineEnd.size());
    return {m_bufFields.Data(), Entries() + nFirst, nBegin, m_nColumns};
}

std::string CCSVFile::GetField(std::uint32_t nRow, std::uint32_t nColumn) const {
    return std::string(GetRow(nRow).GetField(nColumn));
}

std::string CCSVFile::GetEscapedField(std::uint32_t nRow, std::uint32_t nColumn, char cEscape,
                                      const std::string& strToEscape) const {
    const std::string_view strValue = GetRow(nRow).GetField(nColumn);
    if (strToEscape.size() == 1) {
        // The usual case: the size is known after one count, so the result is allocated
        // once and copied in stretches between the hits.
        const char cTarget = strToEscape[0];
        const auto nHits =
            static_cast<std::size_t>(std::count(strValue.begin(), strValue.end(), cTarget));
        if (nHits == 0) {
            return std::string(strValue);
        }
        std::string strOut;
        strOut.reserve(strValue.size() + nHits);
        std::size_t nFrom = 0;
        for (std::size_t nHit = strValue.find(cTarget); nHit != npos;
             nHit = strValue.find(cTarget, nHit + 1)) {
            strOut.append(strValue, nFrom, nHit - nFrom);
            strOut += cEscape;
            nFrom = nHit;
        }
        strOut.append(strValue, nFrom);
        return strOut;
    }
    std::string strField(strValue);
    // One pass per character of the set; an escape inserted in this pass is stepped over,
    // as is the character it stands in front of.
    for (const char cTarget : strToEscape) {
        if (strField.find(cTarget) == npos) {
            continue;
        }
        std::string strOut;
        strOut.reserve(strField.size() + strField.size() / 8 + 1);
        for (const char c : strField) {
            if (c == cTarget) {
                strOut += cEscape;
            }
            strOut += c;
        }
        strField.swap(strOut);
    }
    return strField;
}
