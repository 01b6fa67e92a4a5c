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
// The prepared statement (Prepare(), used for the rows) lives beside these states:
//
//   nothing prepared --Prepare()--> prepared, with or without parameter arrays
//   prepared, with arrays --the first array fails with no row named--> prepared, one row
//                                                                     per execution
//   prepared (either) --FreePrepared(), Prepare() again, CloseSession()--> nothing prepared
//
// Bounds. Every call that waits for the server is bounded on the importer's side by the
// session's CStatementWatchdog (query timeout plus kWatchdogMarginSeconds): past it the
// connection's sockets are shut, the call fails as a lost connection, and the session can
// only be rolled back and closed.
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

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "importer/database/DBException.h"
#include "importer/database/StatementWatchdog.h"

class CTrelliumDB {
public:
    // The database the connection string names (its DATABASE item). The SQLite driver takes
    // it as the name of its database file, relative to the current folder.
    static constexpr const char* kDatabaseName = "Vardex_DEV";
    static constexpr SQLUINTEGER kLoginTimeoutSeconds = 15;
    static constexpr SQLUINTEGER kQueryTimeoutSeconds = 15;
    // The importer's own bound on every call that waits for the server: the query timeout
    // and this margin (see CStatementWatchdog).
    static constexpr SQLUINTEGER kWatchdogMarginSeconds = 3;
    // An array is sized so that it is expected to take about this long (from the time the
    // arrays before it took), so that arrays stay far inside the bound.
    static constexpr double kArrayTargetSeconds = 0.5;
    // Size of the buffer that receives the completed connection string.
    static constexpr int kCompletedConnectStringSize = 512;
    // Results read after one statement of ExecuteDirect() before its handle is freed.
    static constexpr std::size_t kMaxDrainedResults = 1024;
    // Parameter arrays: the most rows, and bytes of values, one execution carries.
    static constexpr std::size_t kDefaultArrayRows = 1000;
    static constexpr std::size_t kArrayBytes = std::size_t{1} << 20;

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

    // Prepares strSql, a statement of nParameters "?" parameters, on a statement handle the
    // session keeps until FreePrepared() or CloseSession(), and learns whether the driver
    // takes arrays of parameter rows (SQL_PARAM_ARRAY_ROW_COUNTS answered, SQL_ATTR_PARAMSET_SIZE
    // kept as asked, a row-status array and a processed-row count accepted). A statement
    // prepared before is freed first. Throws CDBException when the preparation fails (the
    // handle is then freed); the session stays open in the state it was in. Makes no report.
    void Prepare(const std::string& strSql, SQLUSMALLINT nParameters);

