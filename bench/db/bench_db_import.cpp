// Import benchmark.
//
//   bench_db_import [--rows N] [--rounds R] [--backend sqlite|postgres|both]
//                   [--network loopback|proxy|both] [--delay-us D]
//                   [--batch STATEMENTS] [--batch-bytes BYTES] [--no-baseline]
//
// SQLite (R defaults to 5): imports the same N-row snapshot (default 100,000) with
// CKestrin_SSApp::ImportSnapshot() and, alternating with it, with a bare ODBC loop that
// sends the identical statements in one transaction (connect, DELETE, one SQLExecDirect per
// row on its own statement handle, commit). Prints the medians, the ratio importer / bare
// loop (target <= 1.10) and, for the record, the ratio to sqlite3 .import of the same CSV.
//
// PostgreSQL (R defaults to 5 on loopback, 3 through the proxy): the importer as it is
// (INSERTs sent in batches), the same importer sending one statement per call, and
// psql \copy of the same CSV, in alternating turns. Prints the medians, the speed-up of the
// batches over one statement per call (targets: >= 5 on loopback, >= 30 through the proxy)
// and the ratio to psql \copy (for the record). "proxy" routes every connection, psql's
// included, through a loopback proxy that delays each direction by D microseconds (default
// 500; bench/proxy). --batch and --batch-bytes change the batch bounds of the batched runs
// (to measure them); --no-baseline leaves out the run of one statement per call.
//
// PostgreSQL: the cluster named by KESTRIN_PG_HOST/_PORT/_USER/_PASSWORD, or else a
// throwaway cluster started with scripts/pg-cluster.sh and stopped at the end. Each
// back-end and network runs in a process of its own, because the driver manager keeps the
// configuration it has read.
#include <sql.h>
#include <sqlext.h>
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
#include "importer/database/ImportedPRs.h"
#include "importer/database/TrelliumDB.h"
#include "importer/reports/EventReporter.h"

namespace {

class CDiscardingReporter : public CEventReporter {
public:
    void ReportEvent(std::uint16_t, std::uint16_t, std::uint32_t dwEventId,
                     const std::vector<std::string>& strings) override {
        m_dwLast = dwEventId;
        if ((dwEventId & 0xC0000000u) != 0) {
            std::fprintf(stderr, "report 0x%08X:", dwEventId);
            for (const std::string& str : strings) {
                std::fprintf(stderr, " %s", str.c_str());
            }
            std::fprintf(stderr, "\n");
        }
    }
    std::uint32_t m_dwLast = 0;
};

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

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
    return WIFEXITED(n) ? WEXITSTATUS(n) : -1;
}

struct Backend {
    std::string strName;
    bool bPostgres;
    std::string strUid, strPwd, strServer, strAddress, strPort;
};

std::string MakeCsv(std::size_t nRows) {
    std::string strCsv = "ID,Title,State,Owner,Opened,Closed,Priority,Area,Release,Notes\r\n";
    strCsv.reserve(nRows * 110);
    for (std::size_t i = 0; i < nRows; ++i) {
        strCsv += std::to_string(i) + ",\"Problem report " + std::to_string(i) +
                  "\",open,ann,2024-01-02,,1,core,1.0,\"O'Brien's note, row " + std::to_string(i) +
                  "\"\r\n";
    }
    return strCsv;
}

// The statements the importer sends, for the bare loop.
std::vector<std::string> Statements(const CCSVFile& csv) {
    std::vector<std::string> statements;
    statements.reserve(csv.GetRowCount());
    for (std::uint32_t nRow = 0; nRow < csv.GetRowCount(); ++nRow) {
        std::string strSql = "INSERT INTO ImportedPRs VALUES(";
        for (std::uint32_t nField = 0; nField < 10; ++nField) {
            strSql += nField > 0 ? ", '" : "'";
            strSql += csv.GetEscapedField(nRow, nField, '\'', "'");
            strSql += "'";
        }
        strSql += ");";
        statements.push_back(std::move(strSql));
    }
    return statements;
}

void Check(SQLRETURN rc, const char* pszWhat) {
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
        throw std::runtime_error(std::string("bare loop: ") + pszWhat + " failed");
    }
}

