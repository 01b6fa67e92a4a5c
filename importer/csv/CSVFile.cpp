#include "importer/csv/CSVFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "importer/csv/CSVBlockScan.h"
#include "importer/reports/LogEvent.h"
#include "importer/reports/TerminalProgress.h"
#include "platform/HelperThreads.h"
#include "platform/PosixFile.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Storage. The text stays as it was read, in one buffer (CSnapshotText), and the row table
// holds one 32-bit entry per row: the position where it starts (in one table per part of the
// text, see Threads below, each reserved for the line feeds of its part). Every field is
// checked when the file is loaded, so a loaded reader only holds rows that parse; a row's
// fields are found again from its start when it is asked for (once for all its fields: each
// thread keeps the last row it read), and a value is taken from the text: a quoted one without
// its quotes and with each doubled quote as one. The peak is about one copy of the file plus
// four bytes per row.
//
// Speed. The text comes read and scanned piece by piece (see importer/csv/SnapshotText.cpp):
// its first NUL byte (which refuses the file), its line separator and each piece's quotes and
// line feeds are known before parsing starts. Parsing reads the text 64 bytes at a time
// (CCSVBlockScan): bit masks of the quotes, commas and line ends, with the quote parity
// carried from block to block, give every field boundary of a block at once, quoted fields
// included, and each field becomes one entry of a small scratch table, from which completed
// rows are taken. Where the text holds anything the masks cannot settle exactly (a quote
// inside an unquoted field, a closing quote not followed by a delimiter, a line with the wrong
// number of fields), the field at hand goes through the field-by-field parser instead
// (ParseField), which is the definition of the dialect and makes every report. Every search
// runs forward from the current position and, outside a quoted field, stops at the first
// comma or line end, so parsing is linear in the size of the text whatever the shape of its
// lines.
//
// Threads. Every piece of the text but the first is parsed on its own from where a row would
// start if the quotes before it all paired up, and the loading thread takes the pieces' rows
// in order: a piece's rows are used only when they start exactly where the rows before them
// end (parsing from a row start gives the same rows whoever does it); otherwise the loading
// thread parses the piece itself. So the outcome, reports included, is the same as with one
// thread, and a text whose quotes do not pair up (a quote inside an unquoted field) only loses
// the speed-up.

// A note on bytes. The text is searched byte by byte for comma, double quote, CR and LF.
// None of these bytes (all below 0x40) is ever the second byte of a character in UTF-8
// (continuation bytes are 0x80-0xBF) or in the double-byte code pages in use (trail bytes:
// Shift-JIS 0x40-0xFC, GBK 0x40-0xFE, Big5 0x40-0xFE, UHC 0x41-0xFE), so a byte search finds
// exactly the characters it looks for and the text can stay bytes, unconverted.

namespace {

constexpr std::size_t npos = std::string::npos;
// Field entries the parse keeps at a time (a row wider than that gets more).
constexpr std::size_t kScratchEntries = std::size_t{64} << 10;
// Generations of loaded readers, 0 for none.
std::atomic<std::uint64_t> g_nGenerations{0};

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

// First byte equal to c in [nFrom, nEnd) of pText, or npos: FindEither's short-stretch
// search for one byte (FindChar is the one for long stretches).
[[gnu::always_inline]] inline std::size_t FindNearby(const char* pText, char c, std::size_t nFrom,
                                                     std::size_t nEnd) {
    return FindEither(pText, c, c, nFrom, nEnd);
}

}  // namespace

// How a parse of the data part ended, and the rows it completed.
struct CCSVFile::ParsedRows {
    enum class EEnd {
        kAllRows,     // every data line parsed
        kNoDataRows,  // the data part is only white space (report 0xC0001107)
        kBadField,    // a line does not parse (report 0xC0001105)
    };
    EEnd eEnd;
    std::uint32_t nRows;  // rows completed before the end
    bool Ok() const { return eEnd == EEnd::kAllRows; }
};
// Rows parsed in one go (ParseRowRun).
struct CCSVFile::RowRun {
    std::size_t nNext;    // where the first row not taken starts
    std::uint32_t nRows;  // rows taken
    std::int64_t nError;  // 0, or the field error of the row at nNext, which does not parse
};

