// Import benchmark: the importer against each database's own bulk loader, on the same rows
// (each with a quote and a backslash) and the same server, in alternating turns.
//
//   bench_db_import [--rows N] [--rounds R] [--backend sqlite|postgres|mariadb|all]
//                   [--network loopback|proxy|both] [--delay-us D] [--array ROWS]
//                   [--pg-dsn LINE] [--no-baseline]
//
// Each round runs CKestrin_SSApp::ImportSnapshot() on the loaded N-row snapshot (default
// 100,000; the time from the rows read to the commit), the importer again with one row per
// execution (unless --no-baseline), and the bulk loader: `sqlite3 .import`, `psql \copy`,
// `LOAD DATA LOCAL INFILE` through the mariadb client, each in one transaction with the
// DELETE. Prints the medians of R rounds (default 5, 3 through the proxy) and the ratio
// importer / bulk loader with its target (SQLite <= 4, PostgreSQL <= 9, MariaDB <= 2).
// SQLite also runs a bare ODBC loop of one INSERT text per row (quotes doubled), the way rows
// were sent before they were bound: the importer is to be no slower than that.
// "proxy" (PostgreSQL) routes every connection, psql's included, through a loopback proxy
// that delays each direction by D microseconds (default 500; bench/proxy). --array sets the
// most rows per parameter array (default 1000); --pg-dsn adds a line to PostgreSQL's data
// source entry (e.g. Protocol=7.4-1, psqlODBC without its savepoint per execution).
//
// Servers: the PostgreSQL cluster named by KESTRIN_PG_*, and the MariaDB server named by
// KESTRIN_MARIADB_*, or else throwaway ones (scripts/pg-cluster.sh, scripts/mariadb-server.sh
// without its general log), stopped at the end. Memory is hot: the snapshot is loaded once
// and each server has taken the table before the first timed round. Each back-end and
// network runs in a process of its own, because the driver manager keeps the configuration
// it has read. Passwords reach the client programs through their environment or an option
// file of mode 600, never their arguments.
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/proxy/DelayProxy.h"
#include "importer/Kestrin_SS.h"
#include "importer/PlatformImporterEnv.h"
#include "importer/database/ImportedPRs.h"
#include "importer/database/TrelliumDB.h"
#include "importer/reports/EventReporter.h"

