#include "importer/CSVFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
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

// Reads the whole regular file strName into strText; nLength gets its length when opened.
// The file is opened read-only, never through a symbolic link, never blocking (a FIFO is
// refused before anything waits on it), and under an exclusive advisory lock, so that no
// cooperating opener reads or writes it meanwhile. A file that grows, shrinks or fails to
// read is not taken in part.
ReadResult ReadWholeFile(const std::string& strName, std::string& strText, std::uint64_t& nLength) {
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
    if (nLength > kMaxLength) {
        return ReadResult::kNotWhole;
    }
    // Room for the line separator that parsing appends, so the buffer is never copied.
    strText.reserve(nLength + 2);
    strText.resize(nLength);
    std::size_t nGot = 0;
    while (nGot < nLength) {
        const ssize_t nRead = ::read(file.nFd, strText.data() + nGot, nLength - nGot);
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead <= 0) {
            return ReadResult::kNotWhole;
        }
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

}  // namespace

CCSVFile::CCSVFile()
    : m_strLineEnd("\r\n"), m_nFileLength(0), m_nRows(0), m_nColumns(0), m_nWrite(0) {}

CCSVFile::~CCSVFile() = default;

void CCSVFile::Reset() {
    m_strLineEnd = "\r\n";
    std::string().swap(m_strText);
    std::string().swap(m_strHeader);
    std::string().swap(m_strFields);
    std::vector<std::uint32_t>().swap(m_rows);
    m_nFileLength = 0;
    m_nRows = 0;
    m_nColumns = 0;
    m_nWrite = 0;
}

int CCSVFile::Load(const std::string& strFileName) {
    Reset();
    std::uint64_t nLength = 0;
    const ReadResult result = ReadWholeFile(strFileName, m_strText, nLength);
    if (result == ReadResult::kCannotOpen) {
        std::string().swap(m_strText);
        LogEvent(EVENTLOG_ERROR_TYPE, kCategory, 0xC0001100, "%s", strFileName.c_str());
        return 1;
    }
    if (result == ReadResult::kNotWhole) {
        std::string().swap(m_strText);
        LogEvent(EVENTLOG_ERROR_TYPE, kCategory, 0xC0001101, "%s", strFileName.c_str());
        return 1;
    }
    m_nFileLength = static_cast<std::uint32_t>(nLength);
    return Parse(strFileName);
}

int CCSVFile::LoadText(std::string strText, const std::string& strName) {
    Reset();
    if (strText.size() > kMaxLength) {
        LogEvent(EVENTLOG_ERROR_TYPE, kCategory, 0xC0001101, "%s", strName.c_str());
        return 1;
    }
    m_nFileLength = static_cast<std::uint32_t>(strText.size());
    m_strText = std::move(strText);
    return Parse(strName);
}