CCSVFile::CCSVFile() : CCSVFile(ReadOptions{}) {}

CCSVFile::CCSVFile(const ReadOptions& options)
    : m_options(options),
      m_strLineEnd("\r\n"),
      m_text(options.nPieceBytes, options.nThreads),
      m_nTextLength(0),
      m_nFileLength(0),
      m_nRows(0),
      m_nColumns(0),
      m_nGeneration(0) {
    m_options.nPieceBytes = std::max<std::size_t>(m_options.nPieceBytes, 1);
}

CCSVFile::~CCSVFile() = default;

void CCSVFile::Reset() {
    m_strLineEnd = "\r\n";
    m_text.Release();
    m_nTextLength = 0;
    std::string().swap(m_strHeader);
    m_rowParts.clear();
    m_rowPartFirst.clear();
    m_nFileLength = 0;
    m_nRows = 0;
    m_nColumns = 0;
    m_nGeneration = 0;
}

int CCSVFile::Load(const std::string& strFileName, const std::string& strFolder) {
    Reset();
    std::uint64_t nLength = 0;
    CSnapshotText::Scan scan;
    // The row table follows the text into the pages reading it chose.
    const CSnapshotText::EReadResult result =
        m_text.ReadFile(platform::posix::PathIn(strFolder, strFileName), &nLength, &scan);
    if (result == CSnapshotText::EReadResult::kCannotOpen) {
        LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_OPEN_FAILED, "%s",
                 strFileName.c_str());
        return 1;
    }
    if (result == CSnapshotText::EReadResult::kNotWhole) {
        LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_READ_SHORT, "%s",
                 strFileName.c_str());
        return 1;
    }
    m_nFileLength = static_cast<std::uint32_t>(nLength);
    if (scan.nNul != npos) {
        return RefuseNul(strFileName, scan.nNul);
    }
    return ParseOrRefuse(strFileName, nLength, scan.nCrLf, scan.pieces);
}

int CCSVFile::ParseOrRefuse(const std::string& strName, std::size_t nLength, std::size_t nCrLf,
                            const CSnapshotText::PieceCounts& pieces) {
    try {
        return Parse(strName, nLength, nCrLf, pieces);
    } catch (const std::bad_alloc&) {
        // No memory for the rows: the file cannot be taken in whole.
        Reset();
        LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_READ_SHORT, "%s",
                 strName.c_str());
        return 1;
    }
}

int CCSVFile::LoadText(const std::string& strText, const std::string& strName) {
    Reset();
    CSnapshotText::Scan scan;
    if (!m_text.CopyText(strText, &scan)) {
        LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_READ_SHORT, "%s",
                 strName.c_str());
        return 1;
    }
    m_nFileLength = static_cast<std::uint32_t>(strText.size());
    if (scan.nNul != npos) {
        return RefuseNul(strName, scan.nNul);
    }
    return ParseOrRefuse(strName, strText.size(), scan.nCrLf, scan.pieces);
}

int CCSVFile::RefuseNul(const std::string& strName, std::size_t nOffset) {
    // A text file holds no NUL: one means the file is damaged (zero-filled after a crash, cut
    // short by a full disk) and the rows after it would be lost without a word.
    m_text.ReleaseOnThisThread();
    m_nFileLength = 0;
    LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_NUL_BYTE, "%s%s", strName.c_str(),
             std::to_string(nOffset).c_str());
    return 1;
}