namespace {

// Measures the importer against each database's bulk loader by filling one table in turns and
// comparing median times. The process is either a parent, which starts the servers and runs this
// program again for each back-end and network, or a child that does a single run. A run first
// writes an ODBC configuration and enters its scratch directory, then creates the table, loads the
// generated snapshot and starts the timed rounds. The steps share state through environment
// variables (server coordinates, ODBC paths, the psql password) and the working directory, so
// configuration must precede the first connection. Failures travel as exceptions to main, which
// stops the servers this process started.
class CDiscardingReporter : public CEventReporter {
public:
    void ReportEvent(std::uint16_t, std::uint16_t, std::uint32_t dwEventId,
                     const std::vector<std::string>& strings) override {
        m_dwLast = dwEventId;
        // Either of the two top bits, which carry the severity, is enough to print the report.
        // 0x00001403, the identifier Importer expects at the end, has neither and stays silent, so
        // normal rounds write nothing here.
        if ((dwEventId & 0xC0000000u) != 0) {
            std::fprintf(stderr, "report 0x%08X:", dwEventId);
            for (const std::string& str : strings) {
                std::fprintf(stderr, " %s", str.c_str());
            }
            std::fprintf(stderr, "\n");
        }
    }
    // Identifier of the latest report; Importer reads it after each import to tell how the import
    // ended.
    std::uint32_t m_dwLast = 0;
};

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// An unset variable and an empty one give the same result, so an empty port variable also makes
// StartCluster and StartMariaDb start a server of their own.
std::string Env(const char* pszName) {
    const char* psz = std::getenv(pszName);
    return psz != nullptr ? psz : "";
}

void WriteFile(const std::string& strPath, const std::string& strText) {
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out << strText;
    if (!out) {
        throw std::runtime_error("cannot write " + strPath);
    }
}

// Runs a shell command line made only of our own fixed words and paths; secrets go through
// the environment. Returns the exit status.
int Shell(const std::string& strCommand) {
    const int n = std::system(strCommand.c_str());
    // std::system returns a wait status, not an exit code. A shell that was killed by a signal or
    // could not be created gives -1, which callers treat as a failure like any nonzero status.
    return WIFEXITED(n) ? WEXITSTATUS(n) : -1;
}

enum class EKind { kSqlite, kPostgres, kMariaDb };

// strServer goes into the ODBC configuration and, with strAddress, into the connect string.
// strAddress is "host,port" for PostgreSQL and the host alone for MariaDB; SQLite leaves all five
// connection fields empty. strName also becomes part of the scratch directory's name.
struct Backend {
    std::string strName;
    EKind eKind;
    std::string strUid, strPwd, strServer, strAddress, strPort;
};

std::string MakeCsv(std::size_t nRows) {
    std::string strCsv = "ID,Title,State,Owner,Opened,Closed,Priority,Area,Release,Notes\r\n";
    // The row number occurs four times in a row: row 7 takes 84 bytes and a six-digit row 84 + 4 *
    // 5 = 104, so 110 bytes per row spare the string from growing at the default size.
    strCsv.reserve(nRows * 110);
    for (std::size_t i = 0; i < nRows; ++i) {
        // The comma inside the last field makes its quotes necessary, and Closed is left empty.
        // The line ends in CR LF, which the LOAD DATA statement in BulkLoad names as its
        // terminator.
        strCsv += std::to_string(i) + ",\"Problem report " + std::to_string(i) +
                  "\",open,ann,2024-01-02,,1,core,C:\\temp\\" + std::to_string(i) +
                  ",\"O'Brien's note, row " + std::to_string(i) + "\"\r\n";
    }
    return strCsv;
}

// One INSERT text per row with its quotes doubled, as rows were sent before they were bound.
std::vector<std::string> Statements(const CCSVFile& csv) {
    std::vector<std::string> statements;
    statements.reserve(csv.GetRowCount());
    for (std::uint32_t nRow = 0; nRow < csv.GetRowCount(); ++nRow) {
        std::string strSql = "INSERT INTO ImportedPRs VALUES(";
        // Ten is the number of columns MakeCsv writes and CreateTable declares; the three must
        // change together.
        for (std::uint32_t nField = 0; nField < 10; ++nField) {
            strSql += nField > 0 ? ", '" : "'";
            // The apostrophe is both the character to escape and its prefix, so O'Brien's becomes
            // O''Brien''s. That is the quoting SQLite expects, and Run builds these texts for
            // SQLite alone.
            strSql += csv.GetEscapedField(nRow, nField, '\'', "'");
            strSql += "'";
        }
        strSql += ");";
        statements.push_back(std::move(strSql));
    }
    return statements;
}

void Check(SQLRETURN rc, const char* pszWhat) {
    // ODBC defines SQL_NO_DATA as the result of a DELETE that matches no row, so an empty table
    // does not count as a failure.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
        throw std::runtime_error(std::string("bare loop: ") + pszWhat + " failed");
    }
}

// The clock covers connecting, the DELETE, every INSERT, the commit and disconnecting. The
// statement texts are built by the caller beforehand, so the cost of composing them is left out of
// this figure.
double BareLoop(const Backend& backend, const std::vector<std::string>& statements) {
    const auto start = std::chrono::steady_clock::now();
    SQLHENV hEnv = SQL_NULL_HENV;
    SQLHDBC hDbc = SQL_NULL_HDBC;
    Check(SQLAllocEnv(&hEnv), "SQLAllocEnv");
    Check(SQLAllocConnect(hEnv, &hDbc), "SQLAllocConnect");
    std::string strConnect = CTrelliumDB::BuildConnectString(backend.strUid, backend.strPwd,
                                                             backend.strServer, backend.strAddress);
    // With SQL_DRIVER_NOPROMPT an incomplete connect string is an error instead of a dialog that
    // would stall the benchmark.
    Check(SQLDriverConnect(hDbc, nullptr, reinterpret_cast<SQLCHAR*>(strConnect.data()), SQL_NTS,
                           nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
          "SQLDriverConnect");
    // Turning autocommit off puts the DELETE and all INSERTs into one transaction, like the bulk
    // loader's script. Otherwise SQLite would commit, and normally sync its file, once per row,
    // and the ratio would measure that instead.
    Check(SQLSetConnectOption(hDbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), "autocommit off");
    auto exec = [&](const std::string& strSql) {
        // Each text gets a fresh statement handle that is dropped afterwards, so allocating,
        // parsing and freeing are paid once per row.
        SQLHSTMT hStmt = SQL_NULL_HSTMT;
        Check(SQLAllocStmt(hDbc, &hStmt), "SQLAllocStmt");
        Check(SQLExecDirect(hStmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(strSql.c_str())),
                            SQL_NTS),
              "SQLExecDirect");
        SQLFreeStmt(hStmt, SQL_DROP);
    };
    exec("DELETE FROM ImportedPRs;");
    for (const std::string& strSql : statements) {
        exec(strSql);
    }
    // The commit has to come before SQLDisconnect, which ODBC refuses while a transaction is open.
    Check(SQLTransact(hEnv, hDbc, SQL_COMMIT), "commit");
    SQLDisconnect(hDbc);
    SQLFreeConnect(hDbc);
    SQLFreeEnv(hEnv);
    return Seconds(std::chrono::steady_clock::now() - start);
}

