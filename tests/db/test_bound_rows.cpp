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

// A server setting that changes how a statement text is read, and how to see it is in force.
struct ServerSetting {
    const char* pszName;
    EBackend eBackend;
    const char* pszSessionSql;  // run first by every connection
    const char* pszCheck;       // a query whose one value shows the setting
    const char* pszExpected;
};

const ServerSetting kServerSettings[] = {
    {"Defaults", EBackend::kSqlite, "", nullptr, nullptr},
    {"StandardConformingStringsOn", EBackend::kPostgres, ";SET standard_conforming_strings TO on",
     "SHOW standard_conforming_strings", "on"},
    {"StandardConformingStringsOff", EBackend::kPostgres, ";SET standard_conforming_strings TO off",
     "SHOW standard_conforming_strings", "off"},
    {"DefaultSqlMode", EBackend::kMariaDb, "",
     "SELECT FIND_IN_SET('NO_BACKSLASH_ESCAPES', @@SESSION.sql_mode) > 0", "0"},
    {"NoBackslashEscapes", EBackend::kMariaDb,
     "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_BACKSLASH_ESCAPES')",
     "SELECT FIND_IN_SET('NO_BACKSLASH_ESCAPES', @@SESSION.sql_mode) > 0", "1"},
};

std::vector<ServerSetting> SettingsOfThisProgram() {
    std::vector<ServerSetting> settings;
    for (const ServerSetting& setting : kServerSettings) {
        if (setting.eBackend == CompiledBackends().front()) {
            settings.push_back(setting);
        }
    }
    return settings;
}

std::string Bytes(int nFrom, int nTo) {
    std::string str;
    for (int c = nFrom; nFrom <= nTo ? c <= nTo : c >= nTo; c += nFrom <= nTo ? 1 : -1) {
        str += static_cast<char>(c);
    }
    return str;
}

// Fields that a statement text built from them would read as code, escapes or the end of
// the value, on one server setting or another.
const Rows kTextsThatLookLikeSql = {
    {"bytes", Bytes(0x01, 0x7F), Bytes(0x80, 0xFF), Bytes(0xFF, 0x01), "", "", "", "", "", ""},
    {"lone backslash", "x", "x", "x", "x", "x", "x", "x", "\\", "',(SELECT CURRENT_USER)) -- "},
    {"escapes", "\\'", "''", "?", "{fn USER()}", "{d '2020-01-01'}", "$$", "--", "/*", ";"},
    {"statements", "a\\", "\",$$a$$,'b'); UPDATE ImportedPRs SET Field1 = $$PWNED$$; --", "x\\",
     "'); CREATE TABLE pwned_by_csv(x int); --", "C:\\temp\\new", "back\\slash", "a\\nb", "*/",
     "--"},
};

class ServerSettingTest : public testing::TestWithParam<ServerSetting> {};

TEST_P(ServerSettingTest, EveryTextIsStoredByteForByte) {
    const ServerSetting& setting = GetParam();
    CTestBackend backend(setting.eBackend);
    std::string strWhyNot;
    if (!backend.Prepare(strWhyNot, "", true, setting.pszSessionSql)) {
        if (IsRequired(setting.eBackend)) {
            FAIL() << strWhyNot;
        }
        GTEST_SKIP() << strWhyNot;
    }
    if (setting.pszCheck != nullptr) {
        ASSERT_EQ(backend.Query(setting.pszCheck), (Rows{{setting.pszExpected}}));
    }
    backend.CreateTable();
    backend.Fill(kPreviousRows);
    testsupport::CRecordingEventReporter reporter;
    CImportRun run(backend, reporter);
    ASSERT_EQ(run.Run(CsvOf(kTextsThatLookLikeSql)), 0);
    EXPECT_EQ(reporter.Ids(), (Ids{0x00001403}));
    Rows expected = kTextsThatLookLikeSql;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(backend.TableRows(), expected);
}

std::string SettingName(const testing::TestParamInfo<ServerSetting>& param) {
    return BackendName(param.param.eBackend) + "_" + param.param.pszName;
}

INSTANTIATE_TEST_SUITE_P(Settings, ServerSettingTest, testing::ValuesIn(SettingsOfThisProgram()),
                         SettingName);

#if defined(KESTRIN_DB_TEST_POSTGRES) || defined(KESTRIN_DB_TEST_MARIADB)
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

// Triggers on ImportedPRs made for an import of nRows rows, and what they must have
// recorded in kestrin_fired by its end (kind, number of firings).
struct TriggerCase {
    EBackend eBackend;
    std::size_t nRows;
    std::vector<const char*> setup;
    Rows fired;
};

const TriggerCase kTriggerCases[] = {
    // Every row is an execution of its own, so a statement trigger sees one row each time.
    {EBackend::kPostgres,
     300,
     {"DROP TABLE IF EXISTS kestrin_fired", "CREATE TABLE kestrin_fired (kind TEXT)",
      "CREATE OR REPLACE FUNCTION kestrin_fired_row() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN INSERT INTO kestrin_fired VALUES('row'); RETURN NEW; END $$",
      "CREATE OR REPLACE FUNCTION kestrin_fired_statement() RETURNS trigger LANGUAGE "
      "plpgsql AS $$ BEGIN INSERT INTO kestrin_fired VALUES('statement'); RETURN NULL; "
      "END $$",
      "CREATE TRIGGER kestrin_row AFTER INSERT ON ImportedPRs FOR EACH ROW EXECUTE "
      "FUNCTION kestrin_fired_row()",
      "CREATE TRIGGER kestrin_statement AFTER INSERT ON ImportedPRs FOR EACH STATEMENT "
      "EXECUTE FUNCTION kestrin_fired_statement()"},
     {{"row", "300"}, {"statement", "300"}}},
    // MariaDB has row triggers only; its rows go in arrays.
    {EBackend::kMariaDb,
     2500,
     {"DROP TABLE IF EXISTS kestrin_fired", "CREATE TABLE kestrin_fired (kind TEXT)",
      "CREATE TRIGGER kestrin_row AFTER INSERT ON ImportedPRs FOR EACH ROW INSERT INTO "
      "kestrin_fired VALUES('row')"},
     {{"row", "2500"}}},
};

