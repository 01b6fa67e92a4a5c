// Snapshots at the size bound, loaded on several threads: 4 GiB less one byte (line feeds)
// and less two (CR LF), each without a final line end, so that the separator appended to the
// data part ends exactly at 4 GiB, and 4 GiB itself, which is refused. Every row is taken
// once. The texts are written to a file by the test, row by row; loading one needs about
// 4.1 GiB of memory, so the test is skipped (saying so) on a machine without that much.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "importer/csv/CSVFile.h"
#include "importer/reports/LogEvent.h"
#include "tests/support/RecordingEventReporter.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::CRecordingEventReporter;
using testsupport::CTempDir;

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
constexpr std::size_t kRowBytes = 1024;  // line end included

// MemAvailable of /proc/meminfo in bytes (0 when unknown).
std::uint64_t AvailableMemory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string strKey;
    std::uint64_t nValue = 0;
    std::string strUnit;
    while (meminfo >> strKey >> nValue >> strUnit) {
        if (strKey == "MemAvailable:") {
            return nValue * 1024;
        }
    }
    return 0;
}

std::uint64_t FreeDisk(const std::string& strPath) {
    struct statvfs info {};
    return ::statvfs(strPath.c_str(), &info) == 0
               ? std::uint64_t{info.f_bavail} * std::uint64_t{info.f_frsize}
               : 0;
}

// Writes a snapshot of exactly nBytes: the header "id,text", then rows "NNNNNNNN,xxx..." of
// kRowBytes each with strLineEnd, the last one shorter and without a line end. Returns the
// number of data rows, 0 when the file cannot be written.
std::uint32_t WriteSnapshot(const std::string& strPath, std::uint64_t nBytes,
                            const std::string& strLineEnd) {
    std::FILE* pFile = std::fopen(strPath.c_str(), "wb");
    if (pFile == nullptr) {
        return 0;
    }
    const std::string strHeader = "id,text" + strLineEnd;
    bool bOk = std::fwrite(strHeader.data(), 1, strHeader.size(), pFile) == strHeader.size();
    std::uint64_t nLeft = nBytes - strHeader.size();
    std::uint32_t nRows = 0;
    std::string strRow(kRowBytes, 'x');
    strRow.replace(kRowBytes - strLineEnd.size(), strLineEnd.size(), strLineEnd);
    std::string strChunk;
    while (bOk && nLeft > 0) {
        char szId[16];
        std::snprintf(szId, sizeof(szId), "%08u,", static_cast<unsigned>(nRows));
        if (nLeft > kRowBytes + 16) {
            strRow.replace(0, 9, szId);
            strChunk += strRow;
            nLeft -= kRowBytes;
        } else {
            strChunk += szId;  // the last row, without a line end
            strChunk.append(static_cast<std::size_t>(nLeft) - 9, 'y');
            nLeft = 0;
        }
        ++nRows;
        if (strChunk.size() >= (std::size_t{1} << 20) || nLeft == 0) {
            bOk = std::fwrite(strChunk.data(), 1, strChunk.size(), pFile) == strChunk.size();
            strChunk.clear();
        }
    }
    bOk = std::fclose(pFile) == 0 && bOk;
    return bOk ? nRows : 0;
}

TEST(CsvBoundTest, TextsJustBelow4GiBAreReadOnceOnEveryThreadAnd4GiBIsRefused) {
    CTempDir dir;
    if (AvailableMemory() < (std::uint64_t{6} << 30) || FreeDisk(dir.Path()) < k4GiB + (1U << 30)) {
        GTEST_SKIP() << "needs 6 GiB of available memory and 5 GiB of free disk below "
                     << dir.Path();
    }
    const std::string strPath = dir.File("kestrindata.csv");
    const struct {
        const char* pszName;
        std::uint64_t nBytes;
        std::string strLineEnd;
    } cases[] = {
        {"line feeds, 4 GiB - 1", k4GiB - 1, "\n"},
        {"CR LF, 4 GiB - 2", k4GiB - 2, "\r\n"},
        {"CR LF, 4 GiB - 1", k4GiB - 1, "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::uint32_t nRows = WriteSnapshot(strPath, c.nBytes, c.strLineEnd);
        ASSERT_GT(nRows, 0U);
        CRecordingEventReporter reporter;
        CCSVFile csv(CCSVFile::ReadOptions{.nThreads = 4});
        ASSERT_EQ(csv.Load(strPath), 0);
        ASSERT_EQ(reporter.Events().size(), 1U);
        EXPECT_EQ(reporter.Events()[0].dwEventId, 0x00001106U);
        EXPECT_EQ(reporter.Events()[0].strings[0], std::to_string(nRows));
        ASSERT_EQ(csv.GetRowCount(), nRows);
        EXPECT_EQ(csv.GetFileLength(), c.nBytes);
        char szLast[16];
        std::snprintf(szLast, sizeof(szLast), "%08u", static_cast<unsigned>(nRows - 1));
        EXPECT_EQ(csv.GetField(0, 0), "00000000");
        EXPECT_EQ(csv.GetField(nRows / 2, 0).size(), 8U);
        EXPECT_EQ(csv.GetField(nRows - 1, 0), szLast);
        EXPECT_EQ(csv.GetField(nRows - 2, 1).size(), kRowBytes - 9 - c.strLineEnd.size());
    }

    // One byte more is 4 GiB: refused before anything is read.
    ASSERT_EQ(::truncate(strPath.c_str(), static_cast<off_t>(k4GiB)), 0);
    CRecordingEventReporter reporter;
    CCSVFile csv(CCSVFile::ReadOptions{.nThreads = 4});
    EXPECT_EQ(csv.Load(strPath), 1);
    ASSERT_EQ(reporter.Events().size(), 1U);
    EXPECT_EQ(reporter.Events()[0].dwEventId, 0xC0001101U);
    EXPECT_EQ(csv.GetRowCount(), 0U);
}

}  // namespace
