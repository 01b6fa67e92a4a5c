// The ODBC session and the writer on a real database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "importer/database/DBException.h"
#include "importer/database/ImportedPRs.h"
#include "importer/database/TrelliumDB.h"
#include "importer/reports/LogEvent.h"
#include "tests/db/BackendTest.h"

namespace dbtest {
namespace {

// Ten values for the ten columns that the table has here. The first one, "old", is also the only
// name put into the Known table in the failed-commit test, so this row satisfies the foreign key
// there.
const std::vector<std::string> kOld = {"old", "1", "2", "3", "4", "5", "6", "7", "8", "9"};

// The first value is pasted between quotes as it is, so callers must pass text without an
// apostrophe. The other nine columns get empty strings: InsertOf("kept") stores kept and nine
// empties.
std::string InsertOf(const std::string& strFirst) {
    return "INSERT INTO ImportedPRs VALUES('" + strFirst +
           "', '', '', '', '', '', '', '', '', '');";
}

// Statements under test go through the CTrelliumDB session, while m_pBackend prepares the table
// and reads it back apart from that session. What the backend sees is therefore what another
// session sees.
class SessionTest : public CBackendTest {
protected:
    int Open(CTrelliumDB& db) {
        return db.OpenSession(m_pBackend->Uid(), m_pBackend->Pwd(), m_pBackend->Server(),
                              m_pBackend->Address());
    }
    std::size_t Count() { return m_pBackend->TableRows().size(); }
};

TEST_P(SessionTest, CommittedStatementsAppearRolledBackOnesDoNot) {
    m_pBackend->CreateTable();
    m_pBackend->Fill({kOld});
    CTrelliumDB db;
    ASSERT_EQ(Open(db), 0);
    EXPECT_TRUE(db.IsOpen());
    EXPECT_TRUE(db.CanTransact());

    // Has to succeed before going on: without an open transaction the insert would take effect at
    // once and the counts below would prove nothing.
    ASSERT_TRUE(db.BeginTransaction());
    db.ExecuteDirect(InsertOf("kept"));
    EXPECT_EQ(Count(), 1u) << "an open transaction is not visible to other sessions";
    EXPECT_TRUE(db.CommitTransaction());
    EXPECT_EQ(Count(), 2u);

    ASSERT_TRUE(db.BeginTransaction());
    db.ExecuteDirect(InsertOf("dropped"));
    EXPECT_TRUE(db.RollbackTransaction());
    EXPECT_EQ(Count(), 2u);

    // Autocommit is on again: a statement now takes effect at once.
    db.ExecuteDirect(InsertOf("at once"));
    // One row from Fill(), one committed and one stored just now; "dropped" is not among them.
    EXPECT_EQ(Count(), 3u);
    db.CloseSession();
    EXPECT_FALSE(db.IsOpen());
    EXPECT_TRUE(m_reporter.Events().empty());
}

TEST_P(SessionTest, FailingStatementRaisesDatabaseTextsAndLeavesSessionUsable) {
    m_pBackend->CreateTable();
    CTrelliumDB db;
    ASSERT_EQ(Open(db), 0);
    // The first pass fails with autocommit on, the second inside an open transaction, both on the
    // same session.
    for (const bool bInTransaction : {false, true}) {
        if (bInTransaction) {
            ASSERT_TRUE(db.BeginTransaction());
            db.ExecuteDirect(InsertOf("pending"));
        }
        try {
            db.ExecuteDirect("INSERT INTO NoSuchTable VALUES('x');");
            ADD_FAILURE() << "no exception";
        } catch (const CDBException& error) {
            EXPECT_EQ(error.m_nRetCode, SQL_ERROR);
            // rfind() with position 0 can match only at the very start, so a result of 0 means
            // "begins with State:" and not merely "contains it".
            EXPECT_EQ(error.m_strStateText.rfind("State:", 0), 0u) << error.m_strStateText;
            EXPECT_NE(error.m_strStateText.find(",Native:"), std::string::npos);
            EXPECT_NE(error.m_strStateText.find(",Origin:"), std::string::npos);
            EXPECT_FALSE(error.m_strMessageText.empty());
            EXPECT_EQ(error.m_strMessageText.back(), '\n');
        }
        EXPECT_TRUE(db.IsOpen());
        if (bInTransaction) {
            // Autocommit stayed off: the row before the failure is still only pending.
            EXPECT_TRUE(db.RollbackTransaction());
        }
        // Runs in both passes. In the second one it depends on the rollback above: PostgreSQL
        // refuses further statements in a failed transaction until it is ended.
        db.ExecuteDirect(InsertOf("after"));
    }
    // One "after" row from each pass. "pending" is missing because the rollback took it away.
    const Rows after = {{"after", "", "", "", "", "", "", "", "", ""},
                        {"after", "", "", "", "", "", "", "", "", ""}};
    EXPECT_EQ(m_pBackend->TableRows(), after);
    EXPECT_TRUE(m_reporter.Events().empty()) << "the session itself reports no statement";
}

TEST_P(SessionTest, WriterEmptiesAndFillsAndReportsFailures) {
    m_pBackend->CreateTable();
    m_pBackend->Fill({kOld});
    CTrelliumDB db;
    ASSERT_EQ(Open(db), 0);
    // One execution per row (the session's default), so each Insert() answers for its row.
    CImportedPRs writer;
    // The writer gets a pointer to the session, so db is declared first and destroyed last.
    writer.SetDatabase(&db);
    EXPECT_EQ(writer.DeleteAll(), 0);
    EXPECT_EQ(writer.DeleteAll(), 0) << "emptying an empty table succeeds";
    // Values are stored exactly as given: a quote stays single, a doubled one doubled.
    EXPECT_EQ(writer.Insert("O'Brien", "", "", "", "", "", "", "", "", "j"), 0);
    EXPECT_EQ(writer.Insert("O''Brien", "", "", "", "", "", "", "", "", "j"), 0);
    // Nothing may still wait in the writer, or the table read next would lack rows that Insert()
    // had already answered for.
    EXPECT_EQ(writer.PendingRows(), 0u);
    // The rows are not expected in the order of insertion: in byte order the second apostrophe
    // (0x27) comes before the B (0x42).
    EXPECT_EQ(m_pBackend->TableRows(), (Rows{{"O''Brien", "", "", "", "", "", "", "", "", "j"},
                                             {"O'Brien", "", "", "", "", "", "", "", "", "j"}}));

    // Taking the table away behind the open session makes both writer calls fail while the
    // connection itself stays good.
    m_pBackend->Exec("DROP TABLE ImportedPRs");
    EXPECT_EQ(writer.DeleteAll(), 1);
    EXPECT_EQ(writer.Insert("a", "b", "c", "d", "e", "f", "g", "h", "i", "j"), 1);
    EXPECT_TRUE(db.IsOpen());
    // One report for each failing call, in call order. This also shows that the successful calls
    // above reported nothing.
    ASSERT_EQ(m_reporter.Ids(), (std::vector<std::uint32_t>{0xC0001300, 0xC0001301}));
    for (const auto& event : m_reporter.Events()) {
        EXPECT_EQ(event.wType, EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(event.wCategory, 3);
        ASSERT_EQ(event.strings.size(), 2u);
        EXPECT_EQ(event.strings[0].rfind("State:", 0), 0u);
        EXPECT_FALSE(event.strings[1].empty());
    }
}

class RefusedOpenTest : public CBackendTest {
protected:
    // Opens with a password that must appear in no report and checks the one report.
    void ExpectOneRefusalReport() {
        // The semicolon and braces have a meaning in connection strings, so a password pasted in
        // unquoted would break the string apart. The process number makes the tail vary between
        // runs; the check below looks for the fixed start.
        const std::string strSecret = "Sec;ret}{pw-" + std::to_string(::getpid());
        CTrelliumDB db;
        EXPECT_EQ(db.OpenSession(m_pBackend->Uid().empty() ? "nobody" : m_pBackend->Uid(),
                                 strSecret, m_pBackend->Server(), m_pBackend->Address()),
                  1);
        EXPECT_FALSE(db.IsOpen());
        // Must hold before Events()[0] is read. A fatal assertion returns from the enclosing
        // function, which is why this helper returns void.
        ASSERT_EQ(m_reporter.Ids(), (std::vector<std::uint32_t>{0xC0001600}));
        const auto& event = m_reporter.Events()[0];
        EXPECT_EQ(event.wType, EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(event.wCategory, 6);
        ASSERT_EQ(event.strings.size(), 2u);
        EXPECT_EQ(event.strings[0].rfind("State:", 0), 0u) << event.strings[0];
        EXPECT_FALSE(event.strings[1].empty());
        // Looking for the keyword PWD as well catches a connection string that is echoed with the
        // password cut or quoted differently.
        for (const std::string& str : event.strings) {
            EXPECT_EQ(str.find("Sec;ret"), std::string::npos) << str;
            EXPECT_EQ(str.find("PWD"), std::string::npos) << str;
        }
    }
};

// The driver manager keeps the configuration it has read for a while, so each test reads
// only one configuration (CTest runs every test in a process of its own).
TEST_P(RefusedOpenTest, UnknownDataSource) {
    ASSERT_TRUE(PrepareWith("", false));
    ExpectOneRefusalReport();
}

TEST_P(RefusedOpenTest, RefusedLogin) {
    // SQLite has no logins: a database it may not create stands in for a refused login.
    if (!m_pBackend->IsServer()) {
        ASSERT_TRUE(PrepareWith("NoCreat=1\n"));
    }
    // On a server nothing is prepared, since the made-up password is itself what gets refused.
    ExpectOneRefusalReport();
}

#if defined(KESTRIN_DB_TEST_POSTGRES)
// The SQLite driver has no logins, so this one is for PostgreSQL alone.
TEST_P(SessionTest, PasswordsWithConnectionStringCharactersLogIn) {
    // Each entry tries one rule of connection strings: a semicolon ends a value, braces enclose
    // it, a closing brace within must be doubled, and outer blanks may be trimmed. Unquoted,
    // "a;PWD=b;UID=postgres" would read as password a followed by two more attributes.
    const char* const kPasswords[] = {"semi;colon", "{braced}", "close}brace",
                                      " lead",      "trail ",   "a;PWD=b;UID=postgres",
                                      "x}}y{;"};
    m_pBackend->CreateTable();
    int nRole = 0;
    for (const char* pszPassword : kPasswords) {
        const std::string strRole = "kestrin_odd_" + std::to_string(nRole++);
        std::string strLiteral;
        // Doubles apostrophes for the SQL literal, so that a'b would become a''b. This is SQL
        // quoting only; OpenSession() gets the password unchanged.
        for (const char* p = pszPassword; *p != '\0'; ++p) {
            strLiteral += *p;
            if (*p == '\'') {
                strLiteral += '\'';
            }
        }
        // Roles belong to the whole server, so one left by an interrupted run would make CREATE
        // ROLE fail.
        m_pBackend->Exec("DROP ROLE IF EXISTS " + strRole);
        std::string strError;
        std::string strCreate = "CREATE ROLE " + strRole;
        strCreate += " LOGIN PASSWORD '" + strLiteral + "'";
        ASSERT_TRUE(m_pBackend->Exec(strCreate, &strError)) << strError;
        // INSERT is all the new role needs, because the rows are read back through the backend's
        // own login.
        ASSERT_TRUE(m_pBackend->Exec("GRANT INSERT ON ImportedPRs TO " + strRole, &strError))
            << strError;
        {
            CTrelliumDB db;
            ASSERT_EQ(
                db.OpenSession(strRole, pszPassword, m_pBackend->Server(), m_pBackend->Address()),
                0)
                << "password [" << pszPassword << "]";
            // Storing current_user lets the table tell who was logged in. Had the UID inside the
            // sixth password taken effect, its row would not say kestrin_odd_5.
            db.ExecuteDirect(
                "INSERT INTO ImportedPRs VALUES(current_user, '', '', '', '', '', '', '', '', "
                "'');");
        }
        // PostgreSQL will not drop a role that still holds privileges, so the grant has to go
        // first.
        m_pBackend->Exec("DROP OWNED BY " + strRole);
        m_pBackend->Exec("DROP ROLE IF EXISTS " + strRole);
    }
    Rows expected;
    // nRole is now 7, so the numbers run from 0 to 6. With one digit each, text order and number
    // order agree.
    for (int i = 0; i < nRole; ++i) {
        expected.push_back(
            {"kestrin_odd_" + std::to_string(i), "", "", "", "", "", "", "", "", ""});
    }
    EXPECT_EQ(m_pBackend->TableRows(), expected) << "each session ran as its own login";
    EXPECT_TRUE(m_reporter.Events().empty());
}

#endif

TEST_P(SessionTest, FailedCommitIsRolledBackAndKeepsItsTexts) {
    if (m_pBackend->IsMariaDb()) {
        GTEST_SKIP() << "MariaDB checks every constraint at once: no commit fails here";
    }
    if (m_pBackend->IsPostgres()) {
        // The deferred check lets both "dup" rows in and fails at the commit. An immediate one
        // would make the second insert throw, and the commit would never be reached.
        m_pBackend->CreateTable(10, ", UNIQUE (Field0) DEFERRABLE INITIALLY DEFERRED");
    } else {
        // SQLite cannot defer a UNIQUE constraint, so a foreign key takes its place, and SQLite
        // enforces those only where a connection switches them on.
        ASSERT_TRUE(PrepareWith("FKSupport=1\n"));
        // The referring table goes first, so no row still points at Known when that is dropped.
        m_pBackend->Exec("DROP TABLE IF EXISTS ImportedPRs");
        m_pBackend->Exec("DROP TABLE IF EXISTS Known");
        m_pBackend->Exec("CREATE TABLE Known (Name TEXT PRIMARY KEY)");
        m_pBackend->Exec("INSERT INTO Known VALUES('old')");
        m_pBackend->CreateTable(
            10, ", FOREIGN KEY (Field0) REFERENCES Known(Name) DEFERRABLE INITIALLY DEFERRED");
    }
    m_pBackend->Fill({kOld});
    CTrelliumDB db;
    ASSERT_EQ(Open(db), 0);
    ASSERT_TRUE(db.BeginTransaction());
    db.ExecuteDirect("DELETE FROM ImportedPRs;");
    // On PostgreSQL the two equal values collide; on SQLite "dup" has no match in Known.
    db.ExecuteDirect(InsertOf("dup"));
    db.ExecuteDirect(InsertOf("dup"));
    EXPECT_FALSE(db.CommitTransaction());
    EXPECT_EQ(db.LastTransactionError().m_strStateText.rfind("State:", 0), 0u);
    EXPECT_FALSE(db.LastTransactionError().m_strMessageText.empty());
    // The delete is undone together with the inserts, so the old row is back.
    EXPECT_EQ(m_pBackend->TableRows(), (Rows{kOld}));
    // Autocommit is on again and nothing of the failed transaction comes back with it.
    db.ExecuteDirect(InsertOf(m_pBackend->IsPostgres() ? "new" : "old"));
    // The restored row plus one more. PostgreSQL gets "new" because a second "old" would break its
    // UNIQUE rule, SQLite gets "old" because Known holds no other name.
    EXPECT_EQ(m_pBackend->TableRows().size(), 2u);
}

// A TEST_P suite runs only for the parameters it is instantiated with, so each fixture needs its
// own line.
INSTANTIATE_TEST_SUITE_P(Backends, SessionTest, testing::ValuesIn(CompiledBackends()), ParamName);
INSTANTIATE_TEST_SUITE_P(Backends, RefusedOpenTest, testing::ValuesIn(CompiledBackends()),
                         ParamName);

}  // namespace
}  // namespace dbtest