double Importer(CKestrin_SSApp& app, CDiscardingReporter& reporter) {
    const auto start = std::chrono::steady_clock::now();
    const int nResult = app.ImportSnapshot();
    const double dSeconds = Seconds(std::chrono::steady_clock::now() - start);
    // A time counts only if the call returned 0 and the latest report is 0x00001403. Throwing ends
    // the whole run, so an import that fails this test never enters the medians.
    if (nResult != 0 || reporter.m_dwLast != 0x00001403) {
        throw std::runtime_error("the import failed");
    }
    return dSeconds;
}

// The time includes writing the script and starting the shell and client program, which weighs
// more the fewer rows there are. Every script empties the table first, so each round leaves one
// copy of the rows however many went before.
double BulkLoad(const Backend& backend, const std::string& strDir, const std::string& strCsv) {
    const auto start = std::chrono::steady_clock::now();
    int nStatus = 0;
    if (backend.eKind == EKind::kPostgres) {
        // \copy reads the file in psql itself, so the server needs no access to the scratch
        // directory; as a psql command it must stay on one line. ON_ERROR_STOP makes psql exit
        // with a nonzero status at the first error, without which it would carry on and a failed
        // load could be timed as a good one.
        WriteFile(strDir + "/copy.sql",
                  "BEGIN;\nDELETE FROM ImportedPRs;\n\\copy ImportedPRs FROM '" + strCsv +
                      "' WITH (FORMAT csv, HEADER true)\nCOMMIT;\n");
        // PGPASSWORD is set in our environment; psql reads it from there.
        nStatus = Shell("psql -X -q -v ON_ERROR_STOP=1 -h " + backend.strServer + " -p " +
                        backend.strPort + " -U " + backend.strUid + " -d Vardex_DEV -f '" + strDir +
                        "/copy.sql' >/dev/null");
    } else if (backend.eKind == EKind::kMariaDb) {
        // Fields as the snapshot quotes them; a backslash is data (no escape character).
        WriteFile(strDir + "/load.sql",
                  "BEGIN;\nDELETE FROM ImportedPRs;\nLOAD DATA LOCAL INFILE '" + strCsv +
                      "' INTO TABLE ImportedPRs CHARACTER SET latin1 FIELDS TERMINATED BY ',' "
                      "OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' LINES TERMINATED BY '\\r\\n' "
                      "IGNORE 1 LINES;\nCOMMIT;\n");
        // The client accepts --defaults-extra-file only as its first option. --local-infile=1
        // permits the client to send a local file, and reading the script from standard input in
        // batch mode stops at the first error with a nonzero status.
        nStatus = Shell("mariadb --defaults-extra-file='" + strDir +
                        "/client.cnf' --local-infile=1 --batch Vardex_DEV < '" + strDir +
                        "/load.sql' >/dev/null");
    } else {
        // The table already exists, so .import would store the header line as a row; --skip 1
        // prevents that.
        WriteFile(strDir + "/import.sql",
                  "BEGIN;\nDELETE FROM ImportedPRs;\n.import --csv --skip 1 '" + strCsv +
                      "' ImportedPRs\nCOMMIT;\n");
        // The database name is a relative path, so the command must run in the scratch directory
        // to open the same file as the ODBC driver. -bail ends the script at the first error.
        nStatus = Shell("cd '" + strDir + "' && sqlite3 -bail Vardex_DEV < import.sql");
    }
    if (nStatus != 0) {
        throw std::runtime_error("the bulk loader failed");
    }
    return Seconds(std::chrono::steady_clock::now() - start);
}

