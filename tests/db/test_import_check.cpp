// Kestrin_SS --check against a real set-up: settings in a store of the test's own, the
// snapshot behind Basic authentication on a real nginx, the table in a real database, and a
// system-log socket of the test's own. Each way a set-up can be wrong gives its one failing
// line and exit status 1; the right set-up gives 0. In every case the store, the working
// folder, the table and the log receiver are exactly as before: the check changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tests/db/BackendTest.h"
#include "tests/support/NginxServer.h"
#include "tests/support/Process.h"
#include "tests/support/StoreValues.h"
#include "tests/support/SyslogReceiver.h"
#include "tests/support/TempDir.h"

namespace dbtest {
namespace {

// The path sits below the store's root, which the program is given as HKLM_ROOT; the case with the
// key missing leaves that root empty.
constexpr const char* kKeyPath = "SOFTWARE\\Halvorn\\KestrinImport\\1.0";
constexpr const char* kWebUser = "kestrin";
constexpr const char* kWebPassword = "Web;Check}-61";
constexpr const char* kSqliteDbPassword = "Db;Check}{-62";  // ignored by the SQLite driver
// Ten columns, the same number as the table gets unless a case asks for nine, so the snapshot
// itself gives no reason for a failure.
const std::string kSnapshot =
    "ID,Title,State,Owner,Opened,Closed,Priority,Area,Release,Notes\r\n"
    "1,Crash on start,open,ann,2024-01-02,,1,core,1.0,none\r\n";

// The loop compares these values wherever it builds a part of the set-up and swaps that one part,
// so a new value needs both a row in kCases and a branch in the loop. kJournal is no fault: like
// kNone it must pass.
enum class EFault {
    kNone,
    kKeyMissing,
    kValueMissing,
    kValueTooLong,
    kKeyReadableByOthers,
    kWrongFolder,
    kServerDown,
    kDeadProxy,
    kWrongPassword,
    kWrongDbPassword,
    kNotFound,
    kNoDataSource,
    kNoTable,
    kNineColumns,
    kNoLogSocket,
    kJournal,
};

// A null pszFailingLine selects the passing branch: status 0 and no FAIL line. With a failing
// line, pszText must not be null, because a std::string is built from it.
struct CheckCase {
    const char* pszName;
    EFault eFault;
    const char* pszFailingLine;  // the start of the one FAIL line (null: none)
    const char* pszText;         // further text that line holds (without one: in the output)
};

const CheckCase kCases[] = {
    {"correct set-up", EFault::kNone, nullptr, nullptr},
    {"key missing", EFault::kKeyMissing,
     "FAIL  settings key: 0xC0001502 Settings: ", "cannot be opened"},
    {"value missing", EFault::kValueMissing,
     "FAIL  setting Script: 0xC0001500 Settings: ", "no value of that name"},
    {"value too long", EFault::kValueTooLong,
     "FAIL  setting DB_Server: 0xC0001500 Settings: ", "holds 128 characters"},
    {"key readable by others", EFault::kKeyReadableByOthers,
     "FAIL  key private: 0xC0001501 Settings: The setting Kestrin_Pwd is not used", "0600"},
    {"wrong folder", EFault::kWrongFolder, "FAIL  database file: ", "Vardex_DEV is missing"},
    {"server down", EFault::kServerDown,
     "FAIL  snapshot server: 0xC0001206 HTTP download: ", "cannot be made"},
    {"dead proxy", EFault::kDeadProxy,
     "FAIL  snapshot server: 0xC0001211 HTTP download: The proxy 127.0.0.1:", "connection refused"},
    {"wrong password", EFault::kWrongPassword,
     "FAIL  snapshot server: 0xC0001201 HTTP download: ", "Kestrin_Pwd"},
    {"wrong database password", EFault::kWrongDbPassword,
     "FAIL  database session: 0xC0001600 Database session: ", "password authentication failed"},
    {"404", EFault::kNotFound, "FAIL  snapshot server: 0xC000120D HTTP download: ", "404"},
    {"no data source", EFault::kNoDataSource,
     "FAIL  data source: 0xC0001600 Database session: ", "IM002"},
    {"no table", EFault::kNoTable, "FAIL  table ImportedPRs: ", "0xC0001300 Table writer: "},
    {"nine columns", EFault::kNineColumns, "FAIL  table ImportedPRs: has 9 columns",
     "0xC0001301 Table writer: "},
    {"no log socket", EFault::kNoLogSocket,
     "FAIL  system log: ", "a run would write its records to standard error instead"},
    {"journal", EFault::kJournal, nullptr,
     "ok    system log: records go to %LOG% (the journal's native protocol)"},
};

class ImportCheckTest : public CBackendTest {};

// One nginx serves all the cases, while table, store, folders and log receiver are made anew for
// each. A failed ASSERT leaves the whole loop, so later cases do not run; a failed EXPECT lets
// them go on.
TEST_P(ImportCheckTest, EachFaultGivesItsLineAndNothingChanges) {
    CTestBackend& db = *m_pBackend;
    testsupport::CNginxServer server;
    server.WriteDocument("auth/kestrin.csv", kSnapshot);
    server.RequireBasicAuth("/auth/", kWebUser, kWebPassword);
    ASSERT_TRUE(server.Start());
    const std::string strDbPassword = db.IsServer() ? db.Pwd() : kSqliteDbPassword;

    for (const CheckCase& c : kCases) {
        SCOPED_TRACE(c.pszName);
        if (c.eFault == EFault::kWrongFolder && db.IsServer()) {
            continue;  // only the SQLite driver keeps its database in the working folder
        }
        if (c.eFault == EFault::kWrongDbPassword && !db.IsServer()) {
            continue;  // the SQLite driver takes no password
        }
        if (c.eFault == EFault::kNoTable) {
            ASSERT_TRUE(db.Exec("DROP TABLE IF EXISTS ImportedPRs"));
        } else {
            // The one row of "old" values gives the check something to lose: with an empty table,
            // a wrongful delete would go unnoticed.
            const int nColumns = c.eFault == EFault::kNineColumns ? 9 : 10;
            db.CreateTable(nColumns);
            db.Fill({std::vector<std::string>(static_cast<std::size_t>(nColumns), "old")});
        }
        // Without a table there is nothing to read, so this stays empty and the end of the loop
        // tests for the table's absence instead.
        const Rows tableBefore = c.eFault == EFault::kNoTable       ? Rows()
                                 : c.eFault == EFault::kNineColumns ? db.TableRows(9)
                                                                    : db.TableRows();
        // The test's own session is closed while the program runs. Nothing below connects
        // explicitly; the later table reads rely on the backend to open a session again.
        db.Disconnect();

        // The order matters, since one case removes an entry by its position. The missing document
        // also lies under /auth/ and is asked for with the right password, so the answer is 404
        // and not a refused login.
        std::vector<std::pair<std::string, std::string>> values = {
            {"Kestrin_Uid", kWebUser},
            {"Kestrin_Pwd", c.eFault == EFault::kWrongPassword ? "not-the-password" : kWebPassword},
            {"Server", c.eFault == EFault::kServerDown
                           ? "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort())
                           : server.Address()},
            {"Script", c.eFault == EFault::kNotFound ? "/auth/missing.csv" : "/auth/kestrin.csv"},
            {"DB_Uid", db.Uid()},
            {"DB_Pwd",
             c.eFault == EFault::kWrongDbPassword ? "not-the-db-password" : strDbPassword},
            {"DB_Address", db.Address()},
            {"DB_Server", c.eFault == EFault::kValueTooLong ? std::string(128, 'S') : db.Server()}};
        // Counting from 0, entry 3 is Script, the setting the expected line names. An entry
        // inserted before it would remove a different setting.
        if (c.eFault == EFault::kValueMissing) {
            values.erase(values.begin() + 3);
        }
        testsupport::CTempDir store;
        if (c.eFault != EFault::kKeyMissing) {
            testsupport::WriteStringValuesAt(
                store.Path(), kKeyPath, values,
                c.eFault == EFault::kKeyReadableByOthers ? 0644 : 0600);
        }
        testsupport::CTempDir logDir;
        testsupport::CSyslogReceiver receiver(logDir.File("log.sock"));
        testsupport::CTempDir otherFolder;
        // ODBCINI can point to this existing but empty file, which defines no data source; the
        // driver manager then reports IM002.
        testsupport::CTempDir otherOdbc;
        otherOdbc.Write("user.ini", "");
        const std::string strWorkDir =
            c.eFault == EFault::kWrongFolder ? otherFolder.Path() : db.WorkDir();

        testsupport::ProcessOptions options;
        options.strWorkDir = strWorkDir;
        // Normally the receiver stands behind SYSLOG_SOCKET and JOURNAL_SOCKET names a socket that
        // does not exist. The journal case swaps the two, and the case without a log socket points
        // both at none.sock.
        options.extraEnv = {
            {"HKLM_ROOT", store.Path()},
            {"SYSLOG_SOCKET", c.eFault == EFault::kNoLogSocket || c.eFault == EFault::kJournal
                                  ? logDir.File("none.sock")
                                  : receiver.Path()},
            {"JOURNAL_SOCKET",
             c.eFault == EFault::kJournal ? receiver.Path() : logDir.File("none.sock")},
            {"ODBCSYSINI", db.OdbcSysIni()},
            {"ODBCINI",
             c.eFault == EFault::kNoDataSource ? otherOdbc.File("user.ini") : db.OdbcIni()}};
        // The port was free when picked, so nothing is expected to listen there and the connection
        // is refused.
        if (c.eFault == EFault::kDeadProxy) {
            options.extraEnv["http_proxy"] =
                "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
        }
        options.nTimeoutMs = 60000;
        // Taken only after the key, the log socket and the folders exist, so that the test's own
        // preparations do not count as changes.
        const auto storeBefore = testsupport::TreeSnapshot(store.Path());
        const auto workBefore = testsupport::TreeSnapshot(strWorkDir);
        const auto logDirBefore = testsupport::TreeSnapshot(logDir.Path());

        const testsupport::ProcessResult result =
            testsupport::RunProcess({KESTRIN_SS_BINARY, "--check"}, options);

        ASSERT_FALSE(result.bTimedOut);
        EXPECT_EQ(result.nExitCode, c.pszFailingLine == nullptr ? 0 : 1) << result.strStdout;
        const std::vector<std::string> failing =
            testsupport::LinesStartingWith(result.strStdout, "FAIL");
        if (c.pszFailingLine == nullptr) {
            EXPECT_TRUE(failing.empty()) << result.strStdout;
            // Demanding 0 skipped as well keeps a run that left checks out from counting as a
            // pass.
            EXPECT_NE(result.strStdout.find("0 failed, 0 skipped"), std::string::npos)
                << result.strStdout;
            if (c.pszText != nullptr) {
                std::string strText = c.pszText;
                // The socket's path is known only at run time. The 5 is the length of %LOG%; a
                // passing case whose text lacks that mark would make replace throw.
                strText.replace(strText.find("%LOG%"), 5, receiver.Path());
                EXPECT_NE(result.strStdout.find(strText), std::string::npos) << result.strStdout;
            }
        } else {
            // Must be an ASSERT: failing[0] is read below and would not exist if no line failed.
            ASSERT_EQ(failing.size(), 1U) << result.strStdout;
            EXPECT_EQ(failing[0].compare(0, std::string(c.pszFailingLine).size(), c.pszFailingLine),
                      0)
                << failing[0];
            // MariaDB words a refused login its own way.
            const std::string strText = c.eFault == EFault::kWrongDbPassword && db.IsMariaDb()
                                            ? "Access denied"
                                            : c.pszText;
            EXPECT_NE(failing[0].find(strText), std::string::npos) << failing[0];
        }
        // Both passwords must be non-empty, because searching for an empty string succeeds at
        // position 0 and would fail these expectations.
        for (const std::string& strSecret : {std::string(kWebPassword), strDbPassword}) {
            EXPECT_EQ(result.strStdout.find(strSecret), std::string::npos);
            EXPECT_EQ(result.strStderr.find(strSecret), std::string::npos);
        }

        // Nothing changed: no record, no file, no settings write, the table as it was.
        EXPECT_EQ(receiver.Drain(), std::vector<std::string>());
        EXPECT_EQ(testsupport::TreeSnapshot(store.Path()), storeBefore);
        // In the wrong-folder case this also shows that no database file was created, which SQLite
        // does by default when it opens a missing one.
        EXPECT_EQ(testsupport::TreeSnapshot(strWorkDir), workBefore);
        EXPECT_EQ(testsupport::TreeSnapshot(logDir.Path()), logDirBefore);
        // The SELECT has to fail, which proves that the check did not create the table it found
        // missing.
        if (c.eFault == EFault::kNoTable) {
            EXPECT_FALSE(db.Exec("SELECT * FROM ImportedPRs"));
        } else if (c.eFault == EFault::kNineColumns) {
            EXPECT_EQ(db.TableRows(9), tableBefore);
        } else {
            EXPECT_EQ(db.TableRows(), tableBefore);
        }
        // Closes the session the comparison used before the next case drops or creates the table.
        db.Disconnect();
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ImportCheckTest, testing::ValuesIn(CompiledBackends()),
                         ParamName);

}  // namespace
}  // namespace dbtest