int CCSVFile::Parse(const std::string& strName, std::size_t nLength, std::size_t nCrLf,
                    const CSnapshotText::PieceCounts& pieces) {
    // The text holds no NUL byte.
    const char* pText = m_text.Data();
    std::size_t nHeaderEnd = nCrLf;
    if (nHeaderEnd == npos) {
        m_strLineEnd = "\n";
        nHeaderEnd = FindChar(pText, '\n', 0, nLength);
    }
    if (nHeaderEnd == npos) {
        m_text.ReleaseOnThisThread();
        LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_NO_LINE_END, "%s",
                 strName.c_str());
        return 1;
    }

    m_strHeader.assign(pText, nHeaderEnd);
    TrimInPlace(m_strHeader);
    if (m_strHeader.empty()) {
        m_text.ReleaseOnThisThread();
        LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_EMPTY_HEADER, "%s",
                 strName.c_str());
        return 1;
    }

    CountColumns();
    if (!ParseRows(strName, nHeaderEnd + m_strLineEnd.size(), nLength, pieces).Ok()) {
        return 1;
    }
    // Counts go out as decimal text: a row count above INT_MAX must not show as negative.
    LogEvent(EVENTLOG_INFORMATION_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_LOADED, "%s%s",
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

std::uint32_t CCSVFile::RowStart(std::uint32_t nRow) const {
    assert(nRow < m_nRows && m_rowPartFirst.size() == m_rowParts.size() + 1);
    // Rows are mostly read in order: the part of the last row this thread looked for (in
    // any reader) is tried first, then the last part whose first row is not after nRow.
    thread_local std::size_t tl_nPart = 0;
    std::size_t nPart = tl_nPart;
    if (nPart + 1 >= m_rowPartFirst.size() || nRow < m_rowPartFirst[nPart] ||
        nRow >= m_rowPartFirst[nPart + 1]) {
        const auto itAfter = std::upper_bound(m_rowPartFirst.begin(), m_rowPartFirst.end(), nRow);
        nPart = static_cast<std::size_t>(itAfter - m_rowPartFirst.begin()) - 1;
        tl_nPart = nPart;
    }
    assert(nPart < m_rowParts.size() && nRow >= m_rowPartFirst[nPart] &&
           nRow < m_rowPartFirst[nPart + 1]);
    return reinterpret_cast<const std::uint32_t*>(
        m_rowParts[nPart].Data())[nRow - m_rowPartFirst[nPart]];
}

CCSVFile::ParsedRows CCSVFile::ParseRows(const std::string& strName, std::size_t nDataBegin,
                                         std::size_t nLength,
                                         const CSnapshotText::PieceCounts& pieces) {
    // Trim the data part as a whole.
    char* pText = m_text.Data();
    std::size_t nEnd = nLength;
    std::size_t nPos = nDataBegin;
    while (nPos < nEnd && IsSpace(pText[nPos])) {
        ++nPos;
    }
    while (nEnd > nPos && IsSpace(pText[nEnd - 1])) {
        --nEnd;
    }
    if (nPos == nEnd) {
        m_text.ReleaseOnThisThread();
        LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_NO_DATA_ROWS, "%s",
                 strName.c_str());
        return {.eEnd = ParsedRows::EEnd::kNoDataRows, .nRows = 0};
    }
    // The buffer has room for the separator, a NUL and one block beyond the text; the spare
    // bytes are zeroed so that a block read there sees nothing of the old text.
    assert(nEnd + CSnapshotText::kSpare <= m_text.Capacity());
    std::memcpy(pText + nEnd, m_strLineEnd.data(), m_strLineEnd.size());
    m_nTextLength = nEnd + m_strLineEnd.size();
    std::memset(pText + m_nTextLength, 0, CSnapshotText::kSpare - m_strLineEnd.size());

    // The data part is parsed in parts that end at the piece borders inside it. Part k is
    // [borders[k], borders[k + 1]): the rows that start there. A border lies inside a quoted
    // field when the quotes of the data part before it are odd in number, as long as they all
    // pair up.
    const std::size_t nPieceBytes = m_options.nPieceBytes;
    std::vector<std::size_t> borders{nPos};
    std::vector<char> inside{0};
    const auto nHeaderQuotes = static_cast<std::uint32_t>(std::count(pText, pText + nPos, '"'));
    std::uint32_t nQuotesBefore = 0;
    for (std::size_t nPiece = 0; (nPiece + 1) * nPieceBytes < nEnd; ++nPiece) {
        nQuotesBefore += pieces.quotes[nPiece];
        const std::size_t nBorder = (nPiece + 1) * nPieceBytes;
        if (nBorder > nPos) {
            borders.push_back(nBorder);
            inside.push_back(static_cast<char>((nQuotesBefore - nHeaderQuotes) & 1));
        }
    }
    borders.push_back(m_nTextLength);
    const std::size_t nParts = borders.size() - 1;

    // Each part's row starts have a table of their own, which stays: the row table is the
    // parts' tables one after the other. A part holds at most one row per line feed in the
    // pieces it touches, and one more (the appended line separator), so its table is
    // reserved that large; what is reserved and not used is never touched.
    m_rowParts = std::vector<platform::CPageBuffer>(nParts);
    m_rowPartFirst.assign(nParts + 1, 0);
    std::vector<std::size_t> mostRows(nParts);
    for (std::size_t k = 0; k < nParts; ++k) {
        const std::size_t nFirstPiece = borders[k] / nPieceBytes;
        const std::size_t nEndPiece =
            std::min(pieces.lineFeeds.size(), (borders[k + 1] + nPieceBytes - 1) / nPieceBytes);
        std::size_t nMostRows = 2;
        for (std::size_t nPiece = nFirstPiece; nPiece < nEndPiece; ++nPiece) {
            nMostRows += pieces.lineFeeds[nPiece];
        }
        mostRows[k] = nMostRows;
        m_rowParts[k].UsePages(m_text.Pages());
        if (!m_rowParts[k].Reserve(nMostRows * sizeof(std::uint32_t))) {
            throw std::bad_alloc();
        }
    }

    // Every part but the first may be parsed by a helper, from where its first row would
    // start; this thread then takes the parts in order (see the header).
    struct HelpedPart {
        std::atomic<bool> bDone{false};
        bool bUsable = false;  // parsed to its end or to a row that does not parse
        std::size_t nStart = npos;
        RowRun run{};
    };
    const std::unique_ptr<HelpedPart[]> helped(new HelpedPart[nParts]);
    std::atomic<std::size_t> nNextPart{1};  // the first part nobody has taken
    std::atomic<bool> bStop{false};
    // Takes the next part nobody has taken and parses it from its guessed first row; false
    // when no part is left.
    const auto helpOnce = [&](std::vector<std::uint32_t>& scratch) {
        const std::size_t k = nNextPart.fetch_add(1);
        if (k >= nParts || bStop.load(std::memory_order_relaxed)) {
            return false;
        }
        HelpedPart& part = helped[k];
        try {
            part.nStart = GuessRowStart(borders[k], inside[k] != 0, borders[k + 1]);
            if (part.nStart != npos) {
                part.run =
                    ParseRowRun(part.nStart, borders[k + 1], m_rowParts[k], 0, scratch, nullptr, 0);
                part.bUsable = true;
            }
        } catch (const std::bad_alloc&) {
            part.bUsable = false;  // the loading thread parses the part itself
        }
        part.bDone.store(true, std::memory_order_release);
        part.bDone.notify_one();
        return true;
    };
    const auto helpParse = [&]() {
        std::vector<std::uint32_t> scratch;
        try {
            scratch.resize(kScratchEntries + CCSVBlockScan::kChunkEntries);
        } catch (const std::bad_alloc&) {
            return;  // the other threads do the work
        }
        while (helpOnce(scratch)) {
        }
    };
    platform::CHelperThreads helpers;
    helpers.Start(platform::CHelperThreads::ForParts(nParts, m_options.nThreads) - 1, helpParse,
                  [&]() { bStop.store(true); });

    std::vector<std::uint32_t> scratch(kScratchEntries + CCSVBlockScan::kChunkEntries);
    m_nRows = 0;
    CTerminalProgress progress("Rows parsed");
    CTerminalProgress* const pProgress = progress.Enabled() ? &progress : nullptr;
    std::size_t nRowAt = nPos;  // where the next row starts
    for (std::size_t k = 0; k < nParts; ++k) {
        const std::size_t nLimit = borders[k + 1];
        std::size_t nUntaken = k;
        const bool bHelped = k > 0 && !nNextPart.compare_exchange_strong(nUntaken, k + 1);
        HelpedPart& part = helped[k];
        // While a helper parses this part, this thread helps with a later one.
        while (bHelped && !part.bDone.load(std::memory_order_acquire)) {
            if (!helpOnce(scratch)) {
                part.bDone.wait(false, std::memory_order_acquire);
            }
        }
        m_rowPartFirst[k] = m_nRows;
        std::uint32_t nPartRows = 0;
        if (bHelped && part.bUsable && part.nStart == nRowAt && nRowAt < nLimit) {
            // The helper started where the rows before end: its rows are this text's.
            nPartRows = part.run.nRows;
            nRowAt = part.run.nNext;
        }
        if (nRowAt < nLimit) {
            // Not helped, helped from elsewhere, or stopped at a row that does not parse.
            const RowRun run = ParseRowRun(nRowAt, nLimit, m_rowParts[k], nPartRows, scratch,
                                           pProgress, m_nRows + nPartRows);
            nPartRows += run.nRows;
            nRowAt = run.nNext;
            if (run.nError != 0) {
                // The rows before the one that does not parse stay readable.
                m_nRows += nPartRows;
                std::fill(m_rowPartFirst.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                          m_rowPartFirst.end(), m_nRows);
                LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_BAD_FIELD, "%d%s",
                         static_cast<int>(run.nError), std::to_string(m_nRows).c_str());
                return {.eEnd = ParsedRows::EEnd::kBadField, .nRows = m_nRows};
            }
        }
        // The bound the part's table was reserved for.
        assert(nPartRows <= mostRows[k]);
        m_nRows += nPartRows;
        if (pProgress != nullptr) {
            pProgress->Update(m_nRows);
        }
    }
    m_rowPartFirst[nParts] = m_nRows;
    m_nGeneration = ++g_nGenerations;
    progress.Finish(m_nRows);
    // The rows' fields lie in the text, which stays as read.
    return {.eEnd = ParsedRows::EEnd::kAllRows, .nRows = m_nRows};
}

