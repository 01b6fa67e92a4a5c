#include "importer/database/TrelliumDB.h"

#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "importer/reports/LogEvent.h"
#include "platform/PosixFile.h"

namespace {

// The process's ODBC environment and the number of live sessions that share it.
std::mutex g_envMutex;
SQLHENV g_hEnv = SQL_NULL_HENV;
int g_nSessions = 0;

SQLHENV Environment() {
    std::lock_guard<std::mutex> lock(g_envMutex);
    return g_hEnv;
}

// Allocates the environment on first use. Throws CDBException when that fails.
SQLHENV AcquireEnvironment() {
    std::lock_guard<std::mutex> lock(g_envMutex);
    if (g_hEnv == SQL_NULL_HENV) {
        SQLHENV hEnv = SQL_NULL_HENV;
        const SQLRETURN rc = SQLAllocEnv(&hEnv);
        if (!SQL_SUCCEEDED(rc)) {
            // No environment handle means no diagnostics to read.
            throw CDBException(rc, "", "");
        }
        g_hEnv = hEnv;
    }
    return g_hEnv;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool NeedsBraces(const std::string& strValue) {
    if (strValue.empty()) {
        return false;
    }
    if (IsBlank(strValue.front()) || IsBlank(strValue.back())) {
        return true;
    }
    return strValue.find_first_of(";{}") != std::string::npos;
}

std::size_t EncodedSize(const std::string& strValue) {
    if (!NeedsBraces(strValue)) {
        return strValue.size();
    }
    std::size_t n = strValue.size() + 2;
    for (const char c : strValue) {
        if (c == '}') {
            ++n;
        }
    }
    return n;
}

// Appends in place, so that no temporary copy of a secret is made.
void AppendValue(std::string& strOut, const std::string& strValue) {
    if (!NeedsBraces(strValue)) {
        strOut += strValue;
        return;
    }
    strOut += '{';
    for (const char c : strValue) {
        strOut += c;
        if (c == '}') {
            strOut += '}';
        }
    }
    strOut += '}';
}

constexpr const char* kConnectBeforeServer =
    "DSN=Vardex;Description=Kestrin Snapshot Import Tool;SERVER=";
constexpr const char* kConnectBeforeAddress =
    ";APP=Kestrin Snapshot;WSID=Localhost;DATABASE=Vardex_DEV;NETWORK=DBMSSOCN;Address=";
constexpr const char* kConnectBeforeUid = ";UID=";
constexpr const char* kConnectBeforePwd = ";PWD=";
constexpr const char* kConnectEnd = ";";

}  // namespace

CTrelliumDB::CTrelliumDB()
    : m_hDbc(SQL_NULL_HDBC), m_bTransactions(false), m_bBatches(false), m_bQueryTimeoutOff(false) {
    std::lock_guard<std::mutex> lock(g_envMutex);
    ++g_nSessions;
}

CTrelliumDB::~CTrelliumDB() {
    CloseSession();
    platform::posix::SecureWipe(m_strConnectString);
    std::lock_guard<std::mutex> lock(g_envMutex);
    if (--g_nSessions == 0 && g_hEnv != SQL_NULL_HENV) {
        static_cast<void>(SQLFreeEnv(g_hEnv));
        g_hEnv = SQL_NULL_HENV;
    }
}

std::string CTrelliumDB::BuildConnectString(const std::string& strUid, const std::string& strPwd,
                                            const std::string& strServer,
                                            const std::string& strAddress) {
    const std::string strParts[] = {kConnectBeforeServer, kConnectBeforeAddress, kConnectBeforeUid,
                                    kConnectBeforePwd, kConnectEnd};
    std::size_t nSize = 0;
    for (const std::string& strPart : strParts) {
        nSize += strPart.size();
    }
    nSize += EncodedSize(strServer) + EncodedSize(strAddress) + EncodedSize(strUid) +
             EncodedSize(strPwd);
    std::string strOut;
    strOut.reserve(nSize);
    strOut += kConnectBeforeServer;
    AppendValue(strOut, strServer);
    strOut += kConnectBeforeAddress;
    AppendValue(strOut, strAddress);
    strOut += kConnectBeforeUid;
    AppendValue(strOut, strUid);
    strOut += kConnectBeforePwd;
    AppendValue(strOut, strPwd);
    strOut += kConnectEnd;
    return strOut;
}

int CTrelliumDB::OpenSession(const std::string& strUid, const std::string& strPwd,
                             const std::string& strServer, const std::string& strAddress) {
    CloseSession();
    platform::posix::SecureWipe(m_strConnectString);
    m_strConnectString = BuildConnectString(strUid, strPwd, strServer, strAddress);
    try {
        Connect();
    } catch (const CDBException& error) {
        LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_DATABASE_SESSION, DB_OPEN_FAILED, "%s%s",
                 error.m_strStateText.c_str(), error.m_strMessageText.c_str());
        platform::posix::SecureWipe(m_strConnectString);
        return 1;
    }
    return 0;
}

