// What the importer notices from run to run, end to end: the real program, its settings in a
// store of the test's own, the snapshot on a real nginx (Basic authentication, entity tags,
// gzip), the table in a real database and the records on a system-log socket of the test's
// own. HeaderMatch, SkipUnchanged, AcceptGzip and MetricsFile; each is off unless set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/db/BackendTest.h"
#include "tests/db/ImportRun.h"
#include "tests/support/NginxServer.h"
#include "tests/support/Process.h"
#include "tests/support/StoreValues.h"
#include "tests/support/SyslogReceiver.h"

namespace dbtest {
namespace {

constexpr const char* kWebUser = "kestrin";
constexpr const char* kWebPassword = "Web;Secret}-77";
constexpr const char* kHeader =
    "Field0,Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9";

using Values = std::vector<std::pair<std::string, std::string>>;

std::string Lower(std::string strText) {
    std::transform(strText.begin(), strText.end(), strText.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return strText;
}

// A snapshot with the header strHeader and rows of as many fields as it has names.
std::string SnapshotOf(const std::string& strHeader, const Rows& rows) {
    const std::size_t nFields = std::count(strHeader.begin(), strHeader.end(), ',') + 1;
    std::string strCsv = strHeader + "\r\n";
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < nFields; ++i) {
            strCsv += (i > 0 ? "," : "") + (i < row.size() ? row[i] : "x");
        }
        strCsv += "\r\n";
    }
    return strCsv;
}

struct RunOutcome {
    int nExitCode = -1;
    std::vector<std::string> ids;
    std::vector<std::string> records;
    std::string strStderr;
    std::string strStdout;
};

// One site: nginx with entity tags, gzip for CSV, Basic authentication below /auth/, and an
// access log that shows the headers each request carried.
class ChangesTest : public CBackendTest {
protected:
    void SetUp() override {
        CBackendTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        m_pBackend->CreateTable();
        m_pBackend->Fill(kPreviousRows);
        m_pBackend->Disconnect();
        m_server.AddHttpConfig(
            "  log_format kestrin escape=none '$status $request_method $uri "
            "inm=\"$http_if_none_match\" "
            "ims=\"$http_if_modified_since\" ae=\"$http_accept_encoding\" user=\"$remote_user\" "
            "ce=\"$sent_http_content_encoding\"';");
        m_server.AddServerConfig(
            "    types { text/csv csv; }\n    etag on;\n    gzip on;\n    gzip_types text/csv;\n"
            "    gzip_min_length 1;\n    location /plain/ { etag off; }");
        m_server.RequireBasicAuth("/auth/", kWebUser, kWebPassword);
    }

    // Runs the importer with the settings reaching strScript on the server, plus extra.
    RunOutcome Run(const std::string& strScript, const Values& extra = {},
                   const char* pszOption = "--exit-status") {
        CTestBackend& db = *m_pBackend;
        Values values = {{"Kestrin_Uid", kWebUser},      {"Kestrin_Pwd", kWebPassword},
                         {"Server", m_server.Address()}, {"Script", strScript},
                         {"DB_Uid", db.Uid()},           {"DB_Pwd", db.Pwd()},
                         {"DB_Address", db.Address()},   {"DB_Server", db.Server()}};
        values.insert(values.end(), extra.begin(), extra.end());
        testsupport::CTempDir store;
        {
            testsupport::WriteStringValuesAt(store.Path(), "SOFTWARE\\Halvorn\\KestrinImport\\1.0",
                                             values);
        }
        testsupport::CSyslogReceiver receiver(db.Dir().File("log.sock"));
        testsupport::ProcessOptions options;
        options.strWorkDir = db.WorkDir();
        options.extraEnv = {{"HKLM_ROOT", store.Path()},
                            {"SYSLOG_SOCKET", receiver.Path()},
                            {"ODBCSYSINI", db.OdbcSysIni()},
                            {"ODBCINI", db.OdbcIni()}};
        options.nTimeoutMs = 60000;
        const testsupport::ProcessResult result =
            testsupport::RunProcess({KESTRIN_SS_BINARY, pszOption}, options);
        RunOutcome outcome;
        outcome.nExitCode = result.nExitCode;
        outcome.strStderr = result.strStderr;
        outcome.strStdout = result.strStdout;
        outcome.records = receiver.DrainTexts();
        for (const std::string& strRecord : outcome.records) {
            outcome.ids.push_back(testsupport::EventIdOf(strRecord));
            EXPECT_EQ(strRecord.find(kWebPassword), std::string::npos) << strRecord;
        }
        return outcome;
    }