// Takes a copy, so sorting leaves the caller's order alone. {3, 1, 2} gives 2, {4, 1, 3, 2} gives
// (2 + 3) / 2 = 2.5, and an empty list gives 0.
double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Options {
    std::size_t nRows = 100000;
    int nRounds = 0;  // 0: the default of the back-end and network
    std::string strBackend = "all";
    // Matters for PostgreSQL only; the other back-ends always run on loopback. "both" means two
    // child processes, one for each network.
    std::string strNetwork = "both";
    long nDelayMicroseconds = 500;
    std::size_t nArrayRows = CTrelliumDB::kDefaultArrayRows;
    // The value as typed, kept so that RunChild can hand it on; Configure uses g_strPgDsnExtra,
    // the same text with its line end.
    std::string strPgDsn;
    bool bBaseline = true;
};

// A line added to PostgreSQL's data source entry (--pg-dsn), e.g. "Protocol=7.4-1".
std::string g_strPgDsnExtra;

// Writes the ODBC configuration for the back-end into strDir and enters it.
void Configure(const Backend& backend, const std::string& strDir) {
    // Starts from an empty directory, so that no old SQLite database or option file with looser
    // permissions survives under the same name.
    std::filesystem::remove_all(strDir);
    std::filesystem::create_directories(strDir + "/odbc");
    // The multiarch driver directory of Debian-style x86-64 systems; on another layout the
    // connections fail until this path is changed.
    const char* const pszLibDir = "/usr/lib/x86_64-linux-gnu/odbc";
    if (backend.eKind == EKind::kPostgres) {
        WriteFile(strDir + "/odbc/odbcinst.ini", std::string("[PostgreSQL ANSI]\nDriver=") +
                                                     pszLibDir +
                                                     "/psqlodbca.so\nDebug=0\nCommLog=0\n");
        // With SQL_ASCII as client encoding the server converts no characters, so the snapshot's
        // bytes arrive unchanged. The extra line comes last and thereby still belongs to the
        // [Vardex] section.
        WriteFile(strDir + "/odbc/odbc.ini",
                  "[Vardex]\nDriver=PostgreSQL ANSI\nServername=" + backend.strServer +
                      "\nPort=" + backend.strPort +
                      "\nDatabase=Vardex_DEV\nConnSettings=SET client_encoding TO 'SQL_ASCII'\n" +
                      g_strPgDsnExtra);
    } else if (backend.eKind == EKind::kMariaDb) {
        WriteFile(strDir + "/odbc/odbcinst.ini",
                  std::string("[MariaDB]\nDriver=") + pszLibDir + "/libmaodbc.so\n");
        // latin1 here matches the CHARACTER SET in BulkLoad's LOAD DATA statement, so both ways of
        // loading interpret the bytes alike.
        WriteFile(strDir + "/odbc/odbc.ini",
                  "[Vardex]\nDriver=MariaDB\nServer=" + backend.strServer +
                      "\nPort=" + backend.strPort + "\nDatabase=Vardex_DEV\nCHARSET=latin1\n");
        // The client's password in an option file only the benchmark's account can read.
        const mode_t nOld = ::umask(077);
        // A new file asks for mode 0666, which umask 077 reduces to 0600. This relies on the file
        // not existing yet, because truncating an existing one would keep its old mode.
        WriteFile(strDir + "/client.cnf",
                  "[client]\nhost=" + backend.strServer + "\nport=" + backend.strPort +
                      "\nuser=" + backend.strUid + "\npassword=" + backend.strPwd + "\n");
        ::umask(nOld);
    } else {
        WriteFile(strDir + "/odbc/odbcinst.ini",
                  std::string("[SQLite3]\nDriver=") + pszLibDir + "/libsqlite3odbc.so\n");
        // Database is relative, so it names a file in the directory entered below; BulkLoad opens
        // the same file by the same name.
        WriteFile(strDir + "/odbc/odbc.ini",
                  "[Vardex]\nDriver=SQLite3\nDatabase=Vardex_DEV\nTimeout=5000\n");
    }
    // ODBCSYSINI names the directory that holds odbcinst.ini, ODBCINI the data source file itself.
    // Both must be set before this process first connects.
    setenv("ODBCSYSINI", (strDir + "/odbc").c_str(), 1);
    setenv("ODBCINI", (strDir + "/odbc/odbc.ini").c_str(), 1);
    if (::chdir(strDir.c_str()) != 0) {
        throw std::runtime_error("cannot enter " + strDir);
    }
}

