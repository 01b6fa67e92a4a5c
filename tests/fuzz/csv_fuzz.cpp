// Feeds arbitrary bytes to the snapshot parser. Besides the sanitizers' checks it asserts
// that a text that loads can be written back in the dialect and loads again to the same rows,
// and that escaping only ever adds the escape character. Reports are dropped and nothing is
// written to disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "importer/CSVFile.h"
#include "importer/EventReporter.h"

namespace {

class CDroppingReporter : public CEventReporter {
public:
    void ReportEvent(std::uint16_t, std::uint16_t, std::uint32_t,
                     const std::vector<std::string>&) override {}
};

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
            strText += i == 0 ? "\"" : ",\"";
            for (const char c : csv.GetRow(nRow).GetField(i)) {
                strText += c;
                if (c == '"') {
                    strText += '"';
                }
            }
            strText += '"';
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
    static CDroppingReporter s_reporter;
    CEventReporter::SetCurrent(&s_reporter);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    CCSVFile csv;
    const std::string strText(reinterpret_cast<const char*>(pData), nSize);
    if (csv.LoadText(strText, "fuzz.csv") != 0) {
        return 0;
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