CCSVFile::RowRun CCSVFile::ParseRowRun(std::size_t nStart, std::size_t nLimit,
                                       platform::CPageBuffer& table, std::size_t nUsed,
                                       std::vector<std::uint32_t>& scratch,
                                       CTerminalProgress* pProgress,
                                       std::uint32_t nRowsBefore) const {
    // The block reading writes one entry per field into a scratch table that stays in the
    // cache; the rows it completes are taken from there as their start positions, and the
    // row being parsed moves to the table's front.
    const char* pText = m_text.Data();
    const std::size_t nTextLength = m_nTextLength;
    const bool bCrLf = m_strLineEnd.size() == 2;
    const auto nLineEnd = static_cast<std::uint32_t>(m_strLineEnd.size());
    CCSVBlockScan::Cursor c{.pText = pText,
                            .nLength = nTextLength,
                            .nBlockEnd = std::min(nLimit, nTextLength),
                            .nPos = nStart,
                            .nColumn = 0,
                            .nRows = 0,
                            .nRowStart = 0,
                            .pEntries = scratch.data(),
                            .nEntries = 0};
    // Start of the first row whose entries are still in the scratch table. Positions after a
    // delimiter are worked out in 64 bits: past the last line end of a text of 4 GiB less one
    // or two bytes (its appended separator included, 4 GiB) a 32-bit sum would wrap to 0. Every
    // row's own start lies before the end of the text, so it fits its 32-bit table entry.
    std::size_t nScratchRowStart = nStart;
    std::uint32_t nRowsTaken = 0;
    // Where the first completed row at or past nLimit starts, once one is found.
    std::size_t nPastLimit = npos;
    const auto currentRowStart = [&]() -> std::size_t {
        return c.nRowStart == 0 ? nScratchRowStart
                                : std::size_t{c.pEntries[c.nRowStart - 1]} + nLineEnd;
    };
    const auto takeRows = [&]() {
        // c.nRows - nRowsTaken complete rows are in the scratch table, c.nRowStart entries.
        const std::uint32_t nNew = c.nRows - nRowsTaken;
        if (nNew == 0) {
            return;
        }
        const std::size_t nNeeded = nUsed + nRowsTaken + std::size_t{nNew};
        if (nNeeded * sizeof(std::uint32_t) > table.Capacity() &&
            !table.Reserve(std::max(table.Capacity() * 2, nNeeded * sizeof(std::uint32_t)))) {
            throw std::bad_alloc();
        }
        assert(nNeeded * sizeof(std::uint32_t) <= table.Capacity());
        // Every row's own start lies before the end of the text.
        assert(nScratchRowStart < nTextLength);
        auto* pStarts = reinterpret_cast<std::uint32_t*>(table.Data()) + nUsed + nRowsTaken;
        const std::uint32_t* pEntries = c.pEntries;
        const std::uint32_t nColumns = m_nColumns;
        pStarts[0] = static_cast<std::uint32_t>(nScratchRowStart);
        for (std::uint32_t i = 1; i < nNew; ++i) {
            pStarts[i] = static_cast<std::uint32_t>(
                std::size_t{pEntries[std::size_t{i} * nColumns - 1]} + nLineEnd);
        }
        std::uint32_t nKept = nNew;
        if (pStarts[nNew - 1] >= nLimit) {
            // The reading ran past the limit: the rows from there on belong to the next run.
            nKept = static_cast<std::uint32_t>(std::lower_bound(pStarts, pStarts + nNew, nLimit) -
                                               pStarts);
            nPastLimit = pStarts[nKept];
        }
        nScratchRowStart = std::size_t{pEntries[c.nRowStart - 1]} + nLineEnd;
        std::copy(c.pEntries + c.nRowStart, c.pEntries + c.nEntries, c.pEntries);
        c.nEntries -= c.nRowStart;
        c.nRowStart = 0;
        nRowsTaken += nKept;
        c.nRows = nRowsTaken;
    };
    for (;;) {
        if (c.nPos >= nLimit) {
            // Past the limit, the row at hand is finished only when it started before it,
            // a chunk of blocks at a time.
            if (c.nColumn == 0 || currentRowStart() >= nLimit) {
                break;
            }
            c.nBlockEnd = std::min(c.nPos + 1, nTextLength);
        }
        if (c.nEntries + CCSVBlockScan::kChunkEntries > scratch.size()) {
            takeRows();
            if (nPastLimit != npos) {
                break;
            }
            if (c.nEntries + CCSVBlockScan::kChunkEntries > scratch.size()) {
                // A row wider than the table: it grows.
                scratch.resize(scratch.size() * 2);
            }
            c.pEntries = scratch.data();
        }
        const std::uint32_t nRowsAtCall = c.nRows;
        const bool bParsed =
            CCSVBlockScan::Parse(c, bCrLf, m_nColumns, scratch.size(), m_options.eBlockScan);
        if (pProgress != nullptr && c.nRows != nRowsAtCall) {
            pProgress->Update(std::uint64_t{nRowsBefore} + c.nRows);
        }
        if (bParsed) {
            continue;
        }
        const bool bLastColumn = c.nColumn + 1 == m_nColumns;
        const std::int64_t nUsedBytes = ParseField(c.nPos, bLastColumn);
        if (nUsedBytes < 0) {
            takeRows();
            return {.nNext = currentRowStart(), .nRows = nRowsTaken, .nError = nUsedBytes};
        }
        c.nPos += static_cast<std::size_t>(nUsedBytes);
        c.pEntries[c.nEntries++] =
            static_cast<std::uint32_t>(c.nPos - (bLastColumn ? nLineEnd : 1));
        if (++c.nColumn == m_nColumns) {
            c.nColumn = 0;
            ++c.nRows;
            c.nRowStart = c.nEntries;
            if (pProgress != nullptr) {
                pProgress->Update(std::uint64_t{nRowsBefore} + c.nRows);
            }
        }
    }
    if (nPastLimit == npos) {
        takeRows();
    }
    return {.nNext = nPastLimit != npos ? nPastLimit : currentRowStart(),
            .nRows = nRowsTaken,
            .nError = 0};
}

