// The import driver on a real database, with rows loaded by the snapshot reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "importer/Kestrin_SS.h"
#include "importer/reports/LogEvent.h"
#include "platform/StopSignals.h"
#include "tests/db/BackendTest.h"
#include "tests/db/ImportRun.h"

namespace dbtest {
namespace {

using Ids = std::vector<std::uint32_t>;

// Drives the import inside the test process and checks its return value, the recorded events and
// the rows left in the table. A test prepares the table through the backend, turns its rows into
// CSV text with CsvOf and hands that to a CImportRun, which is given the fixture's reporter.
// ImportFaultTest pairs the backends with the ways an import can fail and expects the old rows to
// survive. The remaining tests disturb a running import with a concurrent reader, a stop signal or
// a killed connection.
class ImportTest : public CBackendTest {};

TEST_P(ImportTest, SnapshotReplacesPreviousRowsAndIsReportedOnce) {
    m_pBackend->CreateTable();
    m_pBackend->Fill(kPreviousRows);
    const Rows fresh = Numbered(3, "new-");
    CImportRun run(*m_pBackend, m_reporter);
    EXPECT_EQ(run.Run(CsvOf(fresh)), 0);
    EXPECT_EQ(m_pBackend->TableRows(), fresh);
    ASSERT_EQ(m_reporter.Ids(), (Ids{0x00001403}));
    EXPECT_EQ(m_reporter.Events()[0].wType, EVENTLOG_INFORMATION_TYPE);
    // The category is the third hex digit from the right of the event id: 0x00001403 gives 4.
    EXPECT_EQ(m_reporter.Events()[0].wCategory, 4);
    EXPECT_EQ(m_reporter.Events()[0].strings, (std::vector<std::string>{"3"}));
}

// The counter is an int because an unsigned char could never exceed 0xFF and the loop would not
// end. From 0x80 to 0xFF it yields 128 bytes.
std::string HighBytes(int nFrom, int nTo) {
    std::string str;
    for (int c = nFrom; c <= nTo; ++c) {
        str += static_cast<char>(c);
    }
    return str;
}

TEST_P(ImportTest, AwkwardFieldsArriveByteForByte) {
    m_pBackend->CreateTable();
    // Text that SQL, ODBC escapes, parameter markers or printf would treat specially if a value
    // were ever pasted into a statement. The last field is joined from two parts because in a
    // literal "\xFFend" the e would be read as another hex digit.
    const Rows awkward = {
        {"O'Brien's", "''", "back\\slash\\", "\\'", "semi;colon;", "-- comment", "a\"b\"",
         "'); DELETE FROM ImportedPRs; --", "{fn UCASE('x')} ? :p $1", HighBytes(0x80, 0xFF)},
        {"", "tab\there", "%s%d%n", "/* not a comment */", "'", "\\", "N'x'", "E'\\x41'",
         "\xC3\xA9t\xC3\xA9", HighBytes(0xFF, 0xFF) + "end"},
    };
    CImportRun run(*m_pBackend, m_reporter);
    EXPECT_EQ(run.Run(CsvOf(awkward)), 0);
    Rows expected = awkward;
    // The comparison needs sorted rows: the second row starts with an empty field and so moves
    // ahead of the first.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(m_pBackend->TableRows(), expected);
    EXPECT_EQ(m_reporter.Ids(), (Ids{0x00001403}));
}

struct WidthCase {
    const char* pszName;
    std::size_t nColumns;  // of the snapshot
};

TEST_P(ImportTest, SnapshotWidthOtherThanTenIsCutOrPadded) {
    const WidthCase kCases[] = {{"fewer columns", 7}, {"more columns", 12}};
    for (const WidthCase& c : kCases) {
        SCOPED_TRACE(c.pszName);
        m_pBackend->CreateTable();
        std::vector<std::string> row;
        for (std::size_t i = 0; i < c.nColumns; ++i) {
            row.push_back("v" + std::to_string(i));
        }
        std::vector<std::string> stored = row;
        // Seven columns are padded with three empty strings; of twelve, v10 and v11 are dropped.
        stored.resize(10);
        CImportRun run(*m_pBackend, m_reporter);
        EXPECT_EQ(run.Run(CsvOf({row}, c.nColumns)), 0);
        EXPECT_EQ(m_pBackend->TableRows(), (Rows{stored}));
    }
}

// The failures of an import; each leaves the previous snapshot in the table.
enum class EFault { kRefusedOpen, kTableMissing, kNineColumns, kRowFailsInMiddle, kCommitFails };

struct FaultCase {
    const char* pszName;
    EFault eFault;
    std::uint32_t dwReport;
};

// NineColumns and RowFailsInMiddle expect the same id, since in both the table exists but does not
// take a row.
const FaultCase kFaults[] = {
    {"RefusedOpen", EFault::kRefusedOpen, 0xC0001600},
    {"TableMissing", EFault::kTableMissing, 0xC0001300},
    {"NineColumns", EFault::kNineColumns, 0xC0001301},
    {"RowFailsInMiddle", EFault::kRowFailsInMiddle, 0xC0001301},
    {"CommitFails", EFault::kCommitFails, 0xC0001405},
};

// Has its own SetUp because the parameter is a pair, and because the data source must be prepared
// differently for some faults.
class ImportFaultTest : public testing::TestWithParam<std::tuple<EBackend, FaultCase>> {
protected:
    void SetUp() override {
        m_pBackend = std::make_unique<CTestBackend>(std::get<0>(GetParam()));
        const EFault eFault = std::get<1>(GetParam()).eFault;
        std::string strDsnExtra;
        bool bRegister = true;
        if (!m_pBackend->IsServer()) {
            // SQLite enforces foreign keys only when asked to; without this option the commit
            // meant to fail would succeed.
            strDsnExtra = eFault == EFault::kCommitFails ? "FKSupport=1\n" : "";
            // SQLite has no logins: a data source it does not know stands in for a refusal.
            bRegister = eFault != EFault::kRefusedOpen;
        }
        std::string strWhyNot;
        if (!m_pBackend->Prepare(strWhyNot, strDsnExtra, bRegister)) {
            // A backend marked as required must not drop out unnoticed, so its absence is a
            // failure; for others the test is skipped.
            if (IsRequired(m_pBackend->Kind())) {
                FAIL() << strWhyNot;
            }
            GTEST_SKIP() << strWhyNot;
        }
        if (m_pBackend->IsMariaDb() && eFault == EFault::kCommitFails) {
            GTEST_SKIP() << "MariaDB checks every constraint at once: no commit fails here";
        }
    }
    std::unique_ptr<CTestBackend> m_pBackend;
    testsupport::CRecordingEventReporter m_reporter;
};

TEST_P(ImportFaultTest, PreviousSnapshotStaysAndOneReportSaysWhy) {
    const FaultCase& fault = std::get<1>(GetParam());
    CTestBackend& db = *m_pBackend;
    const Rows fresh = Numbered(3, "new-");
    Rows csvRows = fresh;
    Rows previous = kPreviousRows;
    int nColumns = 10;
    std::string strWrongPassword;
    switch (fault.eFault) {
        case EFault::kRefusedOpen:
            db.CreateTable();
            db.Fill(previous);
            // Being non-empty, this also tells the code below to replace the password in the
            // settings.
            strWrongPassword = db.Pwd() + "-wrong";
            break;
        case EFault::kTableMissing:
            db.Exec("DROP TABLE IF EXISTS ImportedPRs");
            previous.clear();
            break;
        case EFault::kNineColumns:
            nColumns = 9;
            // The old rows are cut to the table's nine columns so that they can be filled in and
            // later compared with what is read back.
            for (auto& row : previous) {
                row.resize(9);
            }
            db.CreateTable(9);
            db.Fill(previous);
            break;
        case EFault::kRowFailsInMiddle:
            // The first new row passes the check and the second does not, so the failure comes
            // after rows have been deleted and inserted, and both must be undone.
            db.CreateTable(10, ", CHECK (Field0 <> 'BAD')");
            db.Fill(previous);
            // Were the row after the failing one sent, it would fail and be reported too.
            csvRows[1][0] = "BAD";
            csvRows[2][0] = "BAD";
            break;
        case EFault::kCommitFails:
            if (db.IsPostgres()) {
                // A deferred constraint is checked at commit, so both rows named new-0 are
                // accepted by the insert and refused only at the end.
                db.CreateTable(10, ", UNIQUE (Field0) DEFERRABLE INITIALLY DEFERRED");
            } else {
                // ImportedPRs goes first because a table left from an earlier run may still refer
                // to Known.
                db.Exec("DROP TABLE IF EXISTS ImportedPRs");
                db.Exec("DROP TABLE IF EXISTS Known");
                db.Exec("CREATE TABLE Known (Name TEXT PRIMARY KEY)");
                // Only these names satisfy the foreign key; a row with another name is accepted by
                // its insert and refused at the commit.
                db.Exec("INSERT INTO Known VALUES('old-a'), ('old-b'), ('new-0')");
                db.CreateTable(10,
                               ", FOREIGN KEY (Field0) REFERENCES Known(Name) DEFERRABLE "
                               "INITIALLY DEFERRED");
            }
            db.Fill(previous);
            csvRows[1][0] = "new-0";  // a duplicate, or a name Known lacks
            break;
    }

    CImportRun run(db, m_reporter);
    if (!strWrongPassword.empty()) {
        run.App().Settings().DB_Pwd = strWrongPassword;
    }
    EXPECT_EQ(run.Run(CsvOf(csvRows)), 1);
    ASSERT_EQ(m_reporter.Ids(), (Ids{fault.dwReport}));
    const auto& event = m_reporter.Events()[0];
    EXPECT_EQ(event.wType, EVENTLOG_ERROR_TYPE);
    // The shift binds tighter than the mask: 0xC0001600 becomes 0xC00016 and then 6.
    EXPECT_EQ(event.wCategory, fault.dwReport >> 8 & 0xF);
    ASSERT_EQ(event.strings.size(), 2u);
    EXPECT_EQ(event.strings[0].rfind("State:", 0), 0u) << event.strings[0];
    for (const std::string& str : event.strings) {
        // An empty password would be found in every string, so the search is made only when there
        // is one.
        if (!db.Pwd().empty()) {
            EXPECT_EQ(str.find(db.Pwd()), std::string::npos);
        }
    }
    if (fault.eFault != EFault::kTableMissing) {
        std::sort(previous.begin(), previous.end());
        EXPECT_EQ(db.TableRows(nColumns), previous);
    }
}

// GoogleTest takes only letters, digits and underscores in these names, which is why the cases are
// named without spaces.
std::string FaultName(const testing::TestParamInfo<std::tuple<EBackend, FaultCase>>& info) {
    return BackendName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).pszName;
}

// GoogleTest finds this by argument lookup when it prints a parameter; otherwise it would dump the
// bytes of the struct.
void PrintTo(const FaultCase& fault, std::ostream* pOut) {
    *pOut << fault.pszName;
}

TEST_P(ImportTest, ReaderSeesOnlyTheOldOrTheNewSnapshot) {
    m_pBackend->CreateTable();
    m_pBackend->Fill(kPreviousRows);
    // Many rows make the import last long enough for the reader to look in while it is under way.
    const Rows fresh = Numbered(m_pBackend->IsServer() ? 1500 : 5000, "new-");
    CImportRun run(*m_pBackend, m_reporter);
    m_pBackend->Dir().Write(CKestrin_SSApp::kSnapshotFile, CsvOf(fresh));
    // Loading happens before the reader starts, so the reads overlap the import itself and not the
    // parsing.
    ASSERT_EQ(run.App().Snapshot().Load(CKestrin_SSApp::kSnapshotFile, m_pBackend->WorkDir()), 0);

    // Only this flag is shared while both threads run. The plain variables below belong to the
    // reader until join, after which the main thread may read them.
    std::atomic<bool> bDone{false};
    std::set<std::string> seen;
    std::string strError;
    int nReads = 0;
    std::thread reader([&]() {
        CTestBackend& db = *m_pBackend;
        // Ends the loop even if the import hangs and the flag is never set.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!bDone && std::chrono::steady_clock::now() < deadline) {
            try {
                seen.insert(db.Query("SELECT COUNT(*) FROM ImportedPRs").at(0).at(0));
                ++nReads;
            } catch (const std::exception& e) {
                // An exception leaving the thread function would terminate the whole program, so
                // its text is kept and checked after join.
                strError = e.what();
                return;
            }
        }
    });
    const int nResult = run.App().ImportSnapshot();
    bDone = true;
    reader.join();
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(strError, "");
    // Without a single successful read the loop below would pass without having shown anything.
    EXPECT_GT(nReads, 0);
    for (const std::string& strCount : seen) {
        // The old snapshot has two rows. A count of 0 or anything in between would mean the reader
        // saw the delete or some of the inserts before the commit.
        EXPECT_TRUE(strCount == "2" || strCount == std::to_string(fresh.size())) << strCount;
    }
    EXPECT_EQ(m_pBackend->TableRows().size(), fresh.size());
}

