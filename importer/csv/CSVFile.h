// The snapshot reader: loads "kestrindata.csv" whole and parses it into rows.
//
// Dialect (see docs/snapshot-format.md): the line separator is "\r\n" when that pair occurs
// anywhere in the text, otherwise "\n"; the first line is the header and gives the column
// count (one more than its commas); every later line holds exactly one field per column,
// unquoted (verbatim up to the next comma or the line end) or quoted ("..." with "" for one
// quote, commas and line breaks allowed inside). White space around the data part as a whole
// is dropped. The text is bytes in the system's code page and is never converted.
//
// Life of a reader:
//
//   Empty --Load()/LoadText() == 0--> Loaded     (rows readable until the next load)
//   Empty --Load()/LoadText() == 1--> Failed     (contents not to be used)
//   Loaded/Failed --Load()/LoadText()--> starts again from Empty
//
// A large text is read and parsed by several threads (see ReadOptions); the outcome, reports
// included, is the same as with one thread. Load and LoadText return when their threads have
// ended.
//
// Not thread-safe; one thread loads, then any number may read a Loaded reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "importer/csv/CSVBlockScan.h"
#include "importer/csv/ProblemReport.h"
#include "importer/csv/SnapshotText.h"
#include "platform/PageBuffer.h"

class CTerminalProgress;

class CCSVFile {
public:
    // How a load shares its work among threads.
    struct ReadOptions {
        // Threads that read and parse, the loading one included: 0 for one per processor
        // this process may run on, up to eight. A text smaller than four pieces is always
        // loaded by the loading thread alone.
        unsigned nThreads = 0;
        // The size of a piece, in bytes (at least 1).
        std::size_t nPieceBytes = std::size_t{2} << 20;
        // The build of the block reading (CCSVBlockScan): the widest this processor runs
        // unless a test or a benchmark asks for the portable one.
        CCSVBlockScan::Kind eBlockScan = CCSVBlockScan::Kind::kWidest;
    };

    CCSVFile();
    explicit CCSVFile(const ReadOptions& options);
    CCSVFile(const CCSVFile&) = delete;
    CCSVFile& operator=(const CCSVFile&) = delete;
    virtual ~CCSVFile();

    // Reads the whole file strFileName and parses it. Returns 0 when the file was read and
    // every data line parsed (report 0x00001106), 1 otherwise: 0xC0001100 when it cannot be
    // opened (missing, not a regular file, a symbolic link, or locked by another opener),
    // 0xC0001101 when it cannot be read whole (read error, its size changed while it was
    // read, it is 4 GiB or larger, or there is no memory for it), 0xC0001104 when it holds a
    // NUL byte anywhere (a damaged file: nothing of it is used), 0xC0001102 / 0xC0001103 /
    // 0xC0001105 for a text that does not parse, and 0xC0001107 when only white space follows
    // the header. Reports name the file as strFileName; a relative strFileName is found in
    // strFolder (the current folder when it is empty). Holds an exclusive advisory lock
    // (flock) while reading.
    int Load(const std::string& strFileName, const std::string& strFolder = std::string());
    // The same parse for a copy of a text already in memory, reported under the name
    // strName. A text of 4 GiB or more gives 0xC0001101.
    int LoadText(const std::string& strText, const std::string& strName);

    // Why a field does not parse: the error code of report 0xC0001105.
    static constexpr int kFieldNoClosingQuote = -1;     // quoted: no closing quote in the text
    static constexpr int kFieldCutAfterQuote = -2;      // quoted: the text ends just after it
    static constexpr int kFieldQuoteNotAtLineEnd = -3;  // quoted, last column: no line end next
    static constexpr int kFieldQuoteNotAtComma = -4;    // quoted, other column: no comma next
    static constexpr int kFieldNoLineEnd = -5;          // unquoted: no line end after it
    static constexpr int kFieldTooManyFields = -6;      // last column: a comma before the line end
    static constexpr int kFieldLastLineTooShort = -7;   // no comma anywhere after it
    static constexpr int kFieldLineTooShort = -8;       // the line ends before the next comma

    std::uint32_t GetRowCount() const;
    std::uint32_t GetColumnCount() const { return m_nColumns; }
    // The largest file (or text) the reader takes, in bytes.
    static constexpr std::uint64_t kMaxFileBytes = 4294967295;
    // The header's fields, each read as a data field is: a quoted one without its quotes and
    // with each doubled quote as one (a quoted field not closed right before a comma or the
    // end is taken verbatim up to the next comma). Valid after a load that found a header.
    std::vector<std::string> GetHeaderFields() const;
    // The header line, trimmed; the line separator in use ("\r\n" or "\n").
    const std::string& GetHeader() const { return m_strHeader; }
    const std::string& GetLineEnd() const { return m_strLineEnd; }
    // Length of the file (or text) last loaded, in bytes.
    std::uint32_t GetFileLength() const { return m_nFileLength; }