// Creates ImportedPRs through a bare connection.
void CreateTable(const Backend& backend) {
    SQLHENV hEnv = SQL_NULL_HENV;
    SQLHDBC hDbc = SQL_NULL_HDBC;
    SQLAllocEnv(&hEnv);
    SQLAllocConnect(hEnv, &hDbc);
    std::string strConnect = CTrelliumDB::BuildConnectString(backend.strUid, backend.strPwd,
                                                             backend.strServer, backend.strAddress);
    Check(SQLDriverConnect(hDbc, nullptr, reinterpret_cast<SQLCHAR*>(strConnect.data()), SQL_NTS,
                           nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
          "set-up connect");
    // On a server named through the environment this drops whatever ImportedPRs table is there,
    // and Run does not remove the new one afterwards. Autocommit is on by default, so both
    // statements take effect without a commit.
    for (const char* pszSql :
         {"DROP TABLE IF EXISTS ImportedPRs",
          "CREATE TABLE ImportedPRs (Field0 TEXT, Field1 TEXT, Field2 TEXT, Field3 TEXT, "
          "Field4 TEXT, Field5 TEXT, Field6 TEXT, Field7 TEXT, Field8 TEXT, Field9 TEXT)"}) {
        SQLHSTMT hStmt = SQL_NULL_HSTMT;
        SQLAllocStmt(hDbc, &hStmt);
        Check(SQLExecDirect(hStmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(pszSql)), SQL_NTS),
              "set-up statement");
        SQLFreeStmt(hStmt, SQL_DROP);
    }
    SQLDisconnect(hDbc);
    SQLFreeConnect(hDbc);
    SQLFreeEnv(hEnv);
}

void Line(const char* pszWhat, double dSeconds, double dRows) {
    std::printf("  %-34s %8.3f s  %10.0f rows/s\n", pszWhat, dSeconds, dRows / dSeconds);
}

