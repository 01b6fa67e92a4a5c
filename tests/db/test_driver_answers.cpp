// Answers the real drivers never give: a data source without transactions, a driver that
// refuses a query timeout, one that answers "still executing", a driver that refuses
// parameter arrays (when asked for their size, or at their first execution). This program
// defines the driver manager's SQLGetInfo, SQLSetConnectOption, SQLSetStmtOption,
// SQLSetStmtAttr, SQLExecDirect, SQLExecute and SQLTransact, which the importer's calls reach
// first; they record what the importer asked, give the answer a test has chosen and pass
// everything else on to the real driver manager (with the SQLite driver behind it). Only
// this program carries these definitions.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlext.h>

#include <cstring>
#include <string>
#include <vector>

#include "importer/Kestrin_SS.h"
#include "importer/PlatformImporterEnv.h"
#include "importer/database/ImportedPRs.h"
#include "importer/database/TrelliumDB.h"
#include "importer/reports/LogEvent.h"
#include "tests/db/BackendTest.h"

namespace {

// The answers chosen by the running test.
bool g_bNoTransactions = false;
bool g_bRefuseQueryTimeout = false;
bool g_bRefuseArraySize = false;
bool g_bFailFirstArray = false;
// The parameter-array size last set, and the size of every SQLExecute call.
SQLULEN g_nParamsetSize = 1;
std::vector<SQLULEN> g_executeSizes;
// The text of every SQLExecDirect call.
std::vector<std::string> g_execTexts;
// The transaction calls that reached the driver manager: "autocommit <value>", "transact".
std::vector<std::string> g_transactionCalls;
// How often a query timeout was asked for.
int g_nQueryTimeoutCalls = 0;
// SQLExecDirect answers "still executing" this many times before it passes a call on.
int g_nStillExecuting = 0;
int g_nExecCalls = 0;

template <typename Fn>
Fn Next(const char* pszName) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, pszName));
}

}  // namespace

extern "C" {

SQLRETURN SQL_API SQLGetInfo(SQLHDBC hDbc, SQLUSMALLINT nInfoType, SQLPOINTER pValue,
                             SQLSMALLINT cbValueMax, SQLSMALLINT* pcbValue) {
    using Fn = SQLRETURN(SQL_API*)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*);
    static const Fn next = Next<Fn>("SQLGetInfo");
    const SQLRETURN rc = next(hDbc, nInfoType, pValue, cbValueMax, pcbValue);
    if (g_bNoTransactions && nInfoType == SQL_TXN_CAPABLE && SQL_SUCCEEDED(rc) &&
        pValue != nullptr) {
        *static_cast<SQLUSMALLINT*>(pValue) = SQL_TC_NONE;
    }
    return rc;
}

SQLRETURN SQL_API SQLSetConnectOption(SQLHDBC hDbc, SQLUSMALLINT nOption, SQLULEN nValue) {
    using Fn = SQLRETURN(SQL_API*)(SQLHDBC, SQLUSMALLINT, SQLULEN);
    static const Fn next = Next<Fn>("SQLSetConnectOption");
    if (nOption == SQL_AUTOCOMMIT) {
        g_transactionCalls.push_back("autocommit " + std::to_string(nValue));
    }
    return next(hDbc, nOption, nValue);
}

SQLRETURN SQL_API SQLSetStmtOption(SQLHSTMT hStmt, SQLUSMALLINT nOption, SQLULEN nValue) {
    using Fn = SQLRETURN(SQL_API*)(SQLHSTMT, SQLUSMALLINT, SQLULEN);
    static const Fn next = Next<Fn>("SQLSetStmtOption");
    if (nOption == SQL_QUERY_TIMEOUT) {
        ++g_nQueryTimeoutCalls;
        if (g_bRefuseQueryTimeout) {
            return SQL_ERROR;
        }
    }
    return next(hStmt, nOption, nValue);
}

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT hStmt, SQLCHAR* pszSql, SQLINTEGER cbSql) {
    using Fn = SQLRETURN(SQL_API*)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
    static const Fn next = Next<Fn>("SQLExecDirect");
    ++g_nExecCalls;
    g_execTexts.emplace_back(reinterpret_cast<const char*>(pszSql),
                             cbSql == SQL_NTS ? std::strlen(reinterpret_cast<const char*>(pszSql))
                                              : static_cast<std::size_t>(cbSql));
    if (g_nStillExecuting > 0) {
        --g_nStillExecuting;
        return SQL_STILL_EXECUTING;
    }
    return next(hStmt, pszSql, cbSql);
}

SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT hStmt, SQLINTEGER nAttribute, SQLPOINTER pValue,
                                 SQLINTEGER cbValue) {
    using Fn = SQLRETURN(SQL_API*)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER);
    static const Fn next = Next<Fn>("SQLSetStmtAttr");
    if (nAttribute == SQL_ATTR_PARAMSET_SIZE) {
        const auto nSize = reinterpret_cast<SQLULEN>(pValue);
        if (g_bRefuseArraySize && nSize > 1) {
            return SQL_ERROR;
        }
        const SQLRETURN rc = next(hStmt, nAttribute, pValue, cbValue);
        if (SQL_SUCCEEDED(rc)) {
            g_nParamsetSize = nSize;
        }
        return rc;
    }
    return next(hStmt, nAttribute, pValue, cbValue);
}

SQLRETURN SQL_API SQLExecute(SQLHSTMT hStmt) {
    using Fn = SQLRETURN(SQL_API*)(SQLHSTMT);
    static const Fn next = Next<Fn>("SQLExecute");
    g_executeSizes.push_back(g_nParamsetSize);
    if (g_bFailFirstArray && g_nParamsetSize > 1) {
        // As a driver that does not take arrays after all: nothing executed, no row marked.
        g_bFailFirstArray = false;
        return SQL_ERROR;
    }
    return next(hStmt);
}

SQLRETURN SQL_API SQLTransact(SQLHENV hEnv, SQLHDBC hDbc, SQLUSMALLINT nType) {
    using Fn = SQLRETURN(SQL_API*)(SQLHENV, SQLHDBC, SQLUSMALLINT);
    static const Fn next = Next<Fn>("SQLTransact");
    g_transactionCalls.push_back("transact");
    return next(hEnv, hDbc, nType);
}

}  // extern "C"

