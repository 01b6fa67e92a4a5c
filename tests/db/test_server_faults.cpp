// A database server that goes away or stops answering in the middle of the rows: the
// connection killed by the server, and the server process stopped (SIGSTOP) for longer than
// the bound. Each run ends with one report, within the bound, and the table keeps the
// previous snapshot. The rows wait on a slow row (a trigger sleeps on it), so the test knows
// the import is in the middle of its rows when it strikes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "importer/database/TrelliumDB.h"
#include "tests/db/BackendTest.h"
#include "tests/db/ImportRun.h"
#include "tests/support/Process.h"

namespace dbtest {
namespace {

using Ids = std::vector<std::uint32_t>;
using Clock = std::chrono::steady_clock;

#if defined(KESTRIN_DB_TEST_POSTGRES) || defined(KESTRIN_DB_TEST_MARIADB)

// 3000 rows, the slow one in the middle of the second array of 1000.
constexpr std::size_t kRows = 3000;
constexpr std::size_t kSlowRow = 1500;

class ServerFaultTest : public CBackendTest {
protected:
    // The table with the previous snapshot and a trigger that sleeps on the row "SLOW".
    void PrepareSlowRow() {
        m_pBackend->CreateTable();
        m_pBackend->Fill(kPreviousRows);
        std::string strError;
        if (m_pBackend->IsPostgres()) {
            ASSERT_TRUE(m_pBackend->Exec(
                "CREATE OR REPLACE FUNCTION kestrin_slow() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN PERFORM pg_sleep(3); RETURN NEW; END $$",
                &strError))
                << strError;
            ASSERT_TRUE(m_pBackend->Exec(
                "CREATE TRIGGER kestrin_slow BEFORE INSERT ON ImportedPRs FOR EACH ROW WHEN "
                "(NEW.Field0 = 'SLOW') EXECUTE FUNCTION kestrin_slow()",
                &strError))
                << strError;
        } else {
            ASSERT_TRUE(m_pBackend->Exec(
                "CREATE TRIGGER kestrin_slow BEFORE INSERT ON ImportedPRs FOR EACH ROW "
                "BEGIN IF NEW.Field0 = 'SLOW' THEN DO SLEEP(3); END IF; END",
                &strError))
                << strError;
        }
    }

    // Starts the import in a thread of its own.
    std::future<int> StartImport(CImportRun& run) {
        Rows rows = Numbered(kRows, "new-");
        rows[kSlowRow][0] = "SLOW";
        const std::string strCsv = CsvOf(rows);
        return std::async(std::launch::async, [&run, strCsv]() { return run.Run(strCsv); });
    }