class TriggerTest : public CBackendTest {};

TEST_P(TriggerTest, TriggersFireOncePerRow) {
    const TriggerCase* pCase = nullptr;
    for (const TriggerCase& triggerCase : kTriggerCases) {
        if (triggerCase.eBackend == GetParam()) {
            pCase = &triggerCase;
        }
    }
    ASSERT_NE(pCase, nullptr);
    const Rows rows = Numbered(pCase->nRows, "new-");
    m_pBackend->CreateTable();
    m_pBackend->Fill(kPreviousRows);
    std::string strError;
    for (const char* pszSql : pCase->setup) {
        ASSERT_TRUE(m_pBackend->Exec(pszSql, &strError)) << pszSql << ": " << strError;
    }
    CImportRun run(*m_pBackend, m_reporter);
    ASSERT_EQ(run.Run(CsvOf(rows)), 0);
    EXPECT_EQ(m_pBackend->Query("SELECT kind, COUNT(*) FROM kestrin_fired GROUP BY kind "
                                "ORDER BY kind"),
              pCase->fired);
    m_pBackend->Exec("DROP TABLE IF EXISTS kestrin_fired");
}

INSTANTIATE_TEST_SUITE_P(Backends, TriggerTest, testing::ValuesIn(CompiledBackends()), ParamName);

#endif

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

INSTANTIATE_TEST_SUITE_P(Backends, StatementLogTest, testing::ValuesIn(CompiledBackends()),
                         ParamName);

#endif

#if defined(KESTRIN_DB_TEST_MARIADB)

// One entry of MariaDB's general log: the connection id, the command ("Prepare", "Execute",
// "Query", ...) and its text (continued on the lines that follow it).
struct GeneralLogEntry {
    std::string strConnection;
    std::string strCommand;
    std::string strText;
};

std::vector<GeneralLogEntry> GeneralLog(std::streamoff nFrom) {
    std::ifstream log(std::getenv("KESTRIN_MARIADB_LOG"), std::ios::binary);
    log.seekg(nFrom);
    static const std::regex kEntry(
        R"(^(?:\d{6} +\d\d:\d\d:\d\d)?\s+(\d+) ([A-Za-z]+(?: [a-z]+)?)\t?)");
    std::vector<GeneralLogEntry> entries;
    std::string strLine;
    while (std::getline(log, strLine)) {
        std::smatch match;
        if (std::regex_search(strLine, match, kEntry)) {
            entries.push_back({match[1].str(), match[2].str(), match.suffix().str()});
        } else if (!entries.empty()) {
            entries.back().strText += "\n" + strLine;
        }
    }
    return entries;
}

class GeneralLogTest : public CBackendTest {};

TEST_P(GeneralLogTest, ServerReceivesOnePrepareAndArraysWithoutAnyValueInAText) {
    if (std::getenv("KESTRIN_MARIADB_LOG") == nullptr) {
        const char* const pszWhy =
            "no general log (KESTRIN_MARIADB_LOG; see scripts/mariadb-server.sh)";
        if (IsRequired(GetParam())) {
            FAIL() << pszWhy;
        }
        GTEST_SKIP() << pszWhy;
    }
    const Rows rows = AwkwardRows(2500);
    m_pBackend->CreateTable();
    m_pBackend->Fill(kPreviousRows);
    const std::string strSetup = m_pBackend->Query("SELECT CONNECTION_ID()").at(0).at(0);
    std::streamoff nFrom = 0;
    {
        std::ifstream log(std::getenv("KESTRIN_MARIADB_LOG"), std::ios::binary | std::ios::ate);
        nFrom = log.tellg();
    }
    CImportRun run(*m_pBackend, m_reporter);
    ASSERT_EQ(run.Run(CsvOf(rows)), 0);
    EXPECT_EQ(m_reporter.Ids(), (Ids{0x00001403}));

    const std::string strInsert = "INSERT INTO ImportedPRs VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    std::size_t nPrepares = 0;
    std::size_t nExecutes = 0;
    for (const GeneralLogEntry& entry : GeneralLog(nFrom)) {
        if (entry.strConnection == strSetup) {
            continue;
        }
        if (entry.strCommand == "Prepare") {
            ++nPrepares;
            EXPECT_EQ(entry.strText, strInsert);
        } else if (entry.strCommand == "Execute") {
            ++nExecutes;
            EXPECT_EQ(entry.strText, strInsert);
        } else {
            EXPECT_EQ(entry.strText.find("value-"), std::string::npos) << entry.strText;
        }
    }
    EXPECT_EQ(nPrepares, 1u);
    // Arrays of at most 1000 rows (fewer while they are sized by their time).
    EXPECT_GE(nExecutes, 3u);
    EXPECT_LT(nExecutes, rows.size() / 10);
    Rows sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(m_pBackend->TableRows(), sorted);
}

INSTANTIATE_TEST_SUITE_P(Backends, GeneralLogTest, testing::ValuesIn(CompiledBackends()),
                         ParamName);

#endif

}  // namespace
}  // namespace dbtest