CDBException CTrelliumDB::Failure(SQLRETURN rc, SQLHSTMT hStmt) const {
    return CDBException::FromDiagnostics(rc, Environment(), m_hDbc, hStmt);
}

void CTrelliumDB::FreeConnection() {
    if (m_hDbc != SQL_NULL_HDBC) {
        static_cast<void>(SQLFreeConnect(m_hDbc));
        m_hDbc = SQL_NULL_HDBC;
    }
}

void CTrelliumDB::Connect() {
    const SQLHENV hEnv = AcquireEnvironment();
    m_bTransactions = false;
    m_bBatches = false;
    m_bQueryTimeoutOff = false;

    SQLRETURN rc = SQLAllocConnect(hEnv, &m_hDbc);
    if (!SQL_SUCCEEDED(rc)) {
        m_hDbc = SQL_NULL_HDBC;
        throw CDBException::FromDiagnostics(rc, hEnv, SQL_NULL_HDBC, SQL_NULL_HSTMT);
    }
    // A driver that cannot bound the login wait still gets to try.
    static_cast<void>(SQLSetConnectOption(m_hDbc, SQL_LOGIN_TIMEOUT, kLoginTimeoutSeconds));

    SQLCHAR szCompleted[kCompletedConnectStringSize] = {};
    SQLSMALLINT cbCompleted = 0;
    rc = SQLDriverConnect(m_hDbc, nullptr, reinterpret_cast<SQLCHAR*>(m_strConnectString.data()),
                          SQL_NTS, szCompleted, static_cast<SQLSMALLINT>(sizeof(szCompleted)),
                          &cbCompleted, SQL_DRIVER_NOPROMPT);
    // The completed string repeats the password; nothing of it is used.
    platform::posix::SecureWipe(szCompleted, sizeof(szCompleted));
    if (!SQL_SUCCEEDED(rc)) {
        CDBException error = Failure(rc);
        FreeConnection();
        throw error;
    }

    try {
        SQLSMALLINT nApi = 0;
        rc = SQLGetInfo(m_hDbc, SQL_ODBC_API_CONFORMANCE, &nApi, sizeof(nApi), nullptr);
        if (!SQL_SUCCEEDED(rc)) {
            throw Failure(rc);
        }
        if (nApi < SQL_OAC_LEVEL1) {
            throw CDBException(CDBException::kApiConformance, "", "");
        }
        SQLSMALLINT nSql = 0;
        rc = SQLGetInfo(m_hDbc, SQL_ODBC_SQL_CONFORMANCE, &nSql, sizeof(nSql), nullptr);
        if (!SQL_SUCCEEDED(rc)) {
            throw Failure(rc);
        }
        if (nSql < SQL_OSC_MINIMUM) {
            throw CDBException(CDBException::kSqlConformance, "", "");
        }
    } catch (const CDBException&) {
        static_cast<void>(SQLDisconnect(m_hDbc));
        FreeConnection();
        throw;
    }

    SQLUSMALLINT nTxn = SQL_TC_NONE;
    rc = SQLGetInfo(m_hDbc, SQL_TXN_CAPABLE, &nTxn, sizeof(nTxn), nullptr);
    m_bTransactions = SQL_SUCCEEDED(rc) && nTxn != SQL_TC_NONE;

    SQLUINTEGER nBatch = 0;
    rc = SQLGetInfo(m_hDbc, SQL_BATCH_SUPPORT, &nBatch, sizeof(nBatch), nullptr);
    m_bBatches = SQL_SUCCEEDED(rc) && (nBatch & SQL_BS_ROW_COUNT_EXPLICIT) != 0;
}

void CTrelliumDB::ExecuteDirect(const std::string& strSql, SQLSMALLINT* pnColumns) {
    Execute(strSql, kMaxDrainedResults, false, pnColumns);
}

void CTrelliumDB::ExecuteBatch(const std::string& strSql, std::size_t nStatements) {
    // One result per statement, and a last call that says there are no more.
    Execute(strSql, nStatements + 1, true, nullptr);
}