    // A copy of the field, or "" when nRow is not below GetRowCount() or nColumn not below
    // GetColumnCount().
    std::string GetField(std::uint32_t nRow, std::uint32_t nColumn) const;
    // GetField with cEscape put in front of every occurrence of each character of
    // strToEscape, one character of the set after the other (so an escape inserted for an
    // earlier character is itself escaped by a later one equal to it).
    std::string GetEscapedField(std::uint32_t nRow, std::uint32_t nColumn, char cEscape,
                                const std::string& strToEscape) const;
    // A view of row nRow (an empty row when out of range); valid until the next load or
    // destruction.
    ProblemReport GetRow(std::uint32_t nRow) const;

private:
    // How a parse of the data part ended, and the rows it completed.
    struct ParsedRows;
    // Rows parsed in one go (ParseRowRun).
    struct RowRun;

    void Reset();
    // Report 0xC0001104 for the NUL byte at nOffset of the text strName; returns 1.
    int RefuseNul(const std::string& strName, std::size_t nOffset);
    // Parses m_text, whose first nLength bytes are the text (no NUL among them); nCrLf is
    // the position of its first "\r\n", or npos.
    int Parse(const std::string& strName, std::size_t nLength, std::size_t nCrLf,
              const CSnapshotText::PieceCounts& pieces);
    // Parse(), with no memory for the rows reported as 0xC0001101 (nothing kept).
    int ParseOrRefuse(const std::string& strName, std::size_t nLength, std::size_t nCrLf,
                      const CSnapshotText::PieceCounts& pieces);
    void CountColumns();
    // Parses the data part, [nDataBegin, nLength) of m_text, of the snapshot strName,
    // making the report of a failure.
    ParsedRows ParseRows(const std::string& strName, std::size_t nDataBegin, std::size_t nLength,
                         const CSnapshotText::PieceCounts& pieces);
    // Parses the rows of the text that start in [nStart, nLimit), nStart being where a row
    // starts, up to the first that does not parse, and appends their start positions to
    // table, whose first nUsed entries are kept (it grows as needed; std::bad_alloc when it
    // cannot). scratch is the field table the parse works in; pProgress, when given, shows
    // nRowsBefore plus the rows parsed so far. Only reads the reader: threads may run it at
    // once with tables and scratch tables of their own.
    RowRun ParseRowRun(std::size_t nStart, std::size_t nLimit, platform::CPageBuffer& table,
                       std::size_t nUsed, std::vector<std::uint32_t>& scratch,
                       CTerminalProgress* pProgress, std::uint32_t nRowsBefore) const;
    // Where a row would start first at or after nFrom, if the text at nFrom lies inside a
    // quoted field exactly when bInside, or npos when none starts before nLimit.
    std::size_t GuessRowStart(std::size_t nFrom, bool bInside, std::size_t nLimit) const;
    // Parses the field starting at nStart and returns the characters consumed (field and
    // delimiter), or one of the field errors below.
    std::int64_t ParseField(std::size_t nStart, bool bLastColumn) const;
    // Where row nRow (below m_nRows) starts.
    std::uint32_t RowStart(std::uint32_t nRow) const;
    // Fills row with the fields of row nRow (none when out of range).
    void FindRow(std::uint32_t nRow, ProblemReport& row) const;
    // Row nRow as this thread found it last, or found now.
    const ProblemReport& CachedRow(std::uint32_t nRow) const;

    ReadOptions m_options;
    std::string m_strLineEnd;
    // The text, m_nTextLength bytes (the line separator appended to the trimmed data part
    // included) followed by NUL bytes that block reads may look at. The rows' fields lie in
    // it.
    CSnapshotText m_text;
    std::size_t m_nTextLength;
    std::string m_strHeader;
    std::uint32_t m_nFileLength;
    std::uint32_t m_nRows;
    std::uint32_t m_nColumns;
    // The rows: for each row, the position in the text where it starts (a 32-bit entry),
    // in one table per part of the text; the rows of part k are m_rowPartFirst[k] on (and
    // m_rowPartFirst holds m_nRows last).
    std::vector<platform::CPageBuffer> m_rowParts;
    std::vector<std::uint32_t> m_rowPartFirst;
    // Tells this load's rows from those of any other load of any reader (0: nothing
    // loaded).
    std::uint64_t m_nGeneration;
};
