// One real database behind the data source "Vardex", set up for one test: its own ODBC
// configuration files (ODBCSYSINI / ODBCINI point at them while the object lives), its own
// working folder (the current folder while the object lives, because the SQLite driver
// opens "Vardex_DEV" there), and a connection of its own for setting up and checking the
// table.
//
//   SQLite:     Debian's SQLite3 driver; the database file "Vardex_DEV" in the folder.
//   PostgreSQL: psqlODBC "PostgreSQL ANSI" against the cluster of scripts/pg-cluster.sh,
//               found through KESTRIN_PG_HOST, _PORT, _USER and _PASSWORD. Without them the
//               backend is not available (a test skips, unless KESTRIN_REQUIRE_PG=1).
//   MariaDB:    MariaDB Connector/ODBC, registered here as "MariaDB", against the server of
//               scripts/mariadb-server.sh, found through KESTRIN_MARIADB_HOST, _PORT, _USER
//               and _PASSWORD (skipped without them unless KESTRIN_REQUIRE_MARIADB=1).
//
// The driver manager keeps the configuration it has read for a while, so one process
// should use one CTestBackend configuration (CTest runs each test in a process of its own).
#pragma once

#include <sql.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace dbtest {

enum class EBackend { kSqlite, kPostgres, kMariaDb };

std::string BackendName(EBackend eBackend);
// For test names and messages.
void PrintTo(EBackend eBackend, std::ostream* pOut);
// Whether the run demands the back-end (KESTRIN_REQUIRE_PG=1, KESTRIN_REQUIRE_MARIADB=1), so
// that a test fails instead of skipping when it is not available.
bool IsRequired(EBackend eBackend);

// The back-end this test program was built for (one per program, so that only the
// PostgreSQL program needs the lock on the shared database).
inline std::vector<EBackend> CompiledBackends() {
#if defined(KESTRIN_DB_TEST_POSTGRES)
    return {EBackend::kPostgres};
#elif defined(KESTRIN_DB_TEST_MARIADB)
    return {EBackend::kMariaDb};
#else
    return {EBackend::kSqlite};
#endif
}

using Rows = std::vector<std::vector<std::string>>;

class CTestBackend {
public:
    explicit CTestBackend(EBackend eBackend);
    CTestBackend(const CTestBackend&) = delete;
    CTestBackend& operator=(const CTestBackend&) = delete;
    ~CTestBackend();

    // Writes the configuration and enters the working folder. strDsnExtra is added to the
    // data source entry (e.g. "FKSupport=1\n"); without bRegister the data source "Vardex"
    // is left out of the configuration. PostgreSQL and MariaDB: strSessionSql (e.g. "SET
    // log_statement TO 'all'") is run first by every connection. False with the reason when
    // the back-end cannot be used here.
    bool Prepare(std::string& strWhyNot, const std::string& strDsnExtra = "", bool bRegister = true,
                 const std::string& strSessionSql = "");

    EBackend Kind() const { return m_eBackend; }
    bool IsPostgres() const { return m_eBackend == EBackend::kPostgres; }
    bool IsMariaDb() const { return m_eBackend == EBackend::kMariaDb; }
    // A database server with logins (not the SQLite file).
    bool IsServer() const { return m_eBackend != EBackend::kSqlite; }
    const std::string& WorkDir() const { return m_dir.Path(); }
    const testsupport::CTempDir& Dir() const { return m_dir; }
    std::string OdbcSysIni() const { return m_dir.Path() + "/odbc"; }
    std::string OdbcIni() const { return m_dir.Path() + "/odbc/user.ini"; }

    // The importer's four database settings that reach this database.
    std::string Uid() const { return m_strUid; }
    std::string Pwd() const { return m_strPwd; }
    std::string Server() const { return m_strServer; }
    std::string Address() const { return m_strAddress; }

    // Runs SQL on the set-up connection (autocommit). False with the driver's message.
    bool Exec(const std::string& strSql, std::string* pstrError = nullptr);
    // Each row of a query, every column as text ("<NULL>" for NULL).
    Rows Query(const std::string& strSql);
    // ImportedPRs read back byte for byte (ten columns), rows sorted.
    Rows TableRows(int nColumns = 10);
    // Drops ImportedPRs (and what the tests hang on it) and creates it with nColumns text
    // columns Field0.., followed by strExtra inside the column list (constraints).
    void CreateTable(int nColumns = 10, const std::string& strExtra = "");
    // Inserts rows through the set-up connection.
    void Fill(const Rows& rows);
    // Closes the set-up connection (it is opened again on demand).
    void Disconnect();

private:
    void Connect();
    std::string HexOf(const std::string& strColumn) const;

    EBackend m_eBackend;
    testsupport::CTempDir m_dir;
    std::unique_ptr<testsupport::CScopedEnv> m_pSysIni;
    std::unique_ptr<testsupport::CScopedEnv> m_pUserIni;
    std::string m_strOldDir;
    std::string m_strUid;
    std::string m_strPwd;
    std::string m_strServer;
    std::string m_strAddress;
    SQLHENV m_hEnv;
    SQLHDBC m_hDbc;
};

// Decodes upper- or lower-case hex text.
std::string FromHex(const std::string& strHex);

}  // namespace dbtest