std::size_t CCSVFile::GuessRowStart(std::size_t nFrom, bool bInside, std::size_t nLimit) const {
    // Only a guess: the rows parsed from it are used only where it proves right.
    const char* pText = m_text.Data();
    const bool bCrLf = m_strLineEnd.size() == 2;
    const auto endsLine = [&](std::size_t nAt) {
        return pText[nAt] == '\n' && (!bCrLf || pText[nAt - 1] == '\r');
    };
    if (!bInside && nFrom >= 2 && endsLine(nFrom - 1)) {
        return nFrom;
    }
    for (std::size_t nAt = nFrom; nAt < nLimit; ++nAt) {
        if (pText[nAt] == '"') {
            bInside = !bInside;
        } else if (!bInside && endsLine(nAt)) {
            return nAt + 1;
        }
    }
    return npos;
}

std::int64_t CCSVFile::ParseField(std::size_t nStart, bool bLastColumn) const {
    // The text is only read: a value stays where it is, quotes and all (see ProblemReport).
    const char* pText = m_text.Data();
    const std::size_t nLength = m_nTextLength;
    const std::size_t nLineEndLength = m_strLineEnd.size();

    if (pText[nStart] == '"') {
        std::size_t nSegment = nStart;
        std::size_t nAfter = 0;
        for (;;) {
            const std::size_t nQuote = FindNearby(pText, '"', nSegment + 1, nLength);
            if (nQuote == npos) {
                return kFieldNoClosingQuote;
            }
            nAfter = nQuote + 1;
            if (nAfter > nLength - nLineEndLength) {
                return kFieldCutAfterQuote;
            }
            if (pText[nAfter] != '"') {
                break;
            }
            nSegment = nAfter;  // a doubled quote
        }
        if (bLastColumn) {
            if (pText[nAfter] != (nLineEndLength == 2 ? '\r' : '\n') ||
                (nLineEndLength == 2 && pText[nAfter + 1] != '\n')) {
                return kFieldQuoteNotAtLineEnd;
            }
            nAfter += nLineEndLength;
        } else {
            if (pText[nAfter] != ',') {
                return kFieldQuoteNotAtComma;
            }
            nAfter += 1;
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
        return kFieldNoLineEnd;
    }
    std::size_t nAfter = 0;
    if (pText[nStop] == ',') {
        if (bLastColumn) {
            return kFieldTooManyFields;
        }
        nAfter = nStop + 1;
    } else {
        if (!bLastColumn) {
            // A short line: only the last line has no comma anywhere after it. This search
            // ends the parse, so it is made at most once.
            return FindChar(pText, ',', nStop, nLength) == npos ? kFieldLastLineTooShort
                                                                : kFieldLineTooShort;
        }
        nAfter = nStop + nLineEndLength;
    }
    return static_cast<std::int64_t>(nAfter - nStart);
}

std::uint32_t CCSVFile::GetRowCount() const {
    return m_nRows;
}

void CCSVFile::FindRow(std::uint32_t nRow, ProblemReport& row) const {
    row.m_pText = m_text.Data();
    row.m_ends.clear();
    if (nRow >= m_nRows || m_nColumns == 0) {
        row.m_nBegin = 0;
        return;
    }
    // The row parsed when it was loaded, so each field ends where the dialect ends it
    // without a check: a quoted one at the quote that is not doubled, any other at the next
    // comma, the last one at the line separator. (ParseField reads it the same way.)
    const char* pText = m_text.Data();
    const std::size_t nLength = m_nTextLength;
    const bool bCrLf = m_strLineEnd.size() == 2;
    const std::uint32_t nBegin = RowStart(nRow);
    row.m_nBegin = nBegin;
    row.m_ends.resize(m_nColumns);
    std::uint32_t* pEnds = row.m_ends.data();
    std::size_t nPos = nBegin;
    const std::uint32_t nLast = m_nColumns - 1;
    for (std::uint32_t nColumn = 0; nColumn <= nLast; ++nColumn) {
        std::size_t nEnd = 0;
        if (pText[nPos] == '"') {
            std::size_t nQuote = FindNearby(pText, '"', nPos + 1, nLength);
            while (pText[nQuote + 1] == '"') {
                nQuote = FindNearby(pText, '"', nQuote + 2, nLength);
            }
            nEnd = nQuote + 1;
        } else if (nColumn < nLast) {
            nEnd = FindNearby(pText, ',', nPos, nLength);
        } else {
            nEnd = FindNearby(pText, '\n', nPos, nLength);
            // Under "\r\n" a lone LF is data.
            while (bCrLf && (nEnd == nPos || pText[nEnd - 1] != '\r')) {
                nEnd = FindNearby(pText, '\n', nEnd + 1, nLength);
            }
            nEnd -= bCrLf ? 1 : 0;
        }
        pEnds[nColumn] = static_cast<std::uint32_t>(nEnd);
        nPos = nEnd + (nColumn < nLast ? 1 : m_strLineEnd.size());
    }
}

ProblemReport CCSVFile::GetRow(std::uint32_t nRow) const {
    ProblemReport row;
    FindRow(nRow, row);
    return row;
}

const ProblemReport& CCSVFile::CachedRow(std::uint32_t nRow) const {
    // The fields of a row are usually asked for one after the other: the row is found once.
    // One row per thread, so that readers on several threads do not disturb each other; a
    // generation is never reused, so a row of an earlier load is never taken for one of
    // this.
    struct RowCache {
        std::uint64_t nGeneration = 0;
        std::uint32_t nRow = 0;
        ProblemReport row;
    };
    thread_local RowCache cache;
    if (cache.nGeneration != m_nGeneration || cache.nRow != nRow || m_nGeneration == 0) {
        FindRow(nRow, cache.row);
        cache.nGeneration = m_nGeneration;
        cache.nRow = nRow;
    }
    return cache.row;
}

std::string CCSVFile::GetField(std::uint32_t nRow, std::uint32_t nColumn) const {
    if (nRow >= m_nRows || nColumn >= m_nColumns) {
        return {};
    }
    return CachedRow(nRow).GetField(nColumn);
}

std::string CCSVFile::GetEscapedField(std::uint32_t nRow, std::uint32_t nColumn, char cEscape,
                                      const std::string& strToEscape) const {
    std::string strValue = GetField(nRow, nColumn);
    if (strToEscape.size() == 1) {
        // The usual case: most values hold no such character and are returned as they are;
        // otherwise the size is known after one count, so the result is allocated once and
        // copied in stretches between the hits.
        const char cTarget = strToEscape[0];
        const std::size_t nFirst = strValue.find(cTarget);
        if (nFirst == npos) {
            return strValue;
        }
        const auto nHits = static_cast<std::size_t>(std::count(
            strValue.begin() + static_cast<std::ptrdiff_t>(nFirst), strValue.end(), cTarget));
        std::string strOut;
        strOut.reserve(strValue.size() + nHits);
        std::size_t nFrom = 0;
        for (std::size_t nHit = nFirst; nHit != npos; nHit = strValue.find(cTarget, nHit + 1)) {
            strOut.append(strValue, nFrom, nHit - nFrom);
            strOut += cEscape;
            nFrom = nHit;
        }
        strOut.append(strValue, nFrom);
        return strOut;
    }
    std::string strField = std::move(strValue);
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

std::vector<std::string> CCSVFile::GetHeaderFields() const {
    std::vector<std::string> fields;
    const std::string& strHeader = m_strHeader;
    std::size_t nPos = 0;
    for (;;) {
        std::size_t nComma = strHeader.find(',', nPos);
        std::string strField;
        bool bQuoted = false;
        if (nPos < strHeader.size() && strHeader[nPos] == '"') {
            // Quoted: up to the closing quote, "" standing for one quote.
            std::size_t nAt = nPos + 1;
            for (;;) {
                const std::size_t nQuote = strHeader.find('"', nAt);
                if (nQuote == npos) {
                    break;
                }
                strField.append(strHeader, nAt, nQuote - nAt);
                if (nQuote + 1 < strHeader.size() && strHeader[nQuote + 1] == '"') {
                    strField += '"';
                    nAt = nQuote + 2;
                    continue;
                }
                if (nQuote + 1 == strHeader.size() || strHeader[nQuote + 1] == ',') {
                    bQuoted = true;
                    nComma = nQuote + 1 == strHeader.size() ? npos : nQuote + 1;
                }
                break;
            }
        }
        if (!bQuoted) {
            strField = strHeader.substr(nPos, nComma == npos ? npos : nComma - nPos);
        }
        fields.push_back(std::move(strField));
        if (nComma == npos) {
            break;
        }
        nPos = nComma + 1;
    }
    return fields;
}