    // The access-log lines written since the last call.
    std::vector<std::string> NewLogLines() {
        const std::string strLog = testsupport::ReadFile(m_server.AccessLog());
        std::vector<std::string> lines;
        std::size_t nPos = m_nLogSeen;
        while (nPos < strLog.size()) {
            const std::size_t nEnd = strLog.find('\n', nPos);
            lines.push_back(strLog.substr(nPos, nEnd - nPos));
            nPos = nEnd == std::string::npos ? strLog.size() : nEnd + 1;
        }
        m_nLogSeen = strLog.size();
        return lines;
    }

    // Counts the rows inserted into ImportedPRs from now on (a trigger of the test's own).
    void CountInserts() {
        CTestBackend& db = *m_pBackend;
        db.Exec("DROP TABLE IF EXISTS kestrin_inserts");
        ASSERT_TRUE(db.Exec("CREATE TABLE kestrin_inserts (n INTEGER)"));
        ASSERT_TRUE(db.Exec("INSERT INTO kestrin_inserts VALUES (0)"));
        if (db.IsPostgres()) {
            ASSERT_TRUE(db.Exec(
                "CREATE OR REPLACE FUNCTION kestrin_count_insert() RETURNS trigger LANGUAGE "
                "plpgsql AS $$ BEGIN UPDATE kestrin_inserts SET n = n + 1; RETURN NEW; END $$"));
            ASSERT_TRUE(
                db.Exec("CREATE TRIGGER kestrin_count AFTER INSERT ON ImportedPRs FOR "
                        "EACH ROW EXECUTE FUNCTION kestrin_count_insert()"));
        } else if (db.IsMariaDb()) {
            ASSERT_TRUE(
                db.Exec("CREATE TRIGGER kestrin_count AFTER INSERT ON ImportedPRs FOR EACH ROW "
                        "UPDATE kestrin_inserts SET n = n + 1"));
        } else {
            ASSERT_TRUE(
                db.Exec("CREATE TRIGGER kestrin_count AFTER INSERT ON ImportedPRs "
                        "BEGIN UPDATE kestrin_inserts SET n = n + 1; END"));
        }
        db.Disconnect();
    }
    std::string Inserts() {
        const Rows rows = m_pBackend->Query("SELECT n FROM kestrin_inserts");
        m_pBackend->Disconnect();
        return rows.empty() ? "<none>" : rows[0][0];
    }

    std::string File(const std::string& strName) const { return m_pBackend->Dir().File(strName); }