// A stop (SIGTERM) asked for while the import holds its transaction: the table is emptied
// already, and the stop is noticed at the next statement; the transaction is rolled back
// and one record names the signal.
TEST_P(ImportTest, StopAskedForIsRolledBackAndReportedOnce) {
    m_pBackend->CreateTable();
    m_pBackend->Fill(kPreviousRows);
    ASSERT_TRUE(platform::CStopSignals::Install([](int) {}));
    // raise returns only after the handler has run, so the request is already on record when the
    // import starts.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(platform::CStopSignals::Requested(), SIGTERM);
    CImportRun run(*m_pBackend, m_reporter);
    EXPECT_EQ(run.Run(CsvOf(Numbered(50, "new-"))), 1);
    // Comes before the ASSERT below, which leaves the test on failure and would otherwise keep the
    // handlers installed for later tests.
    platform::CStopSignals::Uninstall();
    ASSERT_EQ(m_reporter.Ids(), (Ids{0xC0001406}));
    // 15 is the number of SIGTERM.
    EXPECT_EQ(m_reporter.Events()[0].strings, (std::vector<std::string>{"15"}));
    EXPECT_EQ(m_pBackend->TableRows(), kPreviousRows);
}

#if defined(KESTRIN_DB_TEST_POSTGRES)
TEST_P(ImportTest, ConnectionKilledDuringInsertsEndsPromptlyAndKeepsPrevious) {
    m_pBackend->CreateTable();
    m_pBackend->Fill(kPreviousRows);
    std::string strError;
    // The function ends the server process of the very session that runs it, so the importer loses
    // its connection in the middle of an insert.
    ASSERT_TRUE(m_pBackend->Exec(
        "CREATE OR REPLACE FUNCTION kestrin_kill() RETURNS trigger LANGUAGE plpgsql AS $$ "
        "BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NEW; END $$",
        &strError))
        << strError;
    // The condition limits the kill to the marked row; the old rows are already in the table and
    // other inserts pass untouched.
    ASSERT_TRUE(
        m_pBackend->Exec("CREATE TRIGGER kestrin_kill BEFORE INSERT ON ImportedPRs FOR "
                         "EACH ROW WHEN (NEW.Field0 = 'KILL') EXECUTE FUNCTION "
                         "kestrin_kill()",
                         &strError))
        << strError;
    struct KillCase {
        const char* pszName;
        std::size_t nRows;
        // Counted from 0: row 1500 lies in the second array of 1000, after a first one has gone
        // through.
        std::size_t nKillRow;
    };
    // Rows go in arrays of 1000 on PostgreSQL: the kill comes in the first or in a later
    // array.
    const KillCase kCases[] = {{"first array", 50, 20}, {"later array", 2500, 1500}};
    // The table is not rebuilt between the cases, since that would drop the trigger with it; the
    // second case relies on the first having left the old rows in place.
    for (const KillCase& c : kCases) {
        SCOPED_TRACE(c.pszName);
        Rows rows = Numbered(c.nRows, "new-");
        rows[c.nKillRow][0] = "KILL";
        CImportRun run(*m_pBackend, m_reporter);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run.Run(CsvOf(rows)), 1);
        // A lost connection must end the import soon, not leave it waiting or trying the remaining
        // rows.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(m_reporter.Ids(), (Ids{0xC0001301}));
        EXPECT_EQ(m_pBackend->TableRows(), kPreviousRows);
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Backends, ImportTest, testing::ValuesIn(CompiledBackends()), ParamName);
// Combine pairs every compiled backend with every fault, so two backends and five faults make ten
// tests.
INSTANTIATE_TEST_SUITE_P(Backends, ImportFaultTest,
                         testing::Combine(testing::ValuesIn(CompiledBackends()),
                                          testing::ValuesIn(kFaults)),
                         FaultName);

}  // namespace
}  // namespace dbtest