void Run(const Backend& backend, const Options& options, const std::string& strNetwork) {
    // The process id and the back-end's name keep simultaneous runs in separate directories.
    const std::string strDir =
        (std::filesystem::temp_directory_path() /
         ("kestrin-bench-db-" + std::to_string(::getpid()) + "-" + backend.strName))
            .string();
    // Configure must come before CreateTable: it defines the data source that the connection uses,
    // and for SQLite it enters the directory in which the database file is created.
    Configure(backend, strDir);
    CreateTable(backend);

    const std::string strCsv = strDir + "/kestrindata.csv";
    WriteFile(strCsv, MakeCsv(options.nRows));
    CDiscardingReporter reporter;
    // Declared after the reporter it is built from, and therefore destroyed before it.
    const CReportRoute route(reporter);
    CPlatformImporterEnv machine;
    CKestrin_SSApp app(machine);
    app.Settings().DB_Uid = backend.strUid;
    app.Settings().DB_Pwd = backend.strPwd;
    app.Settings().DB_Server = backend.strServer;
    app.Settings().DB_Address = backend.strAddress;
    if (app.Snapshot().Load(strCsv) != 0) {
        throw std::runtime_error("the snapshot does not load");
    }
    const double dRows = static_cast<double>(options.nRows);
    const bool bProxy = strNetwork == "proxy";
    // Zero means no --rounds was given. Through the proxy a round trip costs at least twice the
    // delay, 1 ms at 500 us each way, so 100,000 single-row round trips alone take 100 s; hence
    // fewer rounds there.
    const int nRounds = options.nRounds > 0 ? options.nRounds : (bProxy ? 3 : 5);
    const bool bSqlite = backend.eKind == EKind::kSqlite;
    // Built before the first round, outside BareLoop's clock. The other back-ends have no bare
    // loop and get an empty list.
    const std::vector<std::string> statements =
        bSqlite ? Statements(app.Snapshot()) : std::vector<std::string>();
    // One untimed import, so that the server has taken the table once (hot).
    app.SetArrayRows(options.nArrayRows);
    Importer(app, reporter);
    std::vector<double> importer, single, bare, bulk;
    for (int nRound = 0; nRound < nRounds; ++nRound) {
        // Set again in every round because the baseline turn below leaves the size at 1; without
        // this, later rounds would time single-row executions as the normal importer.
        app.SetArrayRows(options.nArrayRows);
        importer.push_back(Importer(app, reporter));
        bulk.push_back(BulkLoad(backend, strDir, strCsv));
        if (options.bBaseline) {
            app.SetArrayRows(1);
            single.push_back(Importer(app, reporter));
        }
        // Runs for SQLite even with --no-baseline, which only drops the importer's single-row
        // turn.
        if (bSqlite) {
            bare.push_back(BareLoop(backend, statements));
        }
    }
    const double dImporter = Median(importer);
    const double dBulk = Median(bulk);
    const char* pszLoader = bSqlite                             ? "sqlite3 .import"
                            : backend.eKind == EKind::kPostgres ? "psql \\copy"
                                                                : "LOAD DATA LOCAL INFILE";
    const double dTarget = bSqlite ? 4 : backend.eKind == EKind::kPostgres ? 9 : 2;
    // The string built for the proxy case is a temporary that lives until printf returns; moving
    // its c_str() into a variable beforehand would leave a dangling pointer.
    std::printf("%s %s, %zu rows, medians of %d alternating rounds, hot\n", backend.strName.c_str(),
                bProxy ? ("through the proxy, " + std::to_string(options.nDelayMicroseconds) +
                          " us each way")
                             .c_str()
                       : "on loopback",
                options.nRows, nRounds);
    std::printf(
        "  parameter arrays of at most %zu rows: %s\n", options.nArrayRows,
        backend.eKind == EKind::kPostgres ? "not used (psqlODBC), one row per execution" : "used");
    Line("importer (ImportSnapshot)", dImporter, dRows);
    Line(pszLoader, dBulk, dRows);
    // Above 1 the importer is the slower one: 0.6 s against 0.2 s prints 3.00, which meets
    // SQLite's target of 4 but not MariaDB's of 2.
    std::printf("  ratio importer / %-22s %8.2f    (target <= %.0f: %s)\n", pszLoader,
                dImporter / dBulk, dTarget, dImporter / dBulk <= dTarget ? "met" : "NOT met");
    if (options.bBaseline) {
        const double dSingle = Median(single);
        Line("importer, one row per execution", dSingle, dRows);
        std::printf("  ratio one row per execution / bulk  %8.2f    (for the record)\n",
                    dSingle / dBulk);
    }
    if (bSqlite) {
        const double dBare = Median(bare);
        Line("bare loop of INSERT texts", dBare, dRows);
        std::printf("  ratio importer / bare loop          %8.2f    (target <= 1.00: %s)\n",
                    dImporter / dBare, dImporter <= dBare ? "met" : "NOT met");
    }
    std::fflush(stdout);
    // The directory must be left before it is removed, or commands started later, such as the one
    // that stops a server, would begin in a working directory that no longer exists.
    if (::chdir("/") != 0) {
        throw std::runtime_error("cannot leave " + strDir);
    }
    std::filesystem::remove_all(strDir);
}

// Runs this program again for one back-end and network.
int RunChild(const char* pszSelf, const Options& options, const char* pszBackend,
             const char* pszNetwork) {
    // The child always gets one back-end and one definite network, so its main takes the
    // single-run path and starts no further children. A round count of 0 is passed on as it is,
    // and the child then picks its own default.
    const std::string strCommand =
        std::string("'") + pszSelf + "' --rows " + std::to_string(options.nRows) + " --rounds " +
        std::to_string(options.nRounds) + " --backend " + pszBackend + " --network " + pszNetwork +
        " --delay-us " + std::to_string(options.nDelayMicroseconds) + " --array " +
        std::to_string(options.nArrayRows) + (options.bBaseline ? "" : " --no-baseline") +
        (options.strPgDsn.empty() ? "" : " --pg-dsn '" + options.strPgDsn + "'");
    return Shell(strCommand);
}

// Empty unless this process set out to start the cluster itself, which makes it the mark of
// ownership: StopCluster acts only when it is set.
std::string g_strClusterDir;

