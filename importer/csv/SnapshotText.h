// The text of a snapshot in memory, for the snapshot reader (CCSVFile): read whole from its
// file on several threads, or copied from a string, and scanned piece by piece while each
// piece is still in the cache (its first NUL byte, its first "\r\n", and the double quotes and
// line feeds of every piece); given back on as many threads when it is freed.
//
// The text is followed by kSpare bytes of room (for the reader's appended line separator and
// the NUL bytes its block reading may look at). A read or copy replaces what was held; on
// failure nothing is held. Not thread-safe; the reader loads it from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/PageBuffer.h"

class CSnapshotText {
public:
    // What reading a text found in each of its pieces (nPieceBytes each, the last one
    // shorter), up to the first NUL: its double quotes and its line feeds.
    struct PieceCounts {
        std::vector<std::uint32_t> quotes;
        std::vector<std::uint32_t> lineFeeds;
    };
    // What a scan of a whole text found: its first NUL (npos when none), its first "\r\n"
    // before that (npos when none), and what each piece up to the one with the NUL holds.
    struct Scan {
        std::size_t nNul = std::string::npos;
        std::size_t nCrLf = std::string::npos;
        PieceCounts pieces;
    };
    enum class EReadResult {
        kOk,
        kCannotOpen,  // missing, not a regular file, a symbolic link, or locked by another opener
        kNotWhole,    // a read error, its size changed meanwhile, too large, or no memory
    };

    // Room after the text: the appended line separator, then NUL bytes for the block reading
    // to look at (a block and a byte from the text's last byte on; see CCSVBlockScan::Parse),
    // with some to spare.
    static constexpr std::size_t kSpare = 2 + 1 + 64 + 64 + 64;
    // The longest text taken, in bytes.
    static constexpr std::uint64_t kMaxLength = 4294967295;

    // Pieces of nPieceBytes (at least 1), on up to nThreads threads (0: one per processor this
    // process may run on, up to eight; see platform::CHelperThreads::ForParts).
    CSnapshotText(std::size_t nPieceBytes, unsigned nThreads);
    CSnapshotText(const CSnapshotText&) = delete;
    CSnapshotText& operator=(const CSnapshotText&) = delete;
    ~CSnapshotText();

    // Reads the whole regular file strName and scans it; *pnLength gets its length once it is
    // opened. Huge pages are tried afresh for every file (reading it decides, see the .cpp).
    EReadResult ReadFile(const std::string& strName, std::uint64_t* pnLength, Scan* pScan);
    // Copies strText and scans it as a file is scanned; false when it is longer than
    // kMaxLength or there is no memory for it.
    bool CopyText(const std::string& strText, Scan* pScan);

    // Frees the text, on several threads when it is large.
    void Release();
    // Frees the text on this thread alone.
    void ReleaseOnThisThread() { m_pages.Release(); }

    char* Data() const { return m_pages.Data(); }
    // The bytes held: the text and at least kSpare after it.
    std::size_t Capacity() const { return m_pages.Capacity(); }
    // The kind of pages the text ended up in (tables that follow the text use the same).
    platform::CPageBuffer::EPages Pages() const { return m_pages.Pages(); }

private:
    std::size_t m_nPieceBytes;
    unsigned m_nThreads;
    platform::CPageBuffer m_pages;
};

// The first cWhat in [nFrom, nEnd) of pText, or std::string::npos (memchr: for long stretches).
std::size_t FindChar(const char* pText, char cWhat, std::size_t nFrom, std::size_t nEnd);