    testsupport::CNginxServer m_server;
    std::size_t m_nLogSeen = 0;
};

const std::vector<std::string> kCommitted = {"0x0000120A", "0x00001106", "0x00001403"};
const std::vector<std::string> kUnchanged = {"0x0000120F"};

TEST_P(ChangesTest, HeaderMatchRefusesASnapshotWhoseColumnsAreNotTheTables) {
    struct Case {
        const char* pszName;
        std::string strHeader;
        bool bHeaderMatch;
        std::string strMismatch;  // "" when the import commits
    };
    const std::vector<Case> cases = {
        {"all equal", kHeader, true, ""},
        {"other letter case",
         "FIELD0,field1,Field2,fIELD3,Field4,Field5,Field6,Field7,Field8,FIELD9", true, ""},
        {"quoted name",
         "\"Field0\",Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,"
         "\"Field9\"",
         true, ""},
        {"swapped", "Field0,Field2,Field1,Field3,Field4,Field5,Field6,Field7,Field8,Field9", true,
         "column 2 is \"field2\" in the snapshot and \"field1\" in the table"},
        {"extra first", std::string("Customer,") + kHeader, true,
         "column 1 is \"customer\" in the snapshot and \"field0\" in the table"},
        {"missing last", "Field0,Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8", true,
         "column 10 is \"\" in the snapshot and \"field9\" in the table"},
        {"a name with a blank",
         "Field0 ,Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,"
         "Field9",
         true, "column 1 is \"field0 \" in the snapshot and \"field0\" in the table"},
        {"a long name with a control character",
         "Field0," + std::string(150, 'x') + "\x1b" +
             ",Field2,Field3,Field4,Field5,Field6,Field7,"
             "Field8,Field9",
         true, "column 2 is \"" + std::string(128, 'x') + "...\" in the snapshot"},
        {"a control character",
         "Field0,Fie\x1bld1,Field2,Field3,Field4,Field5,Field6,Field7,"
         "Field8,Field9",
         true, "column 2 is \"fie?ld1\" in the snapshot and \"field1\" in the table"},
        {"swapped, HeaderMatch off",
         "Field0,Field2,Field1,Field3,Field4,Field5,Field6,Field7,Field8,Field9", false, ""},
    };
    const Rows kNew = Numbered(3, "new");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        m_server.WriteDocument("h" + std::to_string(i) + ".csv", SnapshotOf(c.strHeader, kNew));
    }
    ASSERT_TRUE(m_server.Start());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.pszName);
        m_pBackend->CreateTable();
        m_pBackend->Fill(kPreviousRows);
        m_pBackend->Disconnect();
        const RunOutcome run =
            Run("/h" + std::to_string(i) + ".csv", {{"HeaderMatch", c.bHeaderMatch ? "1" : "0"}});
        if (c.strMismatch.empty()) {
            EXPECT_EQ(run.ids, kCommitted) << run.strStderr;
            EXPECT_EQ(run.nExitCode, 0);
            continue;
        }
        ASSERT_EQ(run.ids, (std::vector<std::string>{"0x0000120A", "0x00001106", "0xC0001108"}))
            << run.strStderr;
        EXPECT_NE(Lower(run.records[2]).find(c.strMismatch), std::string::npos) << run.records[2];
        EXPECT_NE(run.records[2].find("kestrindata.csv"), std::string::npos);
        EXPECT_EQ(run.nExitCode, 1);
        EXPECT_EQ(m_pBackend->TableRows(), kPreviousRows);
    }
}

// Three runs against an unchanged snapshot behind Basic authentication: the first imports,
// the others send the kept entity tag on both legs and end at the 304 with nothing written.
// A changed file imports again; an import that fails keeps the old tag, so the next run
// downloads again.
TEST_P(ChangesTest, SkipUnchangedEndsAtThe304AndImportsWhatChanged) {
    const Rows kFirst = Numbered(3, "first");
    m_server.WriteDocument("auth/s.csv", SnapshotOf(kHeader, kFirst));
    ASSERT_TRUE(m_server.Start());
    CountInserts();
    const Values kSkip = {{"SkipUnchanged", "1"}};

    RunOutcome run = Run("/auth/s.csv", kSkip);
    ASSERT_EQ(run.ids, kCommitted) << run.strStderr;
    const std::string strKept = testsupport::ReadFile(File("kestrindata.csv.validators"));
    const std::size_t nTag = strKept.find("ETag: \"");
    ASSERT_NE(nTag, std::string::npos) << strKept;
    const std::string strTag = strKept.substr(nTag + 6, strKept.find('\n', nTag) - nTag - 6);
    EXPECT_EQ(NewLogLines(), (std::vector<std::string>{
                                 "401 GET /auth/s.csv inm=\"\" ims=\"\" ae=\"\" user=\"\" ce=\"\"",
                                 "200 GET /auth/s.csv inm=\"\" ims=\"\" ae=\"\" user=\"kestrin\" "
                                 "ce=\"\""}));
    EXPECT_EQ(Inserts(), "3");

    for (int nRun = 2; nRun <= 3; ++nRun) {
        SCOPED_TRACE("run " + std::to_string(nRun));
        m_pBackend->Dir().Write("kestrindata.csv", "left alone");
        run = Run("/auth/s.csv", kSkip);
        ASSERT_EQ(run.ids, kUnchanged) << run.strStderr;
        EXPECT_NE(run.records[0].find(strTag + " matched"), std::string::npos) << run.records[0];
        EXPECT_EQ(run.nExitCode, 0);
        EXPECT_EQ(NewLogLines(),
                  (std::vector<std::string>{"401 GET /auth/s.csv inm=\"" + strTag +
                                                "\" ims=\"\" ae=\"\" user=\"\" ce=\"\"",
                                            "304 GET /auth/s.csv inm=\"" + strTag +
                                                "\" ims=\"\" ae=\"\" user=\"kestrin\" "
                                                "ce=\"\""}));
        EXPECT_EQ(Inserts(), "3");  // the table was not written
        EXPECT_EQ(testsupport::ReadFile(File("kestrindata.csv")), "left alone");
        EXPECT_EQ(m_pBackend->TableRows(), kFirst);
    }

    // A changed file (a new entity tag) imports again.
    const Rows kSecond = Numbered(4, "second");
    m_server.WriteDocument("auth/s.csv", SnapshotOf(kHeader, kSecond));
    run = Run("/auth/s.csv", kSkip);
    ASSERT_EQ(run.ids, kCommitted) << run.strStderr;
    EXPECT_EQ(m_pBackend->TableRows(), kSecond);
    const std::string strSecondKept = testsupport::ReadFile(File("kestrindata.csv.validators"));
    EXPECT_NE(strSecondKept, strKept);
    static_cast<void>(NewLogLines());

    // An import that fails (its header does not match) keeps the second snapshot's tag...
    const Rows kThird = Numbered(5, "third");
    m_server.WriteDocument("auth/s.csv", SnapshotOf("Other,Field1,Field2,Field3,Field4,Field5,"
                                                    "Field6,Field7,Field8,Field9",
                                                    kThird));
    run = Run("/auth/s.csv", {{"SkipUnchanged", "1"}, {"HeaderMatch", "1"}});
    ASSERT_EQ(run.ids, (std::vector<std::string>{"0x0000120A", "0x00001106", "0xC0001108"}));
    EXPECT_EQ(testsupport::ReadFile(File("kestrindata.csv.validators")), strSecondKept);
    static_cast<void>(NewLogLines());
    // ...so the next run downloads the same file again, and imports it.
    run = Run("/auth/s.csv", kSkip);
    ASSERT_EQ(run.ids, kCommitted) << run.strStderr;
    const std::vector<std::string> lines = NewLogLines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1].rfind("200 ", 0), 0U) << lines[1];
    EXPECT_EQ(m_pBackend->TableRows(), kThird);
}

