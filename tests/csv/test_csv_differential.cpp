// The reader against a plain reference reader of the dialect: for texts of every shape, and
// with every special byte at every offset of a 64-byte block, both give the same result, the
// same report and the same rows. Every test runs with each build of the block reading, on
// one thread and on several with pieces so small that every text is cut into many parts at
// every kind of place: inside quoted fields, between the bytes of a line separator, right
// after a row.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "importer/csv/CSVBlockScan.h"
#include "importer/csv/CSVFile.h"
#include "tests/support/RecordingEventReporter.h"
#include "tests/support/ReferenceCsv.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::CRecordingEventReporter;
using testsupport::CTempDir;

// How the reader under test shares its work and which build of the block reading it uses
// (set by each test's parameter).
CCSVFile::ReadOptions g_sharing;

// Loads strText (from memory, or from a file when strPath is given) and checks the outcome
// against the reference's. Returns false, after reporting, when they differ.
bool Agrees(const std::string& strText, const std::string& strPath = std::string(),
            const CCSVFile::ReadOptions& sharing = g_sharing) {
    const std::string strName = strPath.empty() ? "t.csv" : strPath;
    const CReferenceCsv::Outcome expected = CReferenceCsv::Read(strText, strName);
    CRecordingEventReporter reporter;
    CCSVFile csv(sharing);
    const int nResult = strPath.empty() ? csv.LoadText(strText, strName) : csv.Load(strPath);
    EXPECT_EQ(nResult, expected.nResult);
    if (expected.dwEvent == 0) {
        EXPECT_TRUE(reporter.Events().empty());
    } else if (reporter.Events().size() == 1) {
        EXPECT_EQ(reporter.Events()[0].dwEventId, expected.dwEvent);
        EXPECT_EQ(reporter.Events()[0].strings, expected.strings);
    } else {
        ADD_FAILURE() << reporter.Events().size() << " reports";
    }
    if (nResult == 0 && expected.nResult == 0) {
        EXPECT_EQ(csv.GetLineEnd(), expected.strLineEnd);
        EXPECT_EQ(csv.GetHeader(), expected.strHeader);
        EXPECT_EQ(csv.GetColumnCount(), expected.nColumns);
        EXPECT_EQ(csv.GetRowCount(), expected.rows.size());
        for (std::uint32_t nRow = 0; nRow < expected.rows.size() && nRow < csv.GetRowCount() &&
                                     !testing::Test::HasFailure();
             ++nRow) {
            for (std::uint32_t i = 0; i < expected.nColumns; ++i) {
                EXPECT_EQ(csv.GetField(nRow, i), expected.rows[nRow][i])
                    << "row " << nRow << " column " << i;
            }
        }
        // Rows are found again however they are asked for: last to first as well.
        for (std::uint32_t nRow = csv.GetRowCount();
             nRow > 0 && !testing::Test::HasFailure() && nRow <= expected.rows.size(); --nRow) {
            EXPECT_EQ(csv.GetRow(nRow - 1).GetField(0), expected.rows[nRow - 1][0])
                << "row " << nRow - 1 << ", read backwards";
        }
    }
    return !testing::Test::HasFailure();
}

std::string Printable(const std::string& str) {
    std::string strOut;
    for (const char c : str) {
        if (c == '\r') {
            strOut += "\\r";
        } else if (c == '\n') {
            strOut += "\\n";
        } else if (c == '\0') {
            strOut += "\\0";
        } else {
            strOut += c;
        }
    }
    return strOut;
}

// Well-formed snapshots the mutations start from: one and several columns, both line
// separators, quoted fields with commas, doubled quotes and line breaks, and fields longer
// than a block.
std::vector<std::string> BaseTexts() {
    // "|" stands for the line separator, "L" for a field longer than a block.
    const char* kTemplates[] = {
        "a,b,c|1,\"x,y\",3|\"say \"\"hi\"\"\",,L|\"p|q\",\"\"\"\",\"L\"|4,5,6|",
        "h|one|\"t,w\"\"o\"|L||\"L|\"|z",
    };
    std::vector<std::string> texts;
    for (const std::string strEnd : {"\r\n", "\n"}) {
        for (const char* pszTemplate : kTemplates) {
            std::string strText;
            for (const char* p = pszTemplate; *p != '\0'; ++p) {
                if (*p == '|') {
                    strText += strEnd;
                } else if (*p == 'L') {
                    strText.append(70, 'l');
                } else {
                    strText += *p;
                }
            }
            texts.push_back(strText);
        }
    }
    return texts;
}

// One build of the block reading, and one way of sharing the work.
struct Setup {
    const char* pszName;
    CCSVBlockScan::Kind build;
    CCSVFile::ReadOptions sharing;
};

