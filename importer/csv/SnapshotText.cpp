#include "importer/csv/SnapshotText.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>

#include "platform/HelperThreads.h"
#include "platform/PosixFile.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Speed. The file is read in pieces (2 MiB by default), each into memory faulted in just
// before (huge pages while the kernel has them at hand, small ones once a piece shows it has
// not), and a NUL byte (which refuses the file), the line separator and the number of quotes
// are found piece by piece while each piece is still in the cache. The pieces are read in any
// order, by as many threads as the reader's options give. The pages of a large text are given
// back on as many threads when it is freed.

std::size_t FindChar(const char* pText, char cWhat, std::size_t nFrom, std::size_t nEnd) {
    if (nFrom >= nEnd) {
        return std::string::npos;
    }
    const void* pHit = std::memchr(pText + nFrom, cWhat, nEnd - nFrom);
    return pHit == nullptr ? std::string::npos
                           : static_cast<std::size_t>(static_cast<const char*>(pHit) - pText);
}

namespace {

constexpr std::size_t npos = std::string::npos;
constexpr std::size_t kSpare = CSnapshotText::kSpare;
constexpr std::uint64_t kMaxLength = CSnapshotText::kMaxLength;
using TextScan = CSnapshotText::Scan;
using ReadResult = CSnapshotText::EReadResult;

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

// The least a thread gives back at a time when a text is freed.
constexpr std::size_t kFreePiece = std::size_t{2} << 20;
// Faulting in one piece of fresh huge pages that takes longer than this (processor time of
// the reading thread) means the kernel has no huge pages at hand. Measured with bench/csv on
// a virtual machine with free page reporting: a 2 MiB piece takes 0.1-0.3 ms when the memory
// was freed a moment before (hot), and 6-10 ms once the host has taken it back (cold, where
// small pages take about 2 ms a piece, faults and all).
constexpr std::chrono::microseconds kSlowHugePiece{1000};

std::chrono::nanoseconds ThreadTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// What a scan of one piece of a text found: its first NUL, its first "\r\n" before that
// (both npos while none), and (when it holds no NUL) its quotes and line feeds.
struct PieceScan {
    std::size_t nNul = npos;
    std::size_t nCrLf = npos;
    std::uint32_t nQuotes = 0;
    std::uint32_t nLineFeeds = 0;
};

// The quotes and line feeds of [nFrom, nTo) of pText, in one pass; false when that holds a
// NUL (the counts are then of no use).
bool CountQuotesAndLineFeeds(const char* pText, std::size_t nFrom, std::size_t nTo,
                             PieceScan& piece) {
    std::uint64_t nQuotes = 0;
    std::uint64_t nLineFeeds = 0;
    std::size_t nPos = nFrom;
#if defined(__SSE2__)
    const __m128i vQuote = _mm_set1_epi8('"');
    const __m128i vLineFeed = _mm_set1_epi8('\n');
    const __m128i vZero = _mm_setzero_si128();
    __m128i vNul = vZero;
    // 64 bytes a step. A step adds at most four to a byte lane, so 63 steps add up in the
    // lanes before they are summed.
    while (nPos + 64 <= nTo) {
        const std::size_t nSteps = std::min<std::size_t>((nTo - nPos) / 64, 63);
        __m128i vQuoteLanes = vZero;
        __m128i vLineFeedLanes = vZero;
        for (std::size_t i = 0; i < nSteps; ++i, nPos += 64) {
            const auto* pChunks = reinterpret_cast<const __m128i*>(pText + nPos);
            const __m128i v0 = _mm_loadu_si128(pChunks);
            const __m128i v1 = _mm_loadu_si128(pChunks + 1);
            const __m128i v2 = _mm_loadu_si128(pChunks + 2);
            const __m128i v3 = _mm_loadu_si128(pChunks + 3);
            vQuoteLanes = _mm_sub_epi8(
                vQuoteLanes,
                _mm_add_epi8(_mm_add_epi8(_mm_cmpeq_epi8(v0, vQuote), _mm_cmpeq_epi8(v1, vQuote)),
                             _mm_add_epi8(_mm_cmpeq_epi8(v2, vQuote), _mm_cmpeq_epi8(v3, vQuote))));
            vLineFeedLanes = _mm_sub_epi8(
                vLineFeedLanes,
                _mm_add_epi8(
                    _mm_add_epi8(_mm_cmpeq_epi8(v0, vLineFeed), _mm_cmpeq_epi8(v1, vLineFeed)),
                    _mm_add_epi8(_mm_cmpeq_epi8(v2, vLineFeed), _mm_cmpeq_epi8(v3, vLineFeed))));
            vNul = _mm_or_si128(
                vNul,
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v0, vZero), _mm_cmpeq_epi8(v1, vZero)),
                             _mm_or_si128(_mm_cmpeq_epi8(v2, vZero), _mm_cmpeq_epi8(v3, vZero))));
        }
        const auto sumLanes = [&](__m128i vLanes) {
            const __m128i vSums = _mm_sad_epu8(vLanes, vZero);
            return static_cast<std::uint64_t>(_mm_cvtsi128_si32(vSums)) +
                   static_cast<std::uint64_t>(_mm_extract_epi16(vSums, 4));
        };
        nQuotes += sumLanes(vQuoteLanes);
        nLineFeeds += sumLanes(vLineFeedLanes);
    }
    bool bNul = _mm_movemask_epi8(vNul) != 0;