// A server that sends no entity tag: the kept Last-Modified date goes as If-Modified-Since.
TEST_P(ChangesTest, SkipUnchangedUsesLastModifiedWithoutAnEntityTag) {
    m_server.WriteDocument("plain/s.csv", SnapshotOf(kHeader, Numbered(2, "p")));
    ASSERT_TRUE(m_server.Start());
    ASSERT_EQ(Run("/plain/s.csv", {{"SkipUnchanged", "1"}}).ids, kCommitted);
    const std::string strKept = testsupport::ReadFile(File("kestrindata.csv.validators"));
    EXPECT_EQ(strKept.find("ETag"), std::string::npos) << strKept;
    ASSERT_EQ(strKept.rfind("Last-Modified: ", 0), 0U) << strKept;
    const std::string strDate = strKept.substr(15, strKept.size() - 16);
    static_cast<void>(NewLogLines());

    const RunOutcome run = Run("/plain/s.csv", {{"SkipUnchanged", "1"}});
    ASSERT_EQ(run.ids, kUnchanged) << run.strStderr;
    EXPECT_NE(run.records[0].find(strDate + " matched"), std::string::npos) << run.records[0];
    EXPECT_EQ(NewLogLines(), (std::vector<std::string>{"304 GET /plain/s.csv inm=\"\" ims=\"" +
                                                       strDate + "\" ae=\"\" user=\"\" ce=\"\""}));

    // Without the setting the same run downloads and imports as always, and forgets the date.
    ASSERT_EQ(Run("/plain/s.csv").ids, kCommitted);
    EXPECT_EQ(NewLogLines(),
              (std::vector<std::string>{
                  "200 GET /plain/s.csv inm=\"\" ims=\"\" ae=\"\" user=\"\" ce=\"\""}));
    EXPECT_FALSE(testsupport::FileExists(File("kestrindata.csv.validators")));
}