class CsvDifferentialTest : public testing::TestWithParam<Setup> {
protected:
    void SetUp() override {
        g_sharing = GetParam().sharing;
        g_sharing.eBlockScan = GetParam().build;
    }
    void TearDown() override { g_sharing = CCSVFile::ReadOptions{}; }
};

TEST_P(CsvDifferentialTest, EverySpecialByteAtEveryOffset) {
    const char kBytes[] = {'"', ',', '\r', '\n', ' ', 'x', '\0'};
    for (const std::string& strBase : BaseTexts()) {
        ASSERT_TRUE(Agrees(strBase)) << Printable(strBase);
        for (std::size_t nAt = 0; nAt <= strBase.size(); ++nAt) {
            for (const char c : kBytes) {
                std::string strInserted = strBase;
                strInserted.insert(nAt, 1, c);
                ASSERT_TRUE(Agrees(strInserted)) << Printable(strInserted);
                if (nAt < strBase.size()) {
                    std::string strReplaced = strBase;
                    strReplaced[nAt] = c;
                    ASSERT_TRUE(Agrees(strReplaced)) << Printable(strReplaced);
                }
            }
        }
    }
}

TEST_P(CsvDifferentialTest, RandomTextsAgree) {
    std::mt19937 random(7411);
    auto pick = [&](std::size_t nBelow) { return static_cast<std::size_t>(random() % nBelow); };
    const std::string pieces[] = {"\"", ",", "\r", "\n", "\r\n", "\"\"", " ", "a", "bc"};
    for (int nRound = 0; nRound < 3000; ++nRound) {
        const std::string strEnd = pick(2) == 0 ? "\r\n" : "\n";
        const std::size_t nColumns = 1 + pick(pick(4) == 0 ? 12 : 3);
        std::string strText = "c";
        for (std::size_t i = 1; i < nColumns; ++i) {
            strText += ",c";
        }
        strText += std::string(pick(70), ' ') + strEnd;
        // Mostly well-formed rows, so that long stretches take the fast way, with fields of
        // every length up to a few blocks.
        for (std::size_t nRow = 1 + pick(30); nRow > 0; --nRow) {
            for (std::size_t i = 0; i < nColumns; ++i) {
                std::string strField(pick(pick(5) == 0 ? 150 : 12), 'v');
                for (char& c : strField) {
                    c = "vw, \"\r\n"[pick(pick(3) == 0 ? 7 : 2)];
                }
                bool bQuote = pick(3) == 0;
                for (const char c : strField) {
                    bQuote = bQuote || c == ',' || c == '"' || c == '\r' || c == '\n';
                }
                if (bQuote) {
                    strField = CReferenceCsv::Quoted(strField);
                }
                strText += (i == 0 ? "" : ",") + strField;
            }
            strText += strEnd;
        }
        // Then a few bytes out of place.
        for (std::size_t n = pick(4); n > 0; --n) {
            const std::string& strPiece = pieces[pick(std::size(pieces))];
            const std::size_t nAt = pick(strText.size() + 1);
            if (pick(2) == 0 || nAt == strText.size()) {
                strText.insert(nAt, strPiece);
            } else {
                strText.replace(nAt, 1, strPiece);
            }
        }
        ASSERT_TRUE(Agrees(strText)) << "round " << nRound << ": " << Printable(strText);
    }
}

// The file is read in large pieces, and a NUL (which refuses it) and its line separator are
// looked for piece by piece: a "\r\n" or a NUL at the border of two pieces counts.
TEST_P(CsvDifferentialTest, FilesReadInPiecesAgree) {
    CTempDir dir;
    for (std::size_t nMiB = 1; nMiB <= 2; ++nMiB) {  // borders of 1 and 2 MiB
        const std::size_t nBorder = nMiB << 20;
        std::string strRows = "k,v\n";
        while (strRows.size() < nBorder + 4096) {
            strRows += "key" + std::to_string(strRows.size() % 977) + ",\"va,lue\"\n";
        }
        struct Variant {
            const char* pszName;
            std::size_t nAt;  // where strBytes replaces the text
            std::string strBytes;
        };
        const Variant variants[] = {
            {"CR LF across the border", nBorder - 1, "\r\n"},
            {"CR LF just after the border", nBorder, "\r\n"},
            {"NUL at the border", nBorder, std::string(1, '\0')},
            {"CR LF after a NUL", nBorder - 10, std::string("\0\r\n", 3)},
        };
        for (const Variant& variant : variants) {
            SCOPED_TRACE(variant.pszName + (" at " + std::to_string(nBorder)));
            std::string strText = strRows;
            strText.replace(variant.nAt, variant.strBytes.size(), variant.strBytes);
            ASSERT_TRUE(Agrees(strText, dir.Write("pieces.csv", strText)));
        }
    }
}

