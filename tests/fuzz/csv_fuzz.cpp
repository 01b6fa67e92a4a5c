// Feeds arbitrary bytes to the snapshot parser. Besides the sanitizers' checks it asserts
// that the parser agrees with the plain reference reader (result, report and rows), that a
// text that loads can be written back in the dialect and loads again to the same rows, and
// that escaping only ever adds the escape character, and that both builds of the block
// reading, and a load shared among threads in small parts, give the same. Nothing is written
// to disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "importer/csv/CSVBlockScan.h"
#include "importer/csv/CSVFile.h"
#include "importer/reports/EventReporter.h"
#include "tests/support/ReferenceCsv.h"

namespace {

// Keeps the last report.
class CLastReporter : public CEventReporter {
public:
    void ReportEvent(std::uint16_t, std::uint16_t, std::uint32_t dwEventId,
                     const std::vector<std::string>& strings) override {
        ++m_nReports;
        m_dwEvent = dwEventId;
        m_strings = strings;
    }
    void Clear() {
        m_nReports = 0;
        m_dwEvent = 0;
        m_strings.clear();
    }

    int m_nReports = 0;
    std::uint32_t m_dwEvent = 0;
    std::vector<std::string> m_strings;
};

CLastReporter* g_pReporter = nullptr;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Every field quoted, so any value survives; an empty file of one column needs nothing more.
std::string WriteBack(const CCSVFile& csv) {
    std::string strText = "h";
    for (std::uint32_t i = 1; i < csv.GetColumnCount(); ++i) {
        strText += ",h";
    }
    strText += "\r\n";
    for (std::uint32_t nRow = 0; nRow < csv.GetRowCount(); ++nRow) {
        for (std::uint32_t i = 0; i < csv.GetColumnCount(); ++i) {
            strText += i == 0 ? "" : ",";
            strText += CReferenceCsv::Quoted(csv.GetRow(nRow).GetField(i));
        }
        strText += "\r\n";
    }
    return strText;
}

void Check(bool bCondition) {
    if (!bCondition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static CLastReporter s_reporter;
    g_pReporter = &s_reporter;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    const CReportRoute route(*g_pReporter);
    CCSVFile csv;
    const std::string strText(reinterpret_cast<const char*>(pData), nSize);
    g_pReporter->Clear();
    const int nResult = csv.LoadText(strText, "fuzz.csv");
    const CReferenceCsv::Outcome expected = CReferenceCsv::Read(strText, "fuzz.csv");
    Check(nResult == expected.nResult);
    Check(g_pReporter->m_nReports == (expected.dwEvent == 0 ? 0 : 1));
    Check(g_pReporter->m_dwEvent == expected.dwEvent);
    Check(g_pReporter->m_strings == expected.strings);

    // The portable build of the block reading agrees with the one in use.
    CCSVFile portable(CCSVFile::ReadOptions{.eBlockScan = CCSVBlockScan::Kind::kPortable});
    g_pReporter->Clear();
    Check(portable.LoadText(strText, "fuzz.csv") == nResult);
    Check(g_pReporter->m_dwEvent == expected.dwEvent &&
          portable.GetRowCount() == csv.GetRowCount());
    // So does a load shared among three threads, in parts whose size follows the input's.
    CCSVFile shared(CCSVFile::ReadOptions{.nThreads = 3, .nPieceBytes = 1 + nSize % 61});
    g_pReporter->Clear();
    Check(shared.LoadText(strText, "fuzz.csv") == nResult);
    Check(g_pReporter->m_dwEvent == expected.dwEvent &&
          g_pReporter->m_strings == expected.strings && shared.GetRowCount() == csv.GetRowCount());
    if (nResult != 0) {
        return 0;
    }
    for (std::uint32_t nRow = 0; nRow < csv.GetRowCount(); ++nRow) {
        for (std::uint32_t i = 0; i < csv.GetColumnCount(); ++i) {
            Check(portable.GetRow(nRow).GetField(i) == csv.GetRow(nRow).GetField(i));
            Check(shared.GetRow(nRow).GetField(i) == csv.GetRow(nRow).GetField(i));
        }
    }
    Check(csv.GetLineEnd() == expected.strLineEnd && csv.GetHeader() == expected.strHeader);
    Check(csv.GetColumnCount() == expected.nColumns && csv.GetRowCount() == expected.rows.size());
    for (std::uint32_t nRow = 0; nRow < csv.GetRowCount(); ++nRow) {
        for (std::uint32_t i = 0; i < csv.GetColumnCount(); ++i) {
            Check(csv.GetRow(nRow).GetField(i) == expected.rows[nRow][i]);
        }
    }
    Check(csv.GetRowCount() > 0 && csv.GetColumnCount() > 0);
    Check(!csv.GetHeader().empty() && !IsBlank(csv.GetHeader().front()) &&
          !IsBlank(csv.GetHeader().back()));
    std::size_t nFieldBytes = 0;
    for (std::uint32_t nRow = 0; nRow < csv.GetRowCount(); ++nRow) {
        for (std::uint32_t i = 0; i < csv.GetColumnCount(); ++i) {
            const std::string strField = csv.GetField(nRow, i);
            nFieldBytes += strField.size();
            std::size_t nQuotes = 0;
            for (const char c : strField) {
                nQuotes += c == '\'' ? 1 : 0;
            }
            Check(csv.GetEscapedField(nRow, i, '\'', "'").size() == strField.size() + nQuotes);
        }
        Check(csv.GetField(nRow, csv.GetColumnCount()).empty());
    }
    Check(nFieldBytes <= nSize);
    Check(csv.GetField(csv.GetRowCount(), 0).empty());

    CCSVFile again;
    Check(again.LoadText(WriteBack(csv), "again.csv") == 0);
    Check(again.GetRowCount() == csv.GetRowCount());
    Check(again.GetColumnCount() == csv.GetColumnCount());
    for (std::uint32_t nRow = 0; nRow < csv.GetRowCount(); ++nRow) {
        for (std::uint32_t i = 0; i < csv.GetColumnCount(); ++i) {
            Check(again.GetRow(nRow).GetField(i) == csv.GetRow(nRow).GetField(i));
        }
    }
    return 0;
}