    // The server's identity of the importer's session once it sleeps on the slow row: the
    // backend's process id (PostgreSQL) or the connection id (MariaDB); "" after 20 s.
    std::string SleepingSession() {
        const std::string strQuery =
            m_pBackend->IsPostgres()
                ? "SELECT pid FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND pid <> "
                  "pg_backend_pid()"
                : "SELECT ID FROM information_schema.PROCESSLIST WHERE STATE = 'User sleep' "
                  "AND ID <> CONNECTION_ID()";
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            const Rows rows = m_pBackend->Query(strQuery);
            if (!rows.empty()) {
                return rows[0][0];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }

    void ExpectOneReportAndThePreviousSnapshot() {
        EXPECT_EQ(m_reporter.Ids(), (Ids{0xC0001301}));
        EXPECT_EQ(m_pBackend->TableRows(), kPreviousRows);
    }
};

TEST_P(ServerFaultTest, ConnectionKilledInTheMiddleOfTheRows) {
    PrepareSlowRow();
    CImportRun run(*m_pBackend, m_reporter);
    const auto start = Clock::now();
    std::future<int> result = StartImport(run);
    const std::string strSession = SleepingSession();
    ASSERT_FALSE(strSession.empty()) << "the import never reached the slow row";
    std::string strError;
    EXPECT_TRUE(m_pBackend->Exec(m_pBackend->IsPostgres()
                                     ? "SELECT pg_terminate_backend(" + strSession + ")"
                                     : "KILL " + strSession,
                                 &strError))
        << strError;
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(CTrelliumDB::kQueryTimeoutSeconds));
    ExpectOneReportAndThePreviousSnapshot();
}

#if defined(KESTRIN_DB_REAL_TIME_TESTS)
TEST_P(ServerFaultTest, ServerStoppedLongerThanTheBoundEndsTheRunWithinIt) {
    PrepareSlowRow();
    CImportRun run(*m_pBackend, m_reporter);
    std::future<int> result = StartImport(run);
    const std::string strSession = SleepingSession();
    ASSERT_FALSE(strSession.empty()) << "the import never reached the slow row";
    // PostgreSQL: the importer's backend; MariaDB: the whole server (one process).
    const pid_t nPid = static_cast<pid_t>(
        std::stol(m_pBackend->IsPostgres() ? strSession : std::getenv("KESTRIN_MARIADB_PID")));
    const auto stopped = Clock::now();
    ASSERT_EQ(::kill(nPid, SIGSTOP), 0);
    const auto bound = std::chrono::seconds(CTrelliumDB::kQueryTimeoutSeconds +
                                            CTrelliumDB::kWatchdogMarginSeconds + 2);
    const std::future_status status = result.wait_for(bound);
    const auto ended = Clock::now();
    ::kill(nPid, SIGCONT);
    ASSERT_EQ(status, std::future_status::ready) << "the run outlived the bound";
    EXPECT_EQ(result.get(), 1);
    EXPECT_LT(ended - stopped, bound);
    ExpectOneReportAndThePreviousSnapshot();
}
#endif

INSTANTIATE_TEST_SUITE_P(Backends, ServerFaultTest, testing::ValuesIn(CompiledBackends()),
                         ParamName);

#endif

#if !defined(KESTRIN_DB_TEST_POSTGRES) && !defined(KESTRIN_DB_TEST_MARIADB) && \
    defined(KESTRIN_DB_REAL_TIME_TESTS)
class LockedFileTest : public CBackendTest {};

// Another process holds the database file locked for longer than the bound: the driver's
// busy wait (the data source's Timeout) gives up after the documented 15 s, once.
TEST_P(LockedFileTest, LockHeldByAnotherProcessFailsTheRunWithinTheBound) {
    m_pBackend->CreateTable();
    m_pBackend->Fill(kPreviousRows);
    m_pBackend->Disconnect();
    const std::string strReady = m_pBackend->Dir().File("locked");
    const pid_t nHolder =
        testsupport::StartProcess({"python3", "-c",
                                   "import sqlite3, sys, time\n"
                                   "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                   "c.execute('BEGIN EXCLUSIVE')\n"
                                   "open(sys.argv[2], 'w').close()\n"
                                   "time.sleep(60)\n",
                                   m_pBackend->Dir().File("Vardex_DEV"), strReady},
                                  {}, m_pBackend->Dir().File("holder.log"));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (::access(strReady.c_str(), F_OK) != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(::access(strReady.c_str(), F_OK), 0) << "the lock was not taken";
    CImportRun run(*m_pBackend, m_reporter);
    const auto start = Clock::now();
    const int nResult = run.Run(CsvOf(Numbered(3, "new-")));
    const auto elapsed = Clock::now() - start;
    testsupport::StopProcess(nHolder);
    EXPECT_EQ(nResult, 1);
    EXPECT_LT(elapsed, std::chrono::seconds(CTrelliumDB::kQueryTimeoutSeconds + 3));
    EXPECT_EQ(m_reporter.Ids().size(), 1u);
    EXPECT_EQ(m_pBackend->TableRows(), kPreviousRows);
}

INSTANTIATE_TEST_SUITE_P(Backends, LockedFileTest, testing::ValuesIn(CompiledBackends()),
                         ParamName);
#endif

}  // namespace
}  // namespace dbtest