// Blocks are read in chunks of 4 KiB, and the state inside a quoted field is carried from
// one to the next. A long quoted field in the first column holds doubled quotes and then
// lines that would read as good rows of two fields if that state were lost; it starts at
// every offset around the first border, followed by a good end of row, a column too many or
// a short row.
TEST_P(CsvDifferentialTest, QuotedFieldsAcrossChunkBorders) {
    for (const std::size_t nLength : {40U, 4100U, 9000U}) {
        std::string strValue = "say \"\"hi\"\" ";
        while (strValue.size() < nLength) {
            strValue += "x,y\r\n";
        }
        const std::string strField = "\"" + strValue + "\"";
        for (std::size_t nLead = 3980; nLead < 4100; nLead += 7) {
            const std::string strHead = "a,b\r\n" + std::string(nLead, 'x') + ",w\r\n";
            for (const std::string& strTail :
                 {std::string(",z\r\nc,d\r\n"), std::string(",\"e\"\r\n"),
                  std::string(",z,extra\r\n"), std::string("\r\nf,g\r\n")}) {
                std::string strText = strHead;
                strText += strField;
                strText += strTail;
                ASSERT_TRUE(Agrees(strText))
                    << nLength << " " << nLead << " " << Printable(strTail);
            }
        }
    }
}

// Rows parsed by several threads are used only where they start exactly where the rows
// before them end. The text holds what makes a part's first row hard to find: quoted fields
// with line breaks and doubled quotes, a quoted field longer than many parts, rows right at
// part borders, and (in some variants) a quote inside an unquoted field, after which the
// quotes no longer pair up, or a bad row near the end, whose report must count the rows
// before it. Every piece size up to 70 bytes and up to five threads.
TEST_P(CsvDifferentialTest, RowsAreTheSameWhereverThePartsBegin) {
    std::string strBase = "id,text,n\r\n";
    for (int i = 0; i < 12; ++i) {
        strBase +=
            std::to_string(i) + ",\"line\r\nbreak, \"\"q\"\"\"," + std::to_string(i * 7) + "\r\n";
        strBase += "x,plain,\"\"\r\n";
    }
    strBase +=
        "long,\"" + std::string(300, 'z') + "\r\n,\"\"\r\n" + std::string(200, 'y') + "\",1\r\n";
    strBase += "a,b,c\r\n";
    const std::string variants[] = {
        strBase,
        strBase + "st\"ray,quote,1\r\n" + strBase.substr(11),
        strBase + "too,few\r\n" + strBase.substr(11),
        "h\n" + std::string("1\n\"2\n3\"\n\"\"\n") + std::string(150, 'w') + "\n",
    };
    for (const std::string& strText : variants) {
        for (std::size_t nPiece = 1; nPiece <= 70; ++nPiece) {
            for (unsigned nThreads = 2; nThreads <= 5; ++nThreads) {
                ASSERT_TRUE(Agrees(strText, std::string(),
                                   CCSVFile::ReadOptions{.nThreads = nThreads,
                                                         .nPieceBytes = nPiece,
                                                         .eBlockScan = GetParam().build}))
                    << nPiece << "-byte pieces, " << nThreads << " threads: " << Printable(strText);
            }
        }
    }
}

// A large text in pieces of the default size, on as many threads as the setup names: read
// from a file on as many as the machine offers where it names none, from memory otherwise.
TEST_P(CsvDifferentialTest, LargeTextsAgreeOnEveryThread) {
    std::string strText = "a,b,c\n";
    for (std::size_t i = 0; strText.size() < (std::size_t{9} << 20); ++i) {
        strText += std::to_string(i) + (i % 3 == 0 ? ",\"multi\nline, \"\"text\"\"\"" : ",word") +
                   (i % 5 == 0 ? ",\"\"\n" : ",tail\n");
    }
    const unsigned nThreads = GetParam().sharing.nThreads;
    if (nThreads != 0) {
        ASSERT_TRUE(
            Agrees(strText, std::string(),
                   CCSVFile::ReadOptions{.nThreads = nThreads, .eBlockScan = GetParam().build}));
        return;
    }
    CTempDir dir;
    ASSERT_TRUE(Agrees(strText, dir.Write("large.csv", strText),
                       CCSVFile::ReadOptions{.eBlockScan = GetParam().build}));
}

INSTANTIATE_TEST_SUITE_P(Builds, CsvDifferentialTest,
                         testing::Values(Setup{"Widest", CCSVBlockScan::Kind::kWidest, {}},
                                         Setup{"Portable", CCSVBlockScan::Kind::kPortable, {}},
                                         Setup{"WidestSharedIn16ByteParts",
                                               CCSVBlockScan::Kind::kWidest,
                                               {.nThreads = 3, .nPieceBytes = 16}},
                                         Setup{"PortableSharedIn61ByteParts",
                                               CCSVBlockScan::Kind::kPortable,
                                               {.nThreads = 4, .nPieceBytes = 61}}),
                         [](const testing::TestParamInfo<Setup>& setup) {
                             return std::string(setup.param.pszName);
                         });

}  // namespace
