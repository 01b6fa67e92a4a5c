// The admin command that sets up the embedded default: after it, the importer's session
// reaches a table that takes the importer's rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "importer/database/ImportedPRs.h"
#include "importer/database/TrelliumDB.h"
#include "tests/support/Process.h"
#include "tests/support/RecordingEventReporter.h"
#include "tests/support/TempDir.h"

namespace {

TEST(SqliteSetupTest, RegistersTheDataSourceAndCreatesTheTableOnce) {
    testsupport::CTempDir dir;
    // ODBCSYSINI makes this folder the system-wide ODBC configuration, so the machine's real files
    // are neither read nor changed. The file user.ini is deliberately absent: the command has to
    // create it.
    dir.Write("odbc/odbcinst.ini", "");
    dir.Write("odbc/odbc.ini", "");
    testsupport::ProcessOptions options;
    options.extraEnv = {{"ODBCSYSINI", dir.File("odbc")}, {"ODBCINI", dir.File("odbc/user.ini")}};
    options.nTimeoutMs = 30000;
    const std::string strCommand =
        std::string(KESTRIN_SOURCE_DIR) + "/scripts/kestrin-sqlite-setup";
    // The argument is the folder for the database, which the command creates there as Vardex_DEV.
    const testsupport::ProcessResult first =
        testsupport::RunProcess({strCommand, dir.Path()}, options);
    ASSERT_EQ(first.nExitCode, 0) << first.strStderr;
    EXPECT_NE(testsupport::ReadFile(dir.File("odbc/user.ini")).find("[Vardex]"), std::string::npos);
    EXPECT_EQ(testsupport::ReadFile(dir.File("odbc/odbc.ini")), "") << "ODBCINI takes the entry";

    // extraEnv reaches only the child processes. The session below opens in this process, so the
    // driver manager needs the same two variables here.
    const testsupport::CScopedEnv sysIni("ODBCSYSINI", dir.File("odbc"));
    const testsupport::CScopedEnv userIni("ODBCINI", dir.File("odbc/user.ini"));
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    testsupport::CRecordingEventReporter reporter;
    {
        // The block ends the session before the command runs again and another program reads the
        // database.
        CTrelliumDB db;
        // All four arguments are empty: the data source just registered has to be enough to find
        // the database, and SQLite has no login.
        ASSERT_EQ(db.OpenSession("", "", "", ""), 0);
        CImportedPRs writer;
        writer.SetDatabase(&db);
        EXPECT_EQ(writer.DeleteAll(), 0);
        EXPECT_EQ(writer.Insert("a", "b", "c", "d", "e", "f", "g", "h", "i", "j"), 0);
    }
    // A second run keeps the table and what it holds.
    const testsupport::ProcessResult second =
        testsupport::RunProcess({strCommand, dir.Path()}, options);
    ASSERT_EQ(second.nExitCode, 0) << second.strStderr;
    // Counted with the sqlite3 tool, independently of the importer. The one row inserted above
    // must still be there, so a second run that recreated the table would give 0.
    const testsupport::ProcessResult rows = testsupport::RunProcess(
        {"sqlite3", dir.File("Vardex_DEV"), "SELECT count(*) FROM ImportedPRs;"}, options);
    EXPECT_EQ(rows.strStdout, "1\n");
    EXPECT_TRUE(reporter.Events().empty());

    const testsupport::ProcessResult missing =
        testsupport::RunProcess({strCommand, dir.File("no-such-folder")}, options);
    EXPECT_EQ(missing.nExitCode, 1);
}

// --remove takes out the data source that the set-up wrote, and only that: another data
// source in the same file stays byte for byte, and a "Vardex" of the admin's own is kept
// and named. The system-wide file (here below ODBCSYSINI) need not exist beforehand.
TEST(SqliteSetupTest, RemoveTakesOutOnlyItsOwnDataSource) {
    testsupport::CTempDir dir;
    dir.Write("odbc/odbcinst.ini", "");
    testsupport::ProcessOptions options;
    options.extraEnv = {{"ODBCSYSINI", dir.File("odbc")}};
    // An inherited ODBCINI would take the entry, as in the test above. Without it the command
    // writes to odbc.ini below ODBCSYSINI.
    options.removeEnv = {"ODBCINI"};
    options.nTimeoutMs = 30000;
    const std::string strCommand =
        std::string(KESTRIN_SOURCE_DIR) + "/scripts/kestrin-sqlite-setup";
    const std::string strIni = dir.File("odbc/odbc.ini");
    const testsupport::ProcessResult setup =
        testsupport::RunProcess({strCommand, dir.Path()}, options);
    ASSERT_EQ(setup.nExitCode, 0) << setup.strStdout << setup.strStderr;
    const std::string strOther = "[Other]\nDriver=SQLite3\nDatabase=/srv/other.db\n";
    // Puts the foreign section before the command's own, with an empty line between them. That
    // line belongs to neither entry and has to survive the removal, hence strOther + "\n" below.
    dir.Write("odbc/odbc.ini", strOther + "\n" + testsupport::ReadFile(strIni));
    // Makes sure there is an entry to take out; otherwise the comparison after --remove could hold
    // without anything having been removed.
    ASSERT_NE(testsupport::ReadFile(strIni).find("[Vardex]"), std::string::npos);

    testsupport::ProcessResult result = testsupport::RunProcess({strCommand, "--remove"}, options);
    EXPECT_EQ(result.nExitCode, 0) << result.strStderr;
    EXPECT_EQ(testsupport::ReadFile(strIni), strOther + "\n");
    EXPECT_NE(result.strStdout.find("Vardex_DEV"), std::string::npos) << "names what is kept";
    // Only the registration goes; the database file and its data stay.
    EXPECT_TRUE(testsupport::FileExists(dir.File("Vardex_DEV")));
    // Removing twice is no error: the second call finds no entry, says so and still exits with 0.
    result = testsupport::RunProcess({strCommand, "--remove"}, options);
    EXPECT_EQ(result.nExitCode, 0);
    EXPECT_NE(result.strStdout.find("nothing to remove"), std::string::npos);

    // Same section name, but not the content that the set-up writes. The command has to tell the
    // two apart by more than the name, exit with 1 and point to the file on stderr.
    const std::string strOwn =
        "[Vardex]\nDescription=Our PostgreSQL\nDriver=PostgreSQL ANSI\nServername=db\n";
    dir.Write("odbc/odbc.ini", strOwn);
    result = testsupport::RunProcess({strCommand, "--remove"}, options);
    EXPECT_EQ(result.nExitCode, 1);
    EXPECT_NE(result.strStderr.find(strIni), std::string::npos) << result.strStderr;
    EXPECT_EQ(testsupport::ReadFile(strIni), strOwn);
}

}  // namespace
