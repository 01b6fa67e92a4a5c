// The importer's ODBC session to the data source "Vardex", built directly on the ODBC
// driver manager with the ODBC 2 calls.
//
// Session states (each arrow is made by the function named on it):
//
//   Closed --OpenSession() == 0--> Open, autocommit on
//   Closed --OpenSession() == 1--> Closed (reported as 0xC0001600)
//   Open, autocommit on --BeginTransaction() == true--> Open, in a transaction
//   Open, in a transaction --CommitTransaction() / RollbackTransaction()--> Open, autocommit on
//   Open (either) --CloseSession() or destruction--> Closed
//
// A failing ExecuteDirect() leaves the state as it was. Without transaction support the
// session never leaves "autocommit on": each statement is committed on its own.
//
// Secrets. The connection string holds the database password. It lives only in
// m_strConnectString, from OpenSession() to CloseSession() (or to the failure of the open),
// and is overwritten before its memory is let go; the completed connection string that the
// driver hands back is overwritten as soon as the connect call returns. Neither is ever
// written to a report, a file or a message: failures carry only the driver's diagnostics.
//
// The ODBC environment is one per process, allocated by the first OpenSession() and freed
// when the last CTrelliumDB is destroyed.
#pragma once

#include <sql.h>

#include <cstddef>
#include <string>
#include <vector>

#include "importer/database/DBException.h"

class CTrelliumDB {
public:
    // The database the connection string names (its DATABASE item). The SQLite driver takes
    // it as the name of its database file, relative to the current folder.
    static constexpr const char* kDatabaseName = "Vardex_DEV";
    static constexpr SQLUINTEGER kLoginTimeoutSeconds = 15;
    static constexpr SQLUINTEGER kQueryTimeoutSeconds = 15;
    // Size of the buffer that receives the completed connection string.
    static constexpr int kCompletedConnectStringSize = 512;
    // Results read after one statement of ExecuteDirect() before its handle is freed.
    static constexpr std::size_t kMaxDrainedResults = 1024;

    CTrelliumDB();
    CTrelliumDB(const CTrelliumDB&) = delete;
    CTrelliumDB& operator=(const CTrelliumDB&) = delete;
    // Closes the session if it is still open (failures ignored); the last session of the
    // process frees the ODBC environment.
    virtual ~CTrelliumDB();

    // Builds the connection string from the four settings and connects without ever showing
    // a dialog (login timeout 15 s), checks the driver's conformance and learns whether the
    // data source supports transactions. 0 when the session is open. 1 when it is not: the
    // failure has been reported as 0xC0001600 with the database texts, no connection is left
    // allocated, and m_strConnectString has been wiped. Never throws.
    int OpenSession(const std::string& strUid, const std::string& strPwd,
                    const std::string& strServer, const std::string& strAddress);

    // Executes one statement on a statement handle of its own (query timeout 15 s unless the
    // driver refused it once this session), drains any results and frees the handle.
    // Throws CDBException when the allocation or the execution fails (or when the session is
    // not open); the handle has then been cancelled and freed and the session stays open in
    // the state it was in. Makes no report. With pnColumns, the number of columns of the
    // statement's first result is stored there (0 when it returns no rows).
    void ExecuteDirect(const std::string& strSql, SQLSMALLINT* pnColumns = nullptr);

    // Executes nStatements statements written one after the other in strSql (each ending
    // with ";") in one call, as ExecuteDirect() does, and reads the result of every one of
    // them. Throws CDBException with the texts of the first statement that failed, whether
    // the driver reports it at once or while its results are read; what the statements
    // before it did stays pending in the transaction, the ones after it did nothing (the
    // server stops at a failing statement of a batch). Only for sessions that CanBatch().
    void ExecuteBatch(const std::string& strSql, std::size_t nStatements);

    // Executes one query as ExecuteDirect() does and stores the names of its result's
    // columns, in order, in *pNames (as the driver describes them; at most 255 bytes each).
    // Reads no rows. Throws CDBException as ExecuteDirect() does.
    void ResultColumnNames(const std::string& strSql, std::vector<std::string>* pNames);

    // false (and nothing done) without transaction support; otherwise switches autocommit
    // off and says whether that succeeded.
    bool BeginTransaction();
    // false (and nothing done) without transaction support; otherwise commits, and says
    // whether the commit succeeded. A failed commit is rolled back (so nothing of the
    // transaction stays pending) and its database texts are kept for
    // LastTransactionError(). Autocommit is on again afterwards in every case.
    bool CommitTransaction();
    // As CommitTransaction(), with a rollback.
    bool RollbackTransaction();
    // Disconnects and frees the connection when open (results ignored) and wipes the
    // connection string. Does nothing on a closed session.
    void CloseSession();

    bool IsOpen() const { return m_hDbc != SQL_NULL_HDBC; }
    bool CanTransact() const { return m_bTransactions; }
    // Whether the driver takes several statements in one call and answers each with a result
    // of its own (SQL_BATCH_SUPPORT holds SQL_BS_ROW_COUNT_EXPLICIT). The SQLite driver does
    // not ("only one SQL statement allowed"); psqlODBC does.
    bool CanBatch() const { return m_bBatches; }
    bool QueryTimeoutInUse() const { return !m_bQueryTimeoutOff; }
    // The database texts of the latest failed commit or rollback (empty before any).
    const CDBException& LastTransactionError() const { return m_transactionError; }

    // What the driver manager's configuration says of the data source strDsn (its name
    // matched ignoring letter case), without connecting: false when there is no such data
    // source. *pstrDriver: the driver it names; *pstrLibrary: that driver's library (the
    // "Driver" entry of its driver section, or the name itself when it is a path; empty when
    // not known). Reads only the configuration; never throws.
    bool DescribeDataSource(const std::string& strDsn, std::string* pstrDriver,
                            std::string* pstrLibrary);

    // The connection string for the four settings. A setting is inserted verbatim unless it
    // holds ";", "{" or "}" or starts or ends with a blank; such a setting is written as a
    // braced value ("{", the text with each "}" doubled, "}"), so no setting can add items.
    // The result holds the password: the caller wipes it (platform::posix::SecureWipe).
    static std::string BuildConnectString(const std::string& strUid, const std::string& strPwd,
                                          const std::string& strServer,
                                          const std::string& strAddress);

private:
    // Allocates the environment if needed and the connection, connects, checks conformance
    // and transaction support. Throws CDBException; frees the connection before it does.
    void Connect();
    // The texts of the failed call rc on the connection (or hStmt), as an exception.
    CDBException Failure(SQLRETURN rc, SQLHSTMT hStmt = SQL_NULL_HSTMT) const;
    // Allocates a statement handle, sets the query timeout and executes strSql; then reads
    // results until the driver has no more, at most nMaxResults of them. With bStrict a
    // failure while reading the results is a failure of the statements (a batch reports a
    // failing statement there); otherwise it only ends the reading. With pnColumns, the
    // first result's number of columns is stored there.
    void Execute(const std::string& strSql, std::size_t nMaxResults, bool bStrict,
                 SQLSMALLINT* pnColumns);
    // Ends the open transaction with nType (SQL_COMMIT or SQL_ROLLBACK).
    bool EndTransaction(SQLUSMALLINT nType);
    void FreeConnection();

    std::string m_strConnectString;
    SQLHDBC m_hDbc;
    bool m_bTransactions;
    bool m_bBatches;
    bool m_bQueryTimeoutOff;
    CDBException m_transactionError;
};