// With AcceptGzip the snapshot comes compressed (chunked, as nginx compresses on the fly) and
// is stored as the CSV itself.
TEST_P(ChangesTest, AcceptGzipStoresTheInflatedSnapshot) {
    const Rows kRows = Numbered(500, "gz");
    const std::string strSnapshot = SnapshotOf(kHeader, kRows);
    m_server.WriteDocument("auth/s.csv", strSnapshot);
    ASSERT_TRUE(m_server.Start());
    const RunOutcome run = Run("/auth/s.csv", {{"AcceptGzip", "1"}});
    ASSERT_EQ(run.ids, kCommitted) << run.strStderr;
    EXPECT_NE(run.records[0].find("(" + std::to_string(strSnapshot.size()) + " bytes)"),
              std::string::npos)
        << run.records[0];
    EXPECT_EQ(testsupport::ReadFile(File("kestrindata.csv")), strSnapshot);
    Rows sorted = kRows;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(m_pBackend->TableRows(), sorted);
    const std::vector<std::string> lines = NewLogLines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1],
              "200 GET /auth/s.csv inm=\"\" ims=\"\" ae=\"gzip\" user=\"kestrin\" "
              "ce=\"gzip\"");

    // With SkipUnchanged too: the weak entity tag of the compressed answer matches next time.
    const Values kBoth = {{"AcceptGzip", "1"}, {"SkipUnchanged", "1"}};
    ASSERT_EQ(Run("/auth/s.csv", kBoth).ids, kCommitted);
    EXPECT_NE(testsupport::ReadFile(File("kestrindata.csv.validators")).find("ETag: W/\""),
              std::string::npos);
    static_cast<void>(NewLogLines());
    ASSERT_EQ(Run("/auth/s.csv", kBoth).ids, kUnchanged);
    const std::vector<std::string> skipped = NewLogLines();
    ASSERT_EQ(skipped.size(), 2U);
    EXPECT_EQ(skipped[1].rfind("304 GET /auth/s.csv inm=\"W/\"", 0), 0U) << skipped[1];
}