#else
    bool bNul = false;
#endif
    for (; nPos < nTo; ++nPos) {
        nQuotes += pText[nPos] == '"' ? 1 : 0;
        nLineFeeds += pText[nPos] == '\n' ? 1 : 0;
        bNul = bNul || pText[nPos] == '\0';
    }
    piece.nQuotes = static_cast<std::uint32_t>(nQuotes);
    piece.nLineFeeds = static_cast<std::uint32_t>(nLineFeeds);
    return !bNul;
}

PieceScan ScanPiece(const char* pText, std::size_t nFrom, std::size_t nTo) {
    PieceScan piece;
    if (!CountQuotesAndLineFeeds(pText, nFrom, nTo, piece)) {
        piece.nNul = FindChar(pText, '\0', nFrom, nTo);
    }
    const std::size_t nEnd = piece.nNul == npos ? nTo : piece.nNul;
    piece.nCrLf = FindCrLf(pText, nFrom, nEnd);
    return piece;
}

// The scan of a text from the scans of its pieces, nPieceBytes each: a "\r\n" may straddle
// the border of two pieces.
TextScan JoinPieces(const char* pText, const std::vector<PieceScan>& pieces,
                    std::size_t nPieceBytes) {
    TextScan scan;
    scan.pieces.quotes.reserve(pieces.size());
    scan.pieces.lineFeeds.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const PieceScan& piece = pieces[i];
        const std::size_t nBegin = i * nPieceBytes;
        if (scan.nCrLf == npos) {
            const bool bStraddles = i > 0 && pText[nBegin - 1] == '\r' && pText[nBegin] == '\n';
            scan.nCrLf = bStraddles ? nBegin - 1 : piece.nCrLf;
        }
        scan.pieces.quotes.push_back(piece.nQuotes);
        scan.pieces.lineFeeds.push_back(piece.nLineFeeds);
        if (piece.nNul != npos) {
            scan.nNul = piece.nNul;
            break;  // the text ends there
        }
    }
    return scan;
}

// Scans a text in memory piece by piece, as a file is scanned while it is read.
TextScan ScanText(const char* pText, std::size_t nLength, std::size_t nPieceBytes) {
    std::vector<PieceScan> pieces;
    for (std::size_t nFrom = 0; nFrom < nLength; nFrom += nPieceBytes) {
        pieces.push_back(ScanPiece(pText, nFrom, std::min(nLength, nFrom + nPieceBytes)));
        if (pieces.back().nNul != npos) {
            break;
        }
    }
    return JoinPieces(pText, pieces, nPieceBytes);
}

// Reads nLength bytes at nOffset of the file fd to pOut; false when they cannot all be read.
bool ReadAt(int fd, char* pOut, std::size_t nLength, std::size_t nOffset) {
    std::size_t nGot = 0;
    while (nGot < nLength) {
        const ssize_t nRead =
            ::pread(fd, pOut + nGot, nLength - nGot, static_cast<off_t>(nOffset + nGot));
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead <= 0) {
            return false;  // a read error, or the file has become shorter
        }
        nGot += static_cast<std::size_t>(nRead);
    }
    return true;
}

