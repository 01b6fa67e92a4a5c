// Rows as bound parameters on a real database: which drivers take parameter arrays, what the
// server received (its statement log), a failing row inside an array, and triggers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "importer/database/DBException.h"
#include "importer/database/ImportedPRs.h"
#include "importer/database/TrelliumDB.h"
#include "importer/reports/LogEvent.h"
#include "tests/db/BackendTest.h"
#include "tests/db/ImportRun.h"

namespace dbtest {
namespace {

using Ids = std::vector<std::uint32_t>;

class ParameterArrayTest : public CBackendTest {};

TEST_P(ParameterArrayTest, ArraysWhereTheDriverKeepsValuesBoundAndOneRowPerCallOtherwise) {
    CTrelliumDB db;
    ASSERT_EQ(db.OpenSession(m_pBackend->Uid(), m_pBackend->Pwd(), m_pBackend->Server(),
                             m_pBackend->Address()),
              0);
    m_pBackend->CreateTable();
    db.Prepare(CImportedPRs::kInsertStatement, CImportedPRs::kValueCount);
    EXPECT_FALSE(db.UsesParameterArrays()) << "one row per call unless asked for";
    db.SetArrayRows(CTrelliumDB::kDefaultArrayRows);
    db.Prepare(CImportedPRs::kInsertStatement, CImportedPRs::kValueCount);
    // psqlODBC would write an array's values into one statement text.
    const bool bArrays = !m_pBackend->IsPostgres();
    EXPECT_EQ(db.UsesParameterArrays(), bArrays);
    EXPECT_EQ(db.ArrayRows(), bArrays ? CTrelliumDB::kDefaultArrayRows : 1u);
}

// A failing row at any position of an array: the session names that row, the rows before it
// stay pending only in the transaction, and the rollback leaves the table as it was.
TEST_P(ParameterArrayTest, FailingRowIsFoundAtAnyPositionOfAnArray) {
    m_pBackend->CreateTable(10, ", CHECK (Field0 <> 'BAD')");
    m_pBackend->Fill(kPreviousRows);
    CTrelliumDB db;
    ASSERT_EQ(db.OpenSession(m_pBackend->Uid(), m_pBackend->Pwd(), m_pBackend->Server(),
                             m_pBackend->Address()),
              0);
    const std::size_t nRows = 2 * CTrelliumDB::kDefaultArrayRows + 500;
    db.SetArrayRows(CTrelliumDB::kDefaultArrayRows);
    const std::size_t kPositions[] = {0, 500, 999, 1000, 1999, 2250, nRows - 1};
    for (const std::size_t nBad : kPositions) {
        SCOPED_TRACE(nBad);
        Rows rows = Numbered(nRows, "new-");
        rows[nBad][0] = "BAD";
        std::vector<std::string_view> values;
        for (const auto& row : rows) {
            values.insert(values.end(), row.begin(), row.end());
        }
        ASSERT_TRUE(db.BeginTransaction());
        db.Prepare(CImportedPRs::kInsertStatement, CImportedPRs::kValueCount);
        std::size_t nFailed = nRows;
        try {
            db.ExecutePrepared(values.data(), nRows, &nFailed);
            ADD_FAILURE() << "the row did not fail";
        } catch (const CDBException& error) {
            EXPECT_EQ(nFailed, nBad);
            EXPECT_NE(
                error.m_strStateText.find(m_pBackend->IsPostgres() ? "State:23514" : "State:"),
                std::string::npos)
                << error.m_strStateText;
        }
        EXPECT_TRUE(db.RollbackTransaction());
        EXPECT_EQ(m_pBackend->TableRows(), kPreviousRows);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ParameterArrayTest, testing::ValuesIn(CompiledBackends()),
                         ParamName);

#if defined(KESTRIN_DB_TEST_POSTGRES)

// One entry of the server log: the backend's process id, its kind ("LOG", "DETAIL", ...)
// and its text (a text with line breaks continues on lines of their own, each starting
// with a tab).
struct LogEntry {
    std::string strPid;
    std::string strKind;
    std::string strText;
};

std::vector<LogEntry> ServerLog(std::streamoff nFrom) {
    std::ifstream log(std::getenv("KESTRIN_PG_LOG"), std::ios::binary);
    log.seekg(nFrom);
    static const std::regex kEntry(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ \S+ \[(\d+)\] (\w+):  )");
    std::vector<LogEntry> entries;
    std::string strLine;
    while (std::getline(log, strLine)) {
        std::smatch match;
        if (std::regex_search(strLine, match, kEntry)) {
            entries.push_back({match[1].str(), match[2].str(), match.suffix().str()});
        } else if (!entries.empty()) {
            entries.back().strText += "\n" + strLine.substr(strLine.rfind('\t', 0) == 0 ? 1 : 0);
        }
    }
    return entries;
}

std::streamoff LogSize() {
    std::ifstream log(std::getenv("KESTRIN_PG_LOG"), std::ios::binary | std::ios::ate);
    return log.tellg();
}

// Tests whose importer session writes every statement it receives to the server log.
class StatementLogTest : public testing::TestWithParam<EBackend> {
protected:
    void SetUp() override {
        m_pBackend = std::make_unique<CTestBackend>(GetParam());
        std::string strWhyNot;
        if (std::getenv("KESTRIN_PG_LOG") == nullptr) {
            strWhyNot = "no server log (KESTRIN_PG_LOG; see scripts/pg-cluster.sh)";
        } else if (m_pBackend->Prepare(strWhyNot, "", true, ";SET log_statement TO 'all'")) {
            return;
        }
        if (IsRequired(GetParam())) {
            FAIL() << strWhyNot;
        }
        GTEST_SKIP() << strWhyNot;
    }

    // Sets the table up with the previous snapshot; the log is read from here on.
    void Prepare(const std::string& strTableExtra = "") {
        m_pBackend->CreateTable(10, strTableExtra);
        m_pBackend->Fill(kPreviousRows);
        m_strSetupPid = m_pBackend->Query("SELECT pg_backend_pid()").at(0).at(0);
        m_nLogFrom = LogSize();
    }

    // The log entries of the importer's session (not of the set-up connection).
    std::vector<LogEntry> ImporterLog() const {
        std::vector<LogEntry> entries;
        for (LogEntry& entry : ServerLog(m_nLogFrom)) {
            if (entry.strPid != m_strSetupPid) {
                entries.push_back(std::move(entry));
            }
        }
        return entries;
    }

    std::unique_ptr<CTestBackend> m_pBackend;
    testsupport::CRecordingEventReporter m_reporter;
    std::string m_strSetupPid;
    std::streamoff m_nLogFrom = 0;
};

// Rows whose values would be SQL, or break a statement splitter, if read as text.
Rows AwkwardRows(std::size_t nRows) {
    Rows rows = Numbered(nRows, "value-");
    const std::vector<std::string> awkward = {"it's; DELETE FROM ImportedPRs; --",
                                              "$$ $1 ? {fn USER()} /* ';' */",
                                              "line\nbreak\r\n;",
                                              "\\",
                                              "',(SELECT CURRENT_USER)) -- ",
                                              ";"};
    for (const std::size_t nRow : {std::size_t{0}, nRows / 2, nRows - 1}) {
        for (std::size_t i = 0; i < awkward.size(); ++i) {
            rows[nRow][i + 3] = awkward[i];
        }
    }
    return rows;
}

TEST_P(StatementLogTest, ServerReceivesOnePreparedInsertAndNoValueInAnyStatement) {
    const Rows rows = AwkwardRows(300);
    Prepare();
    CImportRun run(*m_pBackend, m_reporter);
    ASSERT_EQ(run.Run(CsvOf(rows)), 0);
    EXPECT_EQ(m_reporter.Ids(), (Ids{0x00001403}));

    static const std::regex kExecute(
        R"(^execute (\S+): INSERT INTO ImportedPRs VALUES\(\$1, \$2, \$3, \$4, \$5, \$6, \$7, \$8, \$9, \$10\)$)");
    std::set<std::string> plans;
    std::size_t nExecutions = 0;
    bool bDeleted = false;
    for (const LogEntry& entry : ImporterLog()) {
        if (entry.strKind != "LOG") {
            continue;  // the parameters of an execution are logged as its DETAIL
        }
        std::smatch match;
        if (std::regex_match(entry.strText, match, kExecute)) {
            plans.insert(match[1].str());
            ++nExecutions;
            continue;
        }
        bDeleted = bDeleted || entry.strText.find("DELETE FROM ImportedPRs;") != std::string::npos;
        EXPECT_EQ(entry.strText.find("value-"), std::string::npos) << entry.strText;
        EXPECT_EQ(entry.strText.find("INSERT"), std::string::npos) << entry.strText;
    }
    EXPECT_TRUE(bDeleted);
    EXPECT_EQ(plans.size(), 1u) << "one prepared statement";
    EXPECT_EQ(nExecutions, rows.size());
    Rows sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(m_pBackend->TableRows(), sorted);
}

TEST_P(StatementLogTest, RowAndStatementTriggersFireOncePerRow) {
    const Rows rows = Numbered(300, "new-");
    Prepare();
    std::string strError;
    for (const char* pszSql :
         {"DROP TABLE IF EXISTS kestrin_fired", "CREATE TABLE kestrin_fired (kind TEXT)",
          "CREATE OR REPLACE FUNCTION kestrin_fired_row() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN INSERT INTO kestrin_fired VALUES('row'); RETURN NEW; END $$",
          "CREATE OR REPLACE FUNCTION kestrin_fired_statement() RETURNS trigger LANGUAGE "
          "plpgsql AS $$ BEGIN INSERT INTO kestrin_fired VALUES('statement'); RETURN NULL; "
          "END $$",
          "CREATE TRIGGER kestrin_row AFTER INSERT ON ImportedPRs FOR EACH ROW EXECUTE "
          "FUNCTION kestrin_fired_row()",
          "CREATE TRIGGER kestrin_statement AFTER INSERT ON ImportedPRs FOR EACH STATEMENT "
          "EXECUTE FUNCTION kestrin_fired_statement()"}) {
        ASSERT_TRUE(m_pBackend->Exec(pszSql, &strError)) << pszSql << ": " << strError;
    }
    CImportRun run(*m_pBackend, m_reporter);
    ASSERT_EQ(run.Run(CsvOf(rows)), 0);
    // Every row is an execution of its own, so a statement trigger sees one row each time.
    EXPECT_EQ(m_pBackend->Query("SELECT kind, COUNT(*) FROM kestrin_fired GROUP BY kind "
                                "ORDER BY kind"),
              (Rows{{"row", "300"}, {"statement", "300"}}));
    m_pBackend->Exec("DROP TABLE IF EXISTS kestrin_fired");
}

INSTANTIATE_TEST_SUITE_P(Backends, StatementLogTest, testing::ValuesIn(CompiledBackends()),
                         ParamName);

#endif

}  // namespace
}  // namespace dbtest