namespace dbtest {
namespace {

const Rows kOld = {{"old", "1", "2", "3", "4", "5", "6", "7", "8", "9"}};

std::string InsertOf(const std::string& strFirst) {
    return "INSERT INTO ImportedPRs VALUES('" + strFirst +
           "', '', '', '', '', '', '', '', '', '');";
}

class NoTransactionTest : public CBackendTest {
protected:
    void SetUp() override {
        g_bNoTransactions = true;
        CBackendTest::SetUp();
    }
};

TEST_P(NoTransactionTest, SessionCommitsEachStatementAndTransactionCallsDoNothing) {
    m_pBackend->CreateTable();
    m_pBackend->Fill(kOld);
    CTrelliumDB db;
    ASSERT_EQ(db.OpenSession(m_pBackend->Uid(), m_pBackend->Pwd(), m_pBackend->Server(),
                             m_pBackend->Address()),
              0);
    EXPECT_FALSE(db.CanTransact());
    EXPECT_FALSE(db.BeginTransaction());
    db.ExecuteDirect(InsertOf("first"));
    EXPECT_EQ(m_pBackend->TableRows().size(), 2u) << "committed on its own";
    EXPECT_FALSE(db.RollbackTransaction());
    EXPECT_FALSE(db.CommitTransaction());
    EXPECT_EQ(m_pBackend->TableRows().size(), 2u);
    EXPECT_EQ(g_transactionCalls, std::vector<std::string>{});
    EXPECT_TRUE(m_reporter.Events().empty());
}

struct NoTransactionImportCase {
    const char* pszName;
    const char* pszSecondField0;  // "BAD" fails the second row
    int nResult;
    std::vector<std::uint32_t> reports;
    Rows stored;
};

TEST_P(NoTransactionTest, ImportCommitsRowByRowAndKeepsTheRowsBeforeAFailure) {
    const Rows fresh = {{"new-0", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
                        {"new-1", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
                        {"new-2", "b", "c", "d", "e", "f", "g", "h", "i", "j"}};
    const NoTransactionImportCase kCases[] = {
        {"all rows taken", "new-1", 0, {0x00001403}, fresh},
        {"second row refused", "BAD", 1, {0xC0001301}, {fresh[0]}},
    };
    for (const NoTransactionImportCase& c : kCases) {
        SCOPED_TRACE(c.pszName);
        m_pBackend->CreateTable(10, ", CHECK (Field0 <> 'BAD')");
        m_pBackend->Fill(kOld);
        std::string strCsv = "Col0,Col1,Col2,Col3,Col4,Col5,Col6,Col7,Col8,Col9\r\n";
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            strCsv +=
                (i == 1 ? std::string(c.pszSecondField0) : fresh[i][0]) + ",b,c,d,e,f,g,h,i,j\r\n";
        }
        m_pBackend->Dir().Write(CKestrin_SSApp::kSnapshotFile, strCsv);
        CPlatformImporterEnv machine;
        CKestrin_SSApp app(machine);
        ASSERT_EQ(app.Snapshot().Load(CKestrin_SSApp::kSnapshotFile, m_pBackend->WorkDir()), 0);
        m_reporter.Clear();
        g_transactionCalls.clear();
        EXPECT_EQ(app.ImportSnapshot(), c.nResult);
        EXPECT_EQ(m_reporter.Ids(), c.reports);
        EXPECT_EQ(m_pBackend->TableRows(), c.stored);
        EXPECT_EQ(g_transactionCalls, std::vector<std::string>{});
    }
}

class StatementAnswerTest : public CBackendTest {};

TEST_P(StatementAnswerTest, RefusedTimeoutIsNotAskedForAgainInThatSession) {
    g_bRefuseQueryTimeout = true;
    m_pBackend->CreateTable();
    CTrelliumDB db;
    for (const char* pszRow : {"first session", "second session"}) {
        ASSERT_EQ(db.OpenSession(m_pBackend->Uid(), m_pBackend->Pwd(), m_pBackend->Server(),
                                 m_pBackend->Address()),
                  0);
        EXPECT_TRUE(db.QueryTimeoutInUse());
        db.ExecuteDirect(InsertOf(pszRow));
        EXPECT_FALSE(db.QueryTimeoutInUse());
        db.ExecuteDirect(InsertOf(pszRow));
        db.CloseSession();
    }
    EXPECT_EQ(g_nQueryTimeoutCalls, 2) << "once per session";
    EXPECT_EQ(m_pBackend->TableRows().size(), 4u) << "every statement ran without a timeout";
    EXPECT_TRUE(m_reporter.Events().empty());
}

TEST_P(StatementAnswerTest, StillExecutingIsAskedAgainUntilTheStatementIsDone) {
    m_pBackend->CreateTable();
    CTrelliumDB db;
    ASSERT_EQ(db.OpenSession(m_pBackend->Uid(), m_pBackend->Pwd(), m_pBackend->Server(),
                             m_pBackend->Address()),
              0);
    g_nExecCalls = 0;
    g_nStillExecuting = 3;
    db.ExecuteDirect(InsertOf("once"));
    EXPECT_EQ(g_nExecCalls, 4);
    EXPECT_EQ(m_pBackend->TableRows(), (Rows{{"once", "", "", "", "", "", "", "", "", ""}}));
}

// How an import of three rows executes them, by what the driver and the data source
// answer: one array in a transaction where arrays work, one row per execution otherwise,
// and after an array refused at its first execution the same rows again one by one, in
// the same transaction.
struct ArrayAnswerCase {
    const char* pszName;
    bool bNoTransactions;
    bool bRefuseArraySize;
    bool bFailFirstArray;
    std::vector<SQLULEN> executeSizes;
};

TEST_P(StatementAnswerTest, RowsGoAsOneArrayWhereTheDriverTakesItAndOneByOneOtherwise) {
    const ArrayAnswerCase kCases[] = {
        {"SQLite as it is", false, false, false, {3}},
        {"no transactions", true, false, false, {1, 1, 1}},
        {"array size refused", false, true, false, {1, 1, 1}},
        {"first array execution refused", false, false, true, {3, 1, 1, 1}},
    };
    const Rows fresh = {{"new-0", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
                        {"new-1", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
                        {"new-2", "b", "c", "d", "e", "f", "g", "h", "i", "j"}};
    std::string strCsv = "Col0,Col1,Col2,Col3,Col4,Col5,Col6,Col7,Col8,Col9\r\n";
    for (const auto& row : fresh) {
        strCsv += row[0] + ",b,c,d,e,f,g,h,i,j\r\n";
    }
    for (const ArrayAnswerCase& c : kCases) {
        SCOPED_TRACE(c.pszName);
        m_pBackend->CreateTable();
        m_pBackend->Fill(kOld);
        m_pBackend->Dir().Write(CKestrin_SSApp::kSnapshotFile, strCsv);
        CPlatformImporterEnv machine;
        CKestrin_SSApp app(machine);
        ASSERT_EQ(app.Snapshot().Load(CKestrin_SSApp::kSnapshotFile, m_pBackend->WorkDir()), 0);
        m_reporter.Clear();
        g_bNoTransactions = c.bNoTransactions;
        g_bRefuseArraySize = c.bRefuseArraySize;
        g_bFailFirstArray = c.bFailFirstArray;
        g_execTexts.clear();
        g_executeSizes.clear();
        g_transactionCalls.clear();
        const int nResult = app.ImportSnapshot();
        g_bNoTransactions = false;
        g_bRefuseArraySize = false;
        g_bFailFirstArray = false;
        EXPECT_EQ(nResult, 0);
        EXPECT_EQ(m_reporter.Ids(), std::vector<std::uint32_t>{0x00001403});
        // No value travels in a statement text.
        EXPECT_EQ(g_execTexts, (std::vector<std::string>{CImportedPRs::kDeleteStatement}));
        EXPECT_EQ(g_executeSizes, c.executeSizes);
        if (!c.bNoTransactions) {
            EXPECT_EQ(g_transactionCalls,
                      (std::vector<std::string>{"autocommit 0", "transact", "autocommit 1"}));
        }
        EXPECT_EQ(m_pBackend->TableRows(), fresh);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, StatementAnswerTest, testing::Values(EBackend::kSqlite),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(Backends, NoTransactionTest, testing::Values(EBackend::kSqlite),
                         ParamName);

}  // namespace
}  // namespace dbtest