// Reads the whole regular file strName into buffer (followed by kSpare bytes of room) and
// scans it, in pieces of nPieceBytes, on up to nThreads threads (see
// platform::CHelperThreads::ForParts); nLength gets its length when opened. The file is opened
// read-only, never through a symbolic link, never blocking (a FIFO is refused before anything
// waits on it), and under an exclusive advisory lock, so that no cooperating opener reads or
// writes it meanwhile. A file that grows, shrinks or fails to read is not taken in part. The
// file is read, never mapped: a mapping would fault if the file were cut short meanwhile.
ReadResult ReadWholeFile(const std::string& strName, platform::CPageBuffer& buffer,
                         std::uint64_t& nLength, std::size_t nPieceBytes, unsigned nThreads,
                         TextScan& scan) {
    const platform::posix::CUniqueFd file(
        ::open(strName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file.IsOpen()) {
        return ReadResult::kCannotOpen;
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return ReadResult::kCannotOpen;
    }
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return ReadResult::kCannotOpen;
    }
    nLength = static_cast<std::uint64_t>(status.st_size);
    if (nLength > kMaxLength || !buffer.Reserve(nLength + kSpare)) {
        return ReadResult::kNotWhole;
    }
    const int fd = file.Get();
    char* const pText = buffer.Data();
    const std::size_t nPieces = (nLength + nPieceBytes - 1) / nPieceBytes;
    std::vector<PieceScan> pieces(nPieces);
    std::atomic<std::size_t> nNextPiece{0};
    std::atomic<bool> bFailed{false};
    std::atomic<bool> bSmallPages{buffer.Pages() == platform::CPageBuffer::EPages::kSmall};
    // Each thread takes the next piece not taken: its pages are faulted in ahead of its read
    // in one call, which also times them (huge pages that come slowly give way to small ones
    // for the rest), then it is read and scanned.
    const auto readPieces = [&]() {
        for (;;) {
            const std::size_t i = nNextPiece.fetch_add(1, std::memory_order_relaxed);
            if (i >= nPieces || bFailed.load(std::memory_order_relaxed)) {
                return;
            }
            const std::size_t nFrom = i * nPieceBytes;
            const std::size_t nPiece = std::min<std::size_t>(nPieceBytes, nLength - nFrom);
            assert(nFrom + nPiece + kSpare <= buffer.Capacity());
            const bool bTimed = !bSmallPages.load(std::memory_order_relaxed);
            const auto start = bTimed ? ThreadTime() : std::chrono::nanoseconds{};
            if (buffer.Populate(nFrom, nPiece) && bTimed && ThreadTime() - start > kSlowHugePiece &&
                !bSmallPages.exchange(true)) {
                buffer.UsePages(platform::CPageBuffer::EPages::kSmall, nFrom + nPiece);
            }
            if (!ReadAt(fd, pText + nFrom, nPiece, nFrom)) {
                bFailed.store(true, std::memory_order_relaxed);
                return;
            }
            pieces[i] = ScanPiece(pText, nFrom, nFrom + nPiece);
        }
    };
    {
        platform::CHelperThreads helpers;
        // Every thread stops by itself once no piece is left.
        helpers.Start(platform::CHelperThreads::ForParts(nPieces, nThreads) - 1, readPieces);
        readPieces();
    }
    if (bFailed.load(std::memory_order_relaxed)) {
        return ReadResult::kNotWhole;
    }
    char cExtra = 0;
    ssize_t nExtra = 0;
    do {
        nExtra = ::pread(fd, &cExtra, 1, static_cast<off_t>(nLength));
    } while (nExtra < 0 && errno == EINTR);
    struct stat after {};
    if (nExtra != 0 || ::fstat(fd, &after) != 0 || after.st_size != status.st_size) {
        return ReadResult::kNotWhole;
    }
    scan = JoinPieces(pText, pieces, nPieceBytes);
    return ReadResult::kOk;
}

}  // namespace

CSnapshotText::CSnapshotText(std::size_t nPieceBytes, unsigned nThreads)
    : m_nPieceBytes(std::max<std::size_t>(nPieceBytes, 1)), m_nThreads(nThreads) {}

CSnapshotText::~CSnapshotText() {
    Release();
}

CSnapshotText::EReadResult CSnapshotText::ReadFile(const std::string& strName,
                                                   std::uint64_t* pnLength, Scan* pScan) {
    // Huge pages are tried afresh for every file; reading it decides (see ReadWholeFile).
    m_pages.UsePages(platform::CPageBuffer::EPages::kHuge);
    const ReadResult result =
        ReadWholeFile(strName, m_pages, *pnLength, m_nPieceBytes, m_nThreads, *pScan);
    if (result != ReadResult::kOk) {
        m_pages.Release();
    }
    return result;
}

bool CSnapshotText::CopyText(const std::string& strText, Scan* pScan) {
    if (strText.size() > kMaxLength || !m_pages.Reserve(strText.size() + kSpare)) {
        return false;
    }
    std::memcpy(m_pages.Data(), strText.data(), strText.size());
    *pScan = ScanText(m_pages.Data(), strText.size(), m_nPieceBytes);
    return true;
}

void CSnapshotText::Release() {
    // Freeing a large text's pages takes the kernel as long as a good part of the load: the
    // threads that read it give them back, a piece each at a time, before it is unmapped.
    // (In pieces of at least 2 MiB: a smaller text is freed at once.)
    const std::size_t nPieceBytes = std::max<std::size_t>(m_nPieceBytes, kFreePiece);
    const std::size_t nPieces = m_pages.Capacity() / nPieceBytes;
    const unsigned nThreads = platform::CHelperThreads::ForParts(nPieces, m_nThreads);
    // Only a speed-up, done without when the threads cannot be had: a destructor calls this,
    // so nothing may escape.
    if (nThreads > 1) {
        try {
            std::atomic<std::size_t> nNextPiece{0};
            const auto discardPieces = [&]() {
                for (std::size_t i = nNextPiece.fetch_add(1); i < nPieces;
                     i = nNextPiece.fetch_add(1)) {
                    assert((i + 1) * nPieceBytes <= m_pages.Capacity());
                    static_cast<void>(m_pages.Discard(i * nPieceBytes, nPieceBytes));
                }
            };
            platform::CHelperThreads helpers;
            helpers.Start(nThreads - 1, discardPieces);
            discardPieces();
        } catch (const std::exception&) {
            // Release() below frees the text on this thread alone.
        }
    }
    m_pages.Release();
}