double BareLoop(const Backend& backend, const std::vector<std::string>& statements) {
    const auto start = std::chrono::steady_clock::now();
    SQLHENV hEnv = SQL_NULL_HENV;
    SQLHDBC hDbc = SQL_NULL_HDBC;
    Check(SQLAllocEnv(&hEnv), "SQLAllocEnv");
    Check(SQLAllocConnect(hEnv, &hDbc), "SQLAllocConnect");
    std::string strConnect = CTrelliumDB::BuildConnectString(backend.strUid, backend.strPwd,
                                                             backend.strServer, backend.strAddress);
    Check(SQLDriverConnect(hDbc, nullptr, reinterpret_cast<SQLCHAR*>(strConnect.data()), SQL_NTS,
                           nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
          "SQLDriverConnect");
    Check(SQLSetConnectOption(hDbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), "autocommit off");
    auto exec = [&](const std::string& strSql) {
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
    if (nResult != 0 || reporter.m_dwLast != 0x00001403) {
        throw std::runtime_error("the import failed");
    }
    return dSeconds;
}

double BulkLoad(const Backend& backend, const std::string& strDir, const std::string& strCsv) {
    const auto start = std::chrono::steady_clock::now();
    int nStatus = 0;
    if (backend.bPostgres) {
        WriteFile(strDir + "/copy.sql",
                  "BEGIN;\nDELETE FROM ImportedPRs;\n\\copy ImportedPRs FROM '" + strCsv +
                      "' WITH (FORMAT csv, HEADER true)\nCOMMIT;\n");
        // PGPASSWORD is set in our environment; psql reads it from there.
        nStatus = Shell("psql -X -q -v ON_ERROR_STOP=1 -h " + backend.strServer + " -p " +
                        backend.strPort + " -U " + backend.strUid + " -d Vardex_DEV -f '" + strDir +
                        "/copy.sql' >/dev/null");
    } else {
        WriteFile(strDir + "/import.sql",
                  "BEGIN;\nDELETE FROM ImportedPRs;\n.import --csv --skip 1 '" + strCsv +
                      "' ImportedPRs\nCOMMIT;\n");
        nStatus = Shell("cd '" + strDir + "' && sqlite3 -bail Vardex_DEV < import.sql");
    }
    if (nStatus != 0) {
        throw std::runtime_error("the bulk loader failed");
    }
    return Seconds(std::chrono::steady_clock::now() - start);
}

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
    std::string strBackend = "both";
    std::string strNetwork = "both";
    long nDelayMicroseconds = 500;
    std::size_t nBatchStatements = CTrelliumDB::kDefaultArrayRows;
    std::size_t nBatchBytes = CTrelliumDB::kArrayBytes;
    bool bBaseline = true;
};

// Writes the ODBC configuration for the back-end into strDir and enters it.
void Configure(const Backend& backend, const std::string& strDir) {
    std::filesystem::remove_all(strDir);
    std::filesystem::create_directories(strDir + "/odbc");
    const char* const pszLibDir = "/usr/lib/x86_64-linux-gnu/odbc";
    if (backend.bPostgres) {
        WriteFile(strDir + "/odbc/odbcinst.ini", std::string("[PostgreSQL ANSI]\nDriver=") +
                                                     pszLibDir +
                                                     "/psqlodbca.so\nDebug=0\nCommLog=0\n");
        WriteFile(strDir + "/odbc/odbc.ini",
                  "[Vardex]\nDriver=PostgreSQL ANSI\nServername=" + backend.strServer +
                      "\nPort=" + backend.strPort +
                      "\nDatabase=Vardex_DEV\nConnSettings=SET client_encoding TO 'SQL_ASCII'\n");
    } else {
        WriteFile(strDir + "/odbc/odbcinst.ini",
                  std::string("[SQLite3]\nDriver=") + pszLibDir + "/libsqlite3odbc.so\n");
        WriteFile(strDir + "/odbc/odbc.ini",
                  "[Vardex]\nDriver=SQLite3\nDatabase=Vardex_DEV\nTimeout=5000\n");
    }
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
    const std::string strDir =
        (std::filesystem::temp_directory_path() /
         ("kestrin-bench-db-" + std::to_string(::getpid()) + "-" + backend.strName))
            .string();
    Configure(backend, strDir);
    CreateTable(backend);

    const std::string strCsv = strDir + "/kestrindata.csv";
    WriteFile(strCsv, MakeCsv(options.nRows));
    CDiscardingReporter reporter;
    CEventReporter* pPrevious = CEventReporter::SetCurrent(&reporter);
    CKestrin_SSApp app;
    app.Settings().DB_Uid = backend.strUid;
    app.Settings().DB_Pwd = backend.strPwd;
    app.Settings().DB_Server = backend.strServer;
    app.Settings().DB_Address = backend.strAddress;
    if (app.Snapshot().Load(strCsv) != 0) {
        throw std::runtime_error("the snapshot does not load");
    }
    const double dRows = static_cast<double>(options.nRows);

    if (!backend.bPostgres) {
        const std::vector<std::string> statements = Statements(app.Snapshot());
        const int nRounds = options.nRounds > 0 ? options.nRounds : 5;
        std::vector<double> importer, bare, bulk;
        for (int nRound = 0; nRound < nRounds; ++nRound) {
            bare.push_back(BareLoop(backend, statements));
            importer.push_back(Importer(app, reporter));
            bulk.push_back(BulkLoad(backend, strDir, strCsv));
        }
        const double dImporter = Median(importer);
        const double dBare = Median(bare);
        const double dBulk = Median(bulk);
        std::printf("%s, %zu rows, medians of %d alternating rounds\n", backend.strName.c_str(),
                    options.nRows, nRounds);
        Line("importer (ImportSnapshot)", dImporter, dRows);
        Line("bare ODBC loop, same SQL", dBare, dRows);
        std::printf("  ratio importer / bare loop         %8.3f    (target <= 1.10: %s)\n",
                    dImporter / dBare, dImporter / dBare <= 1.10 ? "met" : "NOT met");
        Line("sqlite3 .import (bulk loader)", dBulk, dRows);
        std::printf("  ratio importer / bulk loader       %8.3f    (for the record)\n",
                    dImporter / dBulk);
    } else {
        const bool bProxy = strNetwork == "proxy";
        const int nRounds = options.nRounds > 0 ? options.nRounds : (bProxy ? 3 : 5);
        std::vector<double> batched, single, bulk;
        for (int nRound = 0; nRound < nRounds; ++nRound) {
            app.SetArrayRows(options.nBatchStatements);
            batched.push_back(Importer(app, reporter));
            if (options.bBaseline) {
                app.SetArrayRows(1);
                single.push_back(Importer(app, reporter));
            }
            bulk.push_back(BulkLoad(backend, strDir, strCsv));
        }
        const double dBatched = Median(batched);
        const double dSingle = Median(single);
        const double dBulk = Median(bulk);
        std::printf("%s %s, %zu rows, medians of %d alternating rounds\n", backend.strName.c_str(),
                    bProxy ? ("through the proxy, " + std::to_string(options.nDelayMicroseconds) +
                              " us each way")
                                 .c_str()
                           : "on loopback",
                    options.nRows, nRounds);
        std::printf("  batches of at most %zu statements and %zu bytes\n", options.nBatchStatements,
                    options.nBatchBytes);
        Line("importer, batched", dBatched, dRows);
        if (options.bBaseline) {
            Line("importer, one statement per call", dSingle, dRows);
            const double dTarget = bProxy ? 30 : 5;
            std::printf("  speed-up batched / one per call    %8.2f x  (target >= %.0f: %s)\n",
                        dSingle / dBatched, dTarget,
                        dSingle / dBatched >= dTarget ? "met" : "NOT met");
        }
        Line("psql \\copy (bulk loader)", dBulk, dRows);
        std::printf("  ratio batched / psql \\copy         %8.3f    (for the record)\n",
                    dBatched / dBulk);
        if (options.bBaseline) {
            std::printf("  ratio one per call / psql \\copy    %8.3f    (for the record)\n",
                        dSingle / dBulk);
        }
    }
    std::fflush(stdout);
    CEventReporter::SetCurrent(pPrevious);
    if (::chdir("/") != 0) {
        throw std::runtime_error("cannot leave " + strDir);
    }
    std::filesystem::remove_all(strDir);
}

// Runs this program again for one back-end and network.
int RunChild(const char* pszSelf, const Options& options, const char* pszBackend,
             const char* pszNetwork) {
    const std::string strCommand =
        std::string("'") + pszSelf + "' --rows " + std::to_string(options.nRows) + " --rounds " +
        std::to_string(options.nRounds) + " --backend " + pszBackend + " --network " + pszNetwork +
        " --delay-us " + std::to_string(options.nDelayMicroseconds) + " --batch " +
        std::to_string(options.nBatchStatements) + " --batch-bytes " +
        std::to_string(options.nBatchBytes) + (options.bBaseline ? "" : " --no-baseline");
    return Shell(strCommand);
}

std::string g_strClusterDir;

void StartCluster() {
    if (!Env("KESTRIN_PG_PORT").empty()) {
        return;
    }
    g_strClusterDir = (std::filesystem::temp_directory_path() /
                       ("kestrin-bench-pg-" + std::to_string(::getpid())))
                          .string();
    std::filesystem::create_directories(g_strClusterDir);
    std::filesystem::permissions(g_strClusterDir, std::filesystem::perms(0755));
    if (Shell(std::string("'") + KESTRIN_SOURCE_DIR + "/scripts/pg-cluster.sh' start '" +
              g_strClusterDir + "/pg' >/dev/null") != 0) {
        throw std::runtime_error("no PostgreSQL cluster could be started");
    }
    std::ifstream env(g_strClusterDir + "/pg/env");
    std::string strLine;
    while (std::getline(env, strLine)) {
        const std::size_t nEq = strLine.find('=');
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
        g_strClusterDir.clear();
    }
}

void RunPostgres(const Options& options, const std::string& strNetwork) {
    setenv("PGPASSWORD", Env("KESTRIN_PG_PASSWORD").c_str(), 1);
    std::string strHost = Env("KESTRIN_PG_HOST");
    std::string strPort = Env("KESTRIN_PG_PORT");
    std::unique_ptr<benchsupport::CDelayProxy> pProxy;
    if (strNetwork == "proxy") {
        pProxy = std::make_unique<benchsupport::CDelayProxy>(
            strHost, static_cast<std::uint16_t>(std::stoi(strPort)),
            std::chrono::microseconds(options.nDelayMicroseconds));
        std::string strWhyNot;
        if (!pProxy->Start(strWhyNot)) {
            throw std::runtime_error("the proxy does not start: " + strWhyNot);
        }
        strHost = "127.0.0.1";
        strPort = std::to_string(pProxy->Port());
    }
    Run({"PostgreSQL", true, Env("KESTRIN_PG_USER"), Env("KESTRIN_PG_PASSWORD"), strHost,
         strHost + "," + strPort, strPort},
        options, strNetwork);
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
        if (i + 1 >= argc) {
            std::fprintf(stderr, "bench_db_import: %s needs a value\n", strArg.c_str());
            return 2;
        }
        const std::string strValue = argv[++i];
        if (strArg == "--rows") {
            options.nRows = std::stoul(strValue);
        } else if (strArg == "--rounds") {
            options.nRounds = std::max(0, std::stoi(strValue));
        } else if (strArg == "--backend") {
            options.strBackend = strValue;
        } else if (strArg == "--network") {
            options.strNetwork = strValue;
        } else if (strArg == "--delay-us") {
            options.nDelayMicroseconds = std::stol(strValue);
        } else if (strArg == "--batch") {
            options.nBatchStatements = std::stoul(strValue);
        } else if (strArg == "--batch-bytes") {
            options.nBatchBytes = std::stoul(strValue);
        } else {
            std::fprintf(stderr, "bench_db_import: unknown option %s\n", strArg.c_str());
            return 2;
        }
    }
    const bool bOneRun = options.strBackend == "sqlite" ||
                         (options.strBackend == "postgres" && options.strNetwork != "both");
    try {
        if (!bOneRun) {
            // One process per back-end and network, sharing one cluster.
            int nStatus = 0;
            if (options.strBackend != "postgres" &&
                RunChild(argv[0], options, "sqlite", "loopback") != 0) {
                nStatus = 1;
            }
            StartCluster();
            for (const char* pszNetwork : {"loopback", "proxy"}) {
                if (options.strNetwork != "both" && options.strNetwork != pszNetwork) {
                    continue;
                }
                if (RunChild(argv[0], options, "postgres", pszNetwork) != 0) {
                    nStatus = 1;
                }
            }
            StopCluster();
            return nStatus;
        }
        if (options.strBackend == "sqlite") {
            Run({"SQLite", false, "", "", "", "", ""}, options, "loopback");
        } else {
            StartCluster();
            RunPostgres(options, options.strNetwork);
            StopCluster();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_db_import: %s\n", e.what());
        StopCluster();
        return 1;
    }
    return 0;
}