void CTrelliumDB::Execute(const std::string& strSql, std::size_t nMaxResults, bool bStrict,
                          SQLSMALLINT* pnColumns) {
    if (!IsOpen()) {
        throw CDBException(SQL_INVALID_HANDLE, "", "");
    }
    SQLHSTMT hStmt = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocStmt(m_hDbc, &hStmt);
    if (!SQL_SUCCEEDED(rc)) {
        throw Failure(rc);
    }
    if (!m_bQueryTimeoutOff) {
        rc = SQLSetStmtOption(hStmt, SQL_QUERY_TIMEOUT, kQueryTimeoutSeconds);
        if (!SQL_SUCCEEDED(rc)) {
            m_bQueryTimeoutOff = true;
        }
    }
    // The diagnostics go with the handle, so they are read before it is freed.
    const auto fail = [&](SQLRETURN rcFailed) {
        CDBException error = Failure(rcFailed, hStmt);
        static_cast<void>(SQLCancel(hStmt));
        static_cast<void>(SQLFreeStmt(hStmt, SQL_DROP));
        return error;
    };

    // Without asynchronous mode a driver never answers "still executing"; should one do it
    // anyway, the wait is bounded by the query timeout and a margin.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kQueryTimeoutSeconds + 5);
    auto* pszSql = reinterpret_cast<SQLCHAR*>(const_cast<char*>(strSql.c_str()));
    rc = SQLExecDirect(hStmt, pszSql, SQL_NTS);
    while (rc == SQL_STILL_EXECUTING && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rc = SQLExecDirect(hStmt, pszSql, SQL_NTS);
    }
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA_FOUND) {
        throw fail(rc);
    }

    // Read whatever the statements returned, one result after the other.
    for (std::size_t nResults = 0; nResults < nMaxResults; ++nResults) {
        SQLSMALLINT nColumns = 0;
        rc = SQLNumResultCols(hStmt, &nColumns);
        if (!SQL_SUCCEEDED(rc)) {
            if (bStrict) {
                throw fail(rc);
            }
            break;
        }
        if (pnColumns != nullptr && nResults == 0) {
            *pnColumns = nColumns;
        }
        if (nColumns > 0) {
            do {
                rc = SQLFetch(hStmt);
            } while (SQL_SUCCEEDED(rc));
        }
        rc = SQLMoreResults(hStmt);
        if (rc == SQL_NO_DATA_FOUND) {
            break;
        }
        if (!SQL_SUCCEEDED(rc)) {
            if (bStrict) {
                throw fail(rc);
            }
            break;
        }
    }
    static_cast<void>(SQLFreeStmt(hStmt, SQL_DROP));
}