// The metrics file after a success, a failure (the last success is kept) and a 304: each one
// is taken by promtool and holds the values of the runs so far.
TEST_P(ChangesTest, MetricsFileTellsEachRunsOutcome) {
    m_server.WriteDocument("auth/s.csv", SnapshotOf(kHeader, Numbered(3, "m")));
    ASSERT_TRUE(m_server.Start());
    const std::string strMetrics = File("node-exporter/kestrin.prom");
    ASSERT_EQ(::mkdir(File("node-exporter").c_str(), 0755), 0);
    const auto value = [&](const std::string& strName) {
        const std::string strText = testsupport::ReadFile(strMetrics);
        const std::size_t nPos = strText.find("\nkestrin_import_" + strName + " ");
        if (nPos == std::string::npos) {
            return std::string("<missing>");
        }
        const std::size_t nStart = nPos + 17 + strName.size();
        return strText.substr(nStart, strText.find('\n', nStart) - nStart);
    };
    const auto check = [&]() {
        testsupport::ProcessOptions options;
        options.strStdin = testsupport::ReadFile(strMetrics);
        const testsupport::ProcessResult result =
            testsupport::RunProcess({"promtool", "check", "metrics"}, options);
        EXPECT_EQ(result.nExitCode, 0) << result.strStdout << result.strStderr;
        struct stat info {};
        ASSERT_EQ(::stat(strMetrics.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644U);
    };
    const Values kSettings = {{"MetricsFile", strMetrics}, {"SkipUnchanged", "1"}};

    ASSERT_EQ(Run("/auth/s.csv", kSettings).ids, kCommitted);
    check();
    EXPECT_EQ(value("runs_total{outcome=\"committed\"}"), "1");
    EXPECT_EQ(value("runs_total{outcome=\"failed\"}"), "0");
    EXPECT_EQ(value("last_run_success"), "1");
    EXPECT_EQ(value("last_run_event_id"), std::to_string(0x00001403));
    EXPECT_EQ(value("last_commit_rows"), "3");
    const std::string strCommitTime = value("last_commit_timestamp_seconds");
    EXPECT_NE(strCommitTime, "0.000");
    EXPECT_EQ(value("last_commit_snapshot_bytes"),
              std::to_string(testsupport::ReadFile(File("kestrindata.csv")).size()));
    EXPECT_NE(value("last_run_step_duration_seconds{step=\"database\"}"), "0.000");

    ASSERT_EQ(Run("/auth/missing.csv", {{"MetricsFile", strMetrics}}).ids,
              (std::vector<std::string>{"0xC000120D"}));
    check();
    EXPECT_EQ(value("runs_total{outcome=\"committed\"}"), "1");
    EXPECT_EQ(value("runs_total{outcome=\"failed\"}"), "1");
    EXPECT_EQ(value("last_run_success"), "0");
    EXPECT_EQ(value("last_run_event_id"), std::to_string(0xC000120DU));
    EXPECT_EQ(value("last_commit_timestamp_seconds"), strCommitTime);
    EXPECT_EQ(value("last_commit_rows"), "3");
    EXPECT_EQ(value("last_run_step_duration_seconds{step=\"database\"}"), "0.000");

    ASSERT_EQ(Run("/auth/s.csv", kSettings).ids, kUnchanged);
    check();
    EXPECT_EQ(value("runs_total{outcome=\"unchanged\"}"), "1");
    EXPECT_EQ(value("runs_total{outcome=\"committed\"}"), "1");
    EXPECT_EQ(value("last_run_success"), "1");
    EXPECT_EQ(value("last_run_event_id"), std::to_string(0x0000120F));
    EXPECT_EQ(value("last_commit_timestamp_seconds"), strCommitTime);
}

// --check names each setting that is on: the validators SkipUnchanged would send (and the
// 304 it gets), the table's column names for HeaderMatch, and whether MetricsFile's folder
// takes the file. With none of them on it prints none of their lines.
TEST_P(ChangesTest, CheckNamesTheSettingsThatAreOn) {
    m_server.WriteDocument("auth/s.csv", SnapshotOf(kHeader, Numbered(2, "c")));
    ASSERT_TRUE(m_server.Start());
    RunOutcome check = Run("/auth/s.csv", {}, "--check");
    EXPECT_EQ(check.nExitCode, 0) << check.strStdout;
    for (const char* pszName : {"HeaderMatch", "SkipUnchanged", "AcceptGzip", "MetricsFile",
                                "MaxSnapshotBytes", "table columns"}) {
        EXPECT_EQ(check.strStdout.find(pszName), std::string::npos) << check.strStdout;
    }

    ASSERT_EQ(Run("/auth/s.csv", {{"SkipUnchanged", "1"}}).ids, kCommitted);
    const Values kOn = {{"HeaderMatch", "1"},
                        {"SkipUnchanged", "1"},
                        {"AcceptGzip", "1"},
                        {"MaxSnapshotBytes", "5000000"},
                        {"MetricsFile", File("kestrin.prom")}};
    check = Run("/auth/s.csv", kOn, "--check");
    EXPECT_EQ(check.nExitCode, 0) << check.strStdout;
    EXPECT_EQ(check.ids, std::vector<std::string>()) << "the check sends no record";
    for (const std::string& strLine :
         {std::string("ok    setting HeaderMatch: on"),
          std::string("ok    setting SkipUnchanged: on: requests carry If-None-Match: \""),
          std::string("ok    setting AcceptGzip: on"),
          std::string("ok    setting MaxSnapshotBytes: a snapshot above 5000000 bytes"),
          "ok    setting MetricsFile: each run replaces " + File("kestrin.prom"),
          std::string("answered 304: unchanged since the last import")}) {
        EXPECT_NE(check.strStdout.find(strLine), std::string::npos) << strLine << "\n"
                                                                    << check.strStdout;
    }
    EXPECT_NE(Lower(check.strStdout).find("ok    table columns: " + Lower(kHeader) + " ("),
              std::string::npos)
        << check.strStdout;
    EXPECT_FALSE(testsupport::FileExists(File("kestrin.prom")));

    check = Run("/auth/s.csv", {{"MetricsFile", File("missing/kestrin.prom")}}, "--check");
    EXPECT_EQ(check.nExitCode, 1);
    EXPECT_NE(check.strStdout.find("FAIL  setting MetricsFile: the metrics cannot be written: "
                                   "the folder " +
                                   File("missing") + " does not exist"),
              std::string::npos)
        << check.strStdout;
}

INSTANTIATE_TEST_SUITE_P(Backends, ChangesTest, testing::ValuesIn(CompiledBackends()), ParamName);

}  // namespace
}  // namespace dbtest