    // Executes the prepared statement once for each of nRows rows of values (row after row,
    // the prepared number of values each), every value bound as character input of its exact
    // byte length: nothing in a value is quoted, escaped or read as SQL. With parameter
    // arrays the rows go up to ArrayRows() (and kArrayBytes of values) per SQLExecute;
    // otherwise one SQLExecute per row. Should an array fail without a row marked as the
    // failing one (the driver did not take the array, could not say which row failed, or
    // the array ran out of time), the rows the driver did not count as done are executed
    // again one per call, in the same transaction, each with a bound of its own; after the
    // first array failing so, every later row goes one per call.
    //
    // Throws CDBException when a row fails (its diagnostics; *pnFailedRow its index in this
    // call), when the driver processed fewer rows than sent (*pnFailedRow the first one not
    // processed), or when nothing is prepared. Rows before the failing one may have been
    // executed and stay pending in the transaction: the caller rolls back. Each execution is
    // bounded: kQueryTimeoutSeconds, asked of the driver, and kWatchdogMarginSeconds more
    // enforced by
    // the session's own watchdog (the connection's sockets shut, or SQLCancel) should the
    // server not answer.
    void ExecutePrepared(const std::string_view* pValues, std::size_t nRows,
                         std::size_t* pnFailedRow);
    // Frees the prepared statement, if any.
    void FreePrepared();
    // Rows one execution of the prepared statement carries at most: 1 without arrays.
    std::size_t ArrayRows() const { return m_bArrays ? m_nArrayRows : 1; }
    // The most rows an array carries from the next Prepare() on: 1 (one row per call) until
    // set; the import asks for kDefaultArrayRows inside its transaction.
    void SetArrayRows(std::size_t nRows) { m_nArrayRows = nRows > 0 ? nRows : 1; }
    // Whether the latest Prepare() found parameter arrays usable and no execution has
    // refused them since.
    bool UsesParameterArrays() const { return m_bArrays; }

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
    // Reads what it needs of the columns of a statement's first result (the statement's
    // handle, the number of columns); SQL_SUCCESS, or the code of the call that failed.
    using ColumnReader = std::function<SQLRETURN(SQLHSTMT hStmt, SQLSMALLINT nColumns)>;
    // Allocates a statement handle, sets the query timeout and executes strSql; then reads
    // results until the driver has no more, at most nMaxResults of them. With bStrict a
    // failure while reading the results is a failure of the statements (a batch reports a
    // failing statement there); otherwise it only ends the reading. With pnColumns, the
    // first result's number of columns is stored there. With readColumns, the first result
    // is handed to it instead and the reading ends there, no row read: its failure, and a
    // failure to learn the number of columns, is a failure of the statement.
    void Execute(const std::string& strSql, std::size_t nMaxResults, bool bStrict,
                 SQLSMALLINT* pnColumns, const ColumnReader& readColumns = nullptr);
    // Sets the query timeout of hStmt, unless switched off.
    void SetQueryTimeout(SQLHSTMT hStmt);
    // Executes rows [nFirst, nFirst + nRows) of pValues as one array. True when done. False
    // when the array failed without a row marked as failing and the connection is still
    // there: *pnDone rows (from nFirst) were counted as done, the rest is to be executed
    // again one by one. Throws as ExecutePrepared.
    bool ExecuteArray(const std::string_view* pValues, std::size_t nFirst, std::size_t nRows,
                      std::size_t* pnDone, std::size_t* pnFailedRow);
    // Executes row nRow of pValues alone. Throws as ExecutePrepared.
    void ExecuteRow(const std::string_view* pValues, std::size_t nRow, std::size_t* pnFailedRow);
    // SQLExecute on the prepared handle, bounded by the watchdog.
    SQLRETURN RunExecute();
    // The watchdog's bound for one call.
    static std::chrono::milliseconds CallBound();
    // Ends the open transaction with nType (SQL_COMMIT or SQL_ROLLBACK).
    bool EndTransaction(SQLUSMALLINT nType);
    void FreeConnection();

    // The session states of the diagram above.
    enum class ESession { kClosed, kAutocommit, kInTransaction };
    // Moves to eNext along one of the diagram's arrows (checked in debug builds).
    void MoveTo(ESession eNext);

    std::string m_strConnectString;
    SQLHDBC m_hDbc;
    ESession m_eSession;
    bool m_bTransactions;
    bool m_bQueryTimeoutOff;
    // The prepared statement and what its executions use.
    SQLHSTMT m_hPrepared;
    SQLUSMALLINT m_nParameters;
    std::size_t m_nArrayRows;
    bool m_bArrays;
    bool m_bCounted;       // the driver keeps a processed count and a row status
    bool m_bArraysAsText;  // the driver would write an array's values into a statement text
    bool m_bArrayTried;    // an array execution has succeeded or failed on a row since Prepare()
    SQLULEN m_nProcessed;
    std::vector<SQLUSMALLINT> m_rowStatus;
    std::vector<char> m_arrayValues;
    std::vector<SQLLEN> m_arrayLengths;
    std::size_t m_nCurrentArrayRows;  // the size the next array is given
    SQLULEN m_nParamsetSize;          // the parameter-array size set on the statement
    CStatementWatchdog m_watchdog;
    CDBException m_transactionError;
};
