// The real program's bound on the snapshot's size: the working folder's free space less a
// margin (a small tmpfs mounted in a mount namespace of the test's own), MaxSnapshotBytes,
// and the optional settings' values that are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/NginxServer.h"
#include "tests/support/Process.h"
#include "tests/support/StoreValues.h"
#include "tests/support/SyslogReceiver.h"
#include "tests/support/TempDir.h"

namespace {

constexpr const char* kKeyPath = "SOFTWARE\\Halvorn\\KestrinImport\\1.0";
constexpr std::size_t kMiB = std::size_t{1} << 20;

using Values = std::vector<std::pair<std::string, std::string>>;

struct RunRecords {
    std::vector<std::string> records;
    std::vector<std::string> ids;
    std::string strStderr;
};

class BodyBoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server.WriteDocument("small.csv", "ID,Title\r\n1,a\r\n");
        m_server.WriteDocument("big.csv", std::string(12 * kMiB, 'x') + "\r\n");
        m_server.WriteDocument("ssi/big.csv", std::string(12 * kMiB, 'x') + "\r\n");
        m_server.AddServerConfig(
            "    types { text/csv csv; }\n"
            "    location /ssi/ { ssi on; ssi_types text/csv; }");
        ASSERT_TRUE(m_server.Start());
    }

    // Runs the program on strScript with the optional values; argv as given (the program
    // itself by default), in strWorkDir.
    RunRecords RunImporter(const std::string& strScript, const Values& extra,
                           const std::vector<std::string>& argv, const std::string& strWorkDir) {
        Values values = {
            {"Kestrin_Uid", ""},         {"Kestrin_Pwd", ""},  {"Server", m_server.Address()},
            {"Script", strScript},       {"DB_Uid", "u"},      {"DB_Pwd", "p"},
            {"DB_Address", "127.0.0.1"}, {"DB_Server", "none"}};
        values.insert(values.end(), extra.begin(), extra.end());
        // A store of its own for each run: values written before are not kept.
        const std::string strRoot = m_dir.File("hklm" + std::to_string(++m_nRuns));
        testsupport::WriteStringValuesAt(strRoot, kKeyPath, values);
        testsupport::CSyslogReceiver log(m_dir.File("log.sock"));
        testsupport::ProcessOptions options;
        options.strWorkDir = strWorkDir;
        options.extraEnv = {{"HKLM_ROOT", strRoot},
                            {"SYSLOG_SOCKET", log.Path()},
                            {"ODBCSYSINI", m_dir.Path()},
                            {"ODBCINI", m_dir.File("none.ini")}};
        options.nTimeoutMs = 60000;
        const testsupport::ProcessResult result = testsupport::RunProcess(argv, options);
        RunRecords run;
        run.strStderr = result.strStderr + result.strStdout;
        run.records = log.DrainTexts();
        for (const std::string& strRecord : run.records) {
            run.ids.push_back(testsupport::EventIdOf(strRecord));
        }
        return run;
    }

    testsupport::CTempDir m_dir;
    testsupport::CNginxServer m_server;
    int m_nRuns = 0;
};

// In a 72 MiB tmpfs the bound is 8 MiB: a 12 MiB body, announced or not, stops the download
// and its part is removed; a small one is stored.
TEST_F(BodyBoundTest, TheWorkingFoldersFreeSpaceBoundsTheBody) {
    const std::string strWork = m_dir.File("work");
    ASSERT_EQ(testsupport::RunProcess({"mkdir", strWork}).nExitCode, 0);
    const std::string strScript =
        "mount -t tmpfs -o size=72m kestrin-test \"$0\" && cd \"$0\" && \"$1\" && "
        "ls -A \"$0\"";
    const std::string kProbe = "mount -t tmpfs -o size=1m kestrin-test \"$0\"";
    const testsupport::ProcessResult probe =
        testsupport::RunProcess({"unshare", "-m", "--", "sh", "-c", kProbe, strWork});
    if (probe.nExitCode != 0) {
        GTEST_SKIP() << "no mount namespace with a tmpfs of the test's own here (needs root "
                        "and unshare): "
                     << probe.strStderr;
    }
    const std::vector<std::string> argv = {"unshare", "-m",      "--",    "sh",
                                           "-c",      strScript, strWork, KESTRIN_SS_BINARY};
    const std::string strBound =
        "the working folder's free space less 64 MiB (" + std::to_string(8 * kMiB) + " bytes)";
    const struct {
        const char* pszScript;
        std::string strWhat;
    } cases[] = {
        {"/big.csv",
         "the announced length " + std::to_string(12 * kMiB + 2) + " bytes passes " + strBound},
        {"/ssi/big.csv", "the body passes " + strBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszScript);
        const RunRecords run = RunImporter(c.pszScript, {}, argv, m_dir.Path());
        ASSERT_EQ(run.ids, std::vector<std::string>{"0xC0001212"}) << run.strStderr;
        EXPECT_NE(run.records[0].find(c.strWhat), std::string::npos) << run.records[0];
        EXPECT_EQ(run.strStderr.find("kestrindata.csv"), std::string::npos) << run.strStderr;
    }
    const RunRecords run = RunImporter("/small.csv", {}, argv, m_dir.Path());
    ASSERT_GE(run.ids.size(), 2U) << run.strStderr;
    EXPECT_EQ(run.ids[0], "0x0000120A");
    EXPECT_EQ(run.ids[1], "0x00001106");
}

TEST_F(BodyBoundTest, MaxSnapshotBytesLowersTheBound) {
    const RunRecords run = RunImporter("/ssi/big.csv", {{"MaxSnapshotBytes", "1000000"}},
                                       {KESTRIN_SS_BINARY}, m_dir.Path());
    ASSERT_EQ(run.ids, std::vector<std::string>{"0xC0001212"}) << run.strStderr;
    EXPECT_NE(run.records[0].find("the body passes MaxSnapshotBytes (1000000 bytes)"),
              std::string::npos)
        << run.records[0];
    EXPECT_FALSE(testsupport::FileExists(m_dir.File("kestrindata.csv")));
}

// A value an optional setting does not take is refused as unreadable: nothing is fetched.
TEST_F(BodyBoundTest, OptionalSettingsTakeOnlyTheirValues) {
    const Values refused[] = {
        {{"HeaderMatch", "yes"}},      {{"SkipUnchanged", "2"}},
        {{"AcceptGzip", "true"}},      {{"MaxSnapshotBytes", "0"}},
        {{"MaxSnapshotBytes", "12k"}}, {{"MaxSnapshotBytes", "99999999999999999999"}}};
    for (const Values& values : refused) {
        SCOPED_TRACE(values[0].first + "=" + values[0].second);
        const RunRecords run = RunImporter("/small.csv", values, {KESTRIN_SS_BINARY}, m_dir.Path());
        ASSERT_EQ(run.ids, std::vector<std::string>{"0xC0001500"}) << run.strStderr;
        EXPECT_NE(run.records[0].find(values[0].first), std::string::npos) << run.records[0];
    }
}

}  // namespace