int CCSVFile::Parse(const std::string& strName) {
    // The text ends at its first NUL byte.
    const std::size_t nNul = FindChar(m_strText.data(), '\0', 0, m_strText.size());
    if (nNul != npos) {
        m_strText.resize(nNul);
    }

    std::size_t nHeaderEnd = FindCrLf(m_strText.data(), 0, m_strText.size());
    if (nHeaderEnd == npos) {
        m_strLineEnd = "\n";
        nHeaderEnd = FindChar(m_strText.data(), '\n', 0, m_strText.size());
    }
    if (nHeaderEnd == npos) {
        std::string().swap(m_strText);
        LogEvent(EVENTLOG_ERROR_TYPE, kCategory, 0xC0001102, "%s", strName.c_str());
        return 1;
    }

    m_strHeader.assign(m_strText, 0, nHeaderEnd);
    TrimInPlace(m_strHeader);
    if (m_strHeader.empty()) {
        std::string().swap(m_strText);
        LogEvent(EVENTLOG_ERROR_TYPE, kCategory, 0xC0001103, "%s", strName.c_str());
        return 1;
    }

    CountColumns();
    if (ParseRows(nHeaderEnd + m_strLineEnd.size()) < 0) {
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

std::size_t CCSVFile::AddRow() const {
    return m_rows.size();
}

std::int64_t CCSVFile::ParseRows(std::size_t nDataBegin) {
    // Trim the data part as a whole. The header bytes before it are simply left behind: the
    // arena is written from the start of the buffer over them.
    std::size_t nEnd = m_strText.size();
    std::size_t nPos = nDataBegin;
    while (nPos < nEnd && IsSpace(m_strText[nPos])) {
        ++nPos;
    }
    while (nEnd > nPos && IsSpace(m_strText[nEnd - 1])) {
        --nEnd;
    }
    if (nPos == nEnd) {
        std::string().swap(m_strText);
        return -1;
    }
    m_strText.resize(nEnd);
    m_strText += m_strLineEnd;

    m_rows.clear();
    // Room for one field in eight bytes of text: no regrowth for ordinary snapshots, and
    // what is not used is never touched.
    m_rows.reserve(nEnd / 8 + 16);
    m_nRows = 0;
    m_nWrite = 0;
    CTerminalProgress progress("Rows parsed");
    const std::size_t nLength = m_strText.size();
    std::int64_t nResult = 0;
    while (nPos < nLength) {
        const std::size_t nRowStart = AddRow();
        for (std::uint32_t nColumn = 0; nColumn < m_nColumns; ++nColumn) {
            const std::int64_t nUsed = ParseField(nPos, nColumn + 1 == m_nColumns);
            if (nUsed < 0) {
                m_rows.resize(nRowStart);
                LogEvent(EVENTLOG_ERROR_TYPE, kCategory, 0xC0001105, "%d%s",
                         static_cast<int>(nUsed), std::to_string(m_nRows).c_str());
                nResult = -static_cast<std::int64_t>(m_nRows) - 1;
                break;
            }
            m_rows.push_back(static_cast<std::uint32_t>(m_nWrite));
            nPos += static_cast<std::size_t>(nUsed);
        }
        if (nResult < 0) {
            break;
        }
        ++m_nRows;
        progress.Update(m_nRows);
    }
    if (nResult == 0) {
        nResult = m_nRows;
        progress.Finish(m_nRows);
    }
    // The buffer now holds the field values from its start: it becomes the arena.
    m_strFields = std::move(m_strText);
    std::string().swap(m_strText);
    return nResult;
}

std::int64_t CCSVFile::ParseField(std::size_t nStart, bool bLastColumn) {
    // Values are written at m_nWrite, which never passes the read position: a value is
    // never longer than the text it was read from. (Members are copied to locals: stores
    // through a char pointer would otherwise force them to be reloaded after every byte.)
    char* pText = m_strText.data();
    std::size_t nWrite = m_nWrite;
    const std::size_t nLength = m_strText.size();
    const std::size_t nLineEndLength = m_strLineEnd.size();

    if (pText[nStart] == '"') {
        std::size_t nSegment = nStart;
        std::size_t nAfter = 0;
        for (;;) {
            const std::size_t nQuote = FindEither(pText, '"', '"', nSegment + 1, nLength);
            if (nQuote == npos) {
                return -1;
            }
            const std::size_t nPart = nQuote - nSegment - 1;
            MoveDown(pText + nWrite, pText + nSegment + 1, nPart);
            nWrite += nPart;
            nAfter = nQuote + 1;
            if (nAfter > nLength - nLineEndLength) {
                return -2;
            }
            if (pText[nAfter] != '"') {
                break;
            }
            pText[nWrite++] = '"';  // a doubled quote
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
        m_nWrite = nWrite;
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
    const std::size_t nValueLength = nStop - nStart;
    MoveDown(pText + nWrite, pText + nStart, nValueLength);
    m_nWrite = nWrite + nValueLength;
    return static_cast<std::int64_t>(nAfter - nStart);
}

std::uint32_t CCSVFile::GetRowCount() const {
    return m_nRows;
}

ProblemReport CCSVFile::GetRow(std::uint32_t nRow) const {
    if (nRow >= m_nRows || m_nColumns == 0) {
        return {};
    }
    const std::size_t nFirst = static_cast<std::size_t>(nRow) * m_nColumns;
    const std::uint32_t nBegin = nFirst == 0 ? 0 : m_rows[nFirst - 1];
    return {m_strFields.data(), m_rows.data() + nFirst, nBegin, m_nColumns};
}

std::string CCSVFile::GetField(std::uint32_t nRow, std::uint32_t nColumn) const {
    return std::string(GetRow(nRow).GetField(nColumn));
}

std::string CCSVFile::GetEscapedField(std::uint32_t nRow, std::uint32_t nColumn, char cEscape,
                                      const std::string& strToEscape) const {
    std::string strField = GetField(nRow, nColumn);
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