void StartCluster() {
    // A port in the environment means a server is already there. Children started after the
    // parent's StartCluster inherit it, return here and leave stopping the cluster to the parent.
    if (!Env("KESTRIN_PG_PORT").empty()) {
        return;
    }
    // Set before the start script runs, so that main's handler also stops and removes a cluster
    // whose start failed halfway.
    g_strClusterDir = (std::filesystem::temp_directory_path() /
                       ("kestrin-bench-pg-" + std::to_string(::getpid())))
                          .string();
    std::filesystem::create_directories(g_strClusterDir);
    // Sets the mode explicitly, so other accounts can enter the directory whatever the umask is.
    std::filesystem::permissions(g_strClusterDir, std::filesystem::perms(0755));
    if (Shell(std::string("'") + KESTRIN_SOURCE_DIR + "/scripts/pg-cluster.sh' start '" +
              g_strClusterDir + "/pg' >/dev/null") != 0) {
        throw std::runtime_error("no PostgreSQL cluster could be started");
    }
    std::ifstream env(g_strClusterDir + "/pg/env");
    std::string strLine;
    while (std::getline(env, strLine)) {
        const std::size_t nEq = strLine.find('=');
        // Takes lines of the form export NAME=value. In "export KESTRIN_PG_PORT=5433" the = is at
        // index 22, so the name is the 15 characters from index 7 and the value starts at 23. The
        // value is used literally: shell quotes would become part of it.
        if (strLine.rfind("export ", 0) == 0 && nEq != std::string::npos) {
            setenv(strLine.substr(7, nEq - 7).c_str(), strLine.substr(nEq + 1).c_str(), 1);
        }
    }
}

void StopCluster() {
    if (!g_strClusterDir.empty()) {
        Shell(std::string("'") + KESTRIN_SOURCE_DIR + "/scripts/pg-cluster.sh' stop '" +
              g_strClusterDir + "/pg'");
        std::filesystem::remove_all(g_strClusterDir);
        // Clearing the name makes a second call do nothing, so main's handler may call this
        // whether or not the cluster was already stopped.
        g_strClusterDir.clear();
    }
}

void RunPostgres(const Options& options, const std::string& strNetwork) {
    setenv("PGPASSWORD", Env("KESTRIN_PG_PASSWORD").c_str(), 1);
    std::string strHost = Env("KESTRIN_PG_HOST");
    std::string strPort = Env("KESTRIN_PG_PORT");
    std::unique_ptr<benchsupport::CDelayProxy> pProxy;
    if (strNetwork == "proxy") {
        // The proxy is owned by this function and not by the if block, because it has to keep
        // forwarding until Run has returned.
        pProxy = std::make_unique<benchsupport::CDelayProxy>(
            strHost, static_cast<std::uint16_t>(std::stoi(strPort)),
            std::chrono::microseconds(options.nDelayMicroseconds));
        std::string strWhyNot;
        if (!pProxy->Start(strWhyNot)) {
            throw std::runtime_error("the proxy does not start: " + strWhyNot);
        }
        // From here on host and port mean the proxy. Run receives only these, so the ODBC data
        // source, the connect string and psql all go through the delay.
        strHost = "127.0.0.1";
        strPort = std::to_string(pProxy->Port());
    }
    Run({"PostgreSQL", EKind::kPostgres, Env("KESTRIN_PG_USER"), Env("KESTRIN_PG_PASSWORD"),
         strHost, strHost + "," + strPort, strPort},
        options, strNetwork);
}

// Follows the same ownership rule as g_strClusterDir: set before the start, empty when the server
// belongs to someone else.
std::string g_strMariaDbDir;

void StartMariaDb() {
    if (!Env("KESTRIN_MARIADB_PORT").empty()) {
        return;
    }
    g_strMariaDbDir = (std::filesystem::temp_directory_path() /
                       ("kestrin-bench-mariadb-" + std::to_string(::getpid())))
                          .string();
    std::filesystem::create_directories(g_strMariaDbDir);
    // The assignment in front of the command applies to the start script alone and does not stay
    // in this process's environment.
    if (Shell(std::string("KESTRIN_MARIADB_GENERAL_LOG=0 '") + KESTRIN_SOURCE_DIR +
              "/scripts/mariadb-server.sh' start '" + g_strMariaDbDir + "/m' >/dev/null") != 0) {
        throw std::runtime_error("no MariaDB server could be started");
    }
    std::ifstream env(g_strMariaDbDir + "/m/env");
    std::string strLine;
    while (std::getline(env, strLine)) {
        const std::size_t nEq = strLine.find('=');
        if (strLine.rfind("export ", 0) == 0 && nEq != std::string::npos) {
            setenv(strLine.substr(7, nEq - 7).c_str(), strLine.substr(nEq + 1).c_str(), 1);
        }
    }
}