namespace {

bool EqualsIgnoringCase(const std::string& strLeft, const char* pszRight) {
    const std::string strRight = pszRight;
    if (strLeft.size() != strRight.size()) {
        return false;
    }
    for (std::string::size_type i = 0; i < strLeft.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        };
        if (lower(strLeft[i]) != lower(strRight[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool CTrelliumDB::DescribeDataSource(const std::string& strDsn, std::string* pstrDriver,
                                     std::string* pstrLibrary) {
    pstrDriver->clear();
    pstrLibrary->clear();
    SQLHENV hEnv = SQL_NULL_HENV;
    try {
        hEnv = AcquireEnvironment();
    } catch (const CDBException&) {
        return false;
    }
    SQLCHAR szName[SQL_MAX_DSN_LENGTH + 1] = {};
    SQLCHAR szText[1024] = {};
    SQLSMALLINT cbName = 0;
    SQLSMALLINT cbText = 0;
    bool bFound = false;
    for (SQLUSMALLINT nDirection = SQL_FETCH_FIRST;; nDirection = SQL_FETCH_NEXT) {
        const SQLRETURN rc = SQLDataSources(hEnv, nDirection, szName, sizeof(szName), &cbName,
                                            szText, sizeof(szText), &cbText);
        if (!SQL_SUCCEEDED(rc)) {
            break;
        }
        // Only the first entry of a name counts, as for the driver manager's connect.
        if (!bFound && EqualsIgnoringCase(reinterpret_cast<const char*>(szName), strDsn.c_str())) {
            bFound = true;
            *pstrDriver = reinterpret_cast<const char*>(szText);
        }
    }
    if (!bFound) {
        return false;
    }
    if (!pstrDriver->empty() && pstrDriver->front() == '/') {
        *pstrLibrary = *pstrDriver;
        return true;
    }
    bool bDriverFound = false;
    for (SQLUSMALLINT nDirection = SQL_FETCH_FIRST;; nDirection = SQL_FETCH_NEXT) {
        SQLCHAR szDriver[256] = {};
        SQLSMALLINT cbDriver = 0;
        SQLSMALLINT cbAttributes = 0;
        const SQLRETURN rc = SQLDrivers(hEnv, nDirection, szDriver, sizeof(szDriver), &cbDriver,
                                        szText, sizeof(szText), &cbAttributes);
        if (!SQL_SUCCEEDED(rc)) {
            break;
        }
        if (bDriverFound ||
            !EqualsIgnoringCase(reinterpret_cast<const char*>(szDriver), pstrDriver->c_str())) {
            continue;
        }
        bDriverFound = true;
        // The attributes: "key=value" entries, each ended by a NUL.
        const std::string::size_type nAttributes =
            cbAttributes < 0
                ? 0
                : std::min<std::string::size_type>(
                      static_cast<std::string::size_type>(cbAttributes), sizeof(szText));
        const std::string strAttributes(reinterpret_cast<const char*>(szText), nAttributes);
        std::string::size_type nStart = 0;
        while (nStart < strAttributes.size()) {
            std::string::size_type nEnd = strAttributes.find('\0', nStart);
            if (nEnd == std::string::npos) {
                nEnd = strAttributes.size();
            }
            const std::string strEntry = strAttributes.substr(nStart, nEnd - nStart);
            if (strEntry.compare(0, 7, "Driver=") == 0) {
                *pstrLibrary = strEntry.substr(7);
            }
            nStart = nEnd + 1;
        }
    }
    return true;
}

bool CTrelliumDB::BeginTransaction() {
    if (!IsOpen() || !m_bTransactions) {
        return false;
    }
    const SQLRETURN rc = SQLSetConnectOption(m_hDbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
    return SQL_SUCCEEDED(rc);
}

bool CTrelliumDB::EndTransaction(SQLUSMALLINT nType) {
    if (!IsOpen() || !m_bTransactions) {
        return false;
    }
    const SQLRETURN rc = SQLTransact(Environment(), m_hDbc, nType);
    const bool bDone = SQL_SUCCEEDED(rc);
    if (!bDone) {
        m_transactionError = Failure(rc);
        // Switching autocommit on commits whatever is still pending, so a transaction whose
        // commit failed is rolled back first.
        static_cast<void>(SQLTransact(Environment(), m_hDbc, SQL_ROLLBACK));
    }
    static_cast<void>(SQLSetConnectOption(m_hDbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON));
    return bDone;
}

bool CTrelliumDB::CommitTransaction() {
    return EndTransaction(SQL_COMMIT);
}

bool CTrelliumDB::RollbackTransaction() {
    return EndTransaction(SQL_ROLLBACK);
}

void CTrelliumDB::CloseSession() {
    if (IsOpen()) {
        static_cast<void>(SQLDisconnect(m_hDbc));
        FreeConnection();
    }
    m_bTransactions = false;
    platform::posix::SecureWipe(m_strConnectString);
}

void CTrelliumDB::ResultColumnNames(const std::string& strSql, std::vector<std::string>* pNames) {
    if (!IsOpen()) {
        throw CDBException(SQL_INVALID_HANDLE, "", "");
    }
    SQLHSTMT hStmt = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocStmt(m_hDbc, &hStmt);
    if (!SQL_SUCCEEDED(rc)) {
        throw Failure(rc);
    }
    const auto fail = [&](SQLRETURN rcFailed) {
        CDBException error = Failure(rcFailed, hStmt);
        static_cast<void>(SQLCancel(hStmt));
        static_cast<void>(SQLFreeStmt(hStmt, SQL_DROP));
        return error;
    };
    if (!m_bQueryTimeoutOff &&
        !SQL_SUCCEEDED(SQLSetStmtOption(hStmt, SQL_QUERY_TIMEOUT, kQueryTimeoutSeconds))) {
        m_bQueryTimeoutOff = true;
    }
    auto* pszSql = reinterpret_cast<SQLCHAR*>(const_cast<char*>(strSql.c_str()));
    rc = SQLExecDirect(hStmt, pszSql, SQL_NTS);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA_FOUND) {
        throw fail(rc);
    }
    SQLSMALLINT nColumns = 0;
    rc = SQLNumResultCols(hStmt, &nColumns);
    if (!SQL_SUCCEEDED(rc)) {
        throw fail(rc);
    }
    std::vector<std::string> names;
    for (SQLUSMALLINT nColumn = 1; nColumn <= static_cast<SQLUSMALLINT>(nColumns); ++nColumn) {
        SQLCHAR szName[256] = {};
        SQLSMALLINT nLength = 0;
        SQLSMALLINT nType = 0;
        SQLULEN nSize = 0;
        SQLSMALLINT nDigits = 0;
        SQLSMALLINT nNullable = 0;
        rc = SQLDescribeCol(hStmt, nColumn, szName, sizeof(szName), &nLength, &nType, &nSize,
                            &nDigits, &nNullable);
        if (!SQL_SUCCEEDED(rc)) {
            throw fail(rc);
        }
        const std::size_t nKept =
            nLength < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(nLength), 255);
        names.emplace_back(reinterpret_cast<const char*>(szName), nKept);
    }
    static_cast<void>(SQLFreeStmt(hStmt, SQL_CLOSE));
    static_cast<void>(SQLFreeStmt(hStmt, SQL_DROP));
    *pNames = std::move(names);
}