void StopMariaDb() {
    if (!g_strMariaDbDir.empty()) {
        Shell(std::string("'") + KESTRIN_SOURCE_DIR + "/scripts/mariadb-server.sh' stop '" +
              g_strMariaDbDir + "/m'");
        std::filesystem::remove_all(g_strMariaDbDir);
        g_strMariaDbDir.clear();
    }
}

void RunMariaDb(const Options& options) {
    const std::string strHost = Env("KESTRIN_MARIADB_HOST");
    // The address is the host without a port; the port reaches the driver through odbc.ini and the
    // client program through client.cnf.
    Run({"MariaDB", EKind::kMariaDb, Env("KESTRIN_MARIADB_USER"), Env("KESTRIN_MARIADB_PASSWORD"),
         strHost, strHost, Env("KESTRIN_MARIADB_PORT")},
        options, "loopback");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "--no-baseline") {
            options.bBaseline = false;
            continue;
        }
        // Every option except --no-baseline takes a value. This is tested before the name, so an
        // unknown word at the end of the line is reported as lacking a value.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "bench_db_import: %s needs a value\n", strArg.c_str());
            return 2;
        }
        const std::string strValue = argv[++i];
        if (strArg == "--rows") {
            options.nRows = std::stoul(strValue);
        } else if (strArg == "--rounds") {
            // A negative count becomes 0 and so selects the default.
            options.nRounds = std::max(0, std::stoi(strValue));
        } else if (strArg == "--backend") {
            options.strBackend = strValue;
        } else if (strArg == "--network") {
            options.strNetwork = strValue;
        } else if (strArg == "--delay-us") {
            options.nDelayMicroseconds = std::stol(strValue);
        } else if (strArg == "--pg-dsn") {
            // The line end is added here because Configure appends the text to odbc.ini as it
            // stands; the child process adds its own.
            g_strPgDsnExtra = strValue + "\n";
            options.strPgDsn = strValue;
        } else if (strArg == "--array") {
            options.nArrayRows = std::max<std::size_t>(1, std::stoul(strValue));
        } else {
            std::fprintf(stderr, "bench_db_import: unknown option %s\n", strArg.c_str());
            return 2;
        }
    }
    // SQLite and MariaDB have one network each, so naming one of them is a single run. PostgreSQL
    // is one only when a particular network is given, since the default "both" needs two
    // processes.
    const bool bOneRun = options.strBackend == "sqlite" || options.strBackend == "mariadb" ||
                         (options.strBackend == "postgres" && options.strNetwork != "both");
    try {
        if (!bOneRun) {
            // One process per back-end and network, sharing the servers.
            int nStatus = 0;
            const bool bAll = options.strBackend == "all";
            // A failing child only sets the exit status to 1; the remaining back-ends are still
            // measured.
            if (bAll && RunChild(argv[0], options, "sqlite", "loopback") != 0) {
                nStatus = 1;
            }
            // Must precede the children, which find the cluster through the environment variables
            // set here.
            StartCluster();
            for (const char* pszNetwork : {"loopback", "proxy"}) {
                if (options.strNetwork != "both" && options.strNetwork != pszNetwork) {
                    continue;
                }
                if (RunChild(argv[0], options, "postgres", pszNetwork) != 0) {
                    nStatus = 1;
                }
            }
            // Stopped before MariaDB starts, so that a throwaway cluster does not compete for the
            // machine during MariaDB's rounds.
            StopCluster();
            if (bAll) {
                StartMariaDb();
                if (RunChild(argv[0], options, "mariadb", "loopback") != 0) {
                    nStatus = 1;
                }
                StopMariaDb();
            }
            return nStatus;
        }
        if (options.strBackend == "sqlite") {
            Run({"SQLite", EKind::kSqlite, "", "", "", "", ""}, options, "loopback");
        } else if (options.strBackend == "mariadb") {
            StartMariaDb();
            RunMariaDb(options);
            StopMariaDb();
        } else {
            StartCluster();
            RunPostgres(options, options.strNetwork);
            StopCluster();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_db_import: %s\n", e.what());
        // Each call does nothing unless this process started that server, so both can be made
        // whichever step threw.
        StopCluster();
        StopMariaDb();
        return 1;
    }
    return 0;
}
