// The importer's download step end to end: the real program, its settings in a store of the
// test's own, the snapshot behind Basic authentication on a real nginx, and the records it
// sends to a system-log socket of the test's own. The download's records (category 2) and
// the snapshot file are checked, and that the run ends with exactly one failure record (no
// data source is set up, so a stored snapshot ends at the database); the later steps have
// their own tests. Every run here fails, so --exit-status ends each with status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "importer/Kestrin_SS.h"
#include "tests/importer/RecordingImporterEnv.h"
#include "tests/support/FaultServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/Process.h"
#include "tests/support/StoreValues.h"
#include "tests/support/SyslogReceiver.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TinyProxy.h"

namespace {

using testsupport::CNginxServer;
using testsupport::CSyslogReceiver;
using testsupport::CTempDir;

constexpr const char* kUser = "kestrin";
constexpr const char* kPassword = "N0t-in:any record";
constexpr const char* kDbPassword = "db-Secret-42";
const std::string kSnapshot =
    "ID,Title,State,Owner,Opened,Closed,Priority,Area,Release,Notes\r\n"
    "1,\"Crash\",open,ann,2024-01-02,,1,core,1.0,\"none\"\r\n";

// The importer's eight settings in a fresh store below strRoot, readable by the owner only,
// a ServerCAFile when one is given, and any further values.
void WriteSettings(const std::string& strRoot, const std::string& strServer,
                   const std::string& strScript, const std::string& strPassword,
                   const std::string& strCAFile = std::string(),
                   const std::vector<std::pair<std::string, std::string>>& extraValues = {}) {
    std::vector<std::pair<std::string, std::string>> values = {
        {"Kestrin_Uid", kUser},      {"Kestrin_Pwd", strPassword}, {"Server", strServer},
        {"Script", strScript},       {"DB_Uid", "importer"},       {"DB_Pwd", kDbPassword},
        {"DB_Address", "127.0.0.1"}, {"DB_Server", "nowhere"}};
    if (!strCAFile.empty()) {
        values.emplace_back("ServerCAFile", strCAFile);
    }
    values.insert(values.end(), extraValues.begin(), extraValues.end());
    testsupport::WriteStringValuesAt(strRoot, "SOFTWARE\\Halvorn\\KestrinImport\\1.0", values);
}

constexpr const char* kEarlier = "snapshot of an earlier run\n";

// Runs the importer in work with the store below strStore, its records going to receiver.
testsupport::ProcessResult RunImporter(const CTempDir& store, const CTempDir& work,
                                       const CSyslogReceiver& receiver,
                                       const std::map<std::string, std::string>& extraEnv = {},
                                       int nTimeoutMs = 30000) {
    testsupport::ProcessOptions options;
    options.strWorkDir = work.Path();
    options.extraEnv = {{"HKLM_ROOT", store.Path()},
                        {"SYSLOG_SOCKET", receiver.Path()},
                        {"ODBCSYSINI", work.Path()},
                        {"ODBCINI", work.File("odbc.ini")}};
    options.extraEnv.insert(extraEnv.begin(), extraEnv.end());
    options.nTimeoutMs = nTimeoutMs;
    return testsupport::RunProcess({KESTRIN_SS_BINARY, "--exit-status"}, options);
}

struct DownloadCase {
    const char* pszName;
    std::string strScript;
    std::string strPassword;
    std::vector<std::string> downloadIds;  // the category-2 records, in order
    std::vector<std::string> allIds;       // every record of the run, in order
    bool bSnapshotStored;
    bool bEarlierFile;  // a snapshot of an earlier run lies in the working folder
};

TEST(ImporterDownloadTest, RightPasswordWrongPasswordAndMissingSnapshot) {
    CNginxServer server;
    server.WriteDocument("auth/kestrin.csv", kSnapshot);
    server.WriteDocument("auth/header-only.csv", kSnapshot.substr(0, kSnapshot.find('\n') + 1));
    server.RequireBasicAuth("/auth/", kUser, kPassword);
    ASSERT_TRUE(server.Start());

    const DownloadCase cases[] = {
        {"right password",
         "/auth/kestrin.csv",
         kPassword,
         {"0x0000120A"},
         {"0x0000120A", "0x00001106", "0xC0001600"},
         true,
         true},
        {"wrong password",
         "/auth/kestrin.csv",
         "N0t-in:any recorD",
         {"0xC0001201"},
         {"0xC0001201"},
         false,
         false},
        {"not found", "/auth/missing.csv", kPassword, {"0xC000120D"}, {"0xC000120D"}, false, true},
        {"no data rows",
         "/auth/header-only.csv",
         kPassword,
         {"0x0000120A"},
         {"0x0000120A", "0xC0001107"},
         true,
         false},
    };
    for (const DownloadCase& testCase : cases) {
        CTempDir store;
        CTempDir work;
        WriteSettings(store.Path(), server.Address(), testCase.strScript, testCase.strPassword);
        if (testCase.bEarlierFile) {
            work.Write("kestrindata.csv", kEarlier);
        }
        CSyslogReceiver receiver(work.File("log.sock"));
        const testsupport::ProcessResult result = RunImporter(store, work, receiver);
        EXPECT_EQ(result.nExitCode, 1) << testCase.pszName << result.strStderr;

        std::vector<std::string> downloadIds;
        std::vector<std::string> allIds;
        for (const std::string& strRecord : receiver.DrainTexts()) {
            EXPECT_EQ(strRecord.find(kPassword), std::string::npos) << strRecord;
            EXPECT_EQ(strRecord.find(testCase.strPassword), std::string::npos) << strRecord;
            EXPECT_EQ(strRecord.find(kDbPassword), std::string::npos) << strRecord;
            const std::string strId = testsupport::EventIdOf(strRecord);
            allIds.push_back(strId);
            if (strId.size() == 10 && strId.compare(6, 2, "12") == 0) {
                downloadIds.push_back(strId);
                if (strId == "0x0000120A") {
                    const std::string strServed =
                        testsupport::ReadFile(server.DocRoot() + testCase.strScript);
                    EXPECT_NE(strRecord.find("(" + std::to_string(strServed.size()) +
                                             " bytes) was written to kestrindata.csv"),
                              std::string::npos)
                        << strRecord;
                }
                if (strId == "0xC000120D") {
                    EXPECT_NE(strRecord.find("The server at http://" + server.Address() +
                                             "/auth/missing.csv answered with status 404"),
                              std::string::npos)
                        << strRecord;
                }
                if (strId == "0xC0001201") {
                    EXPECT_NE(strRecord.find("http://" + server.Address() + "/auth/kestrin.csv"),
                              std::string::npos)
                        << strRecord;
                }
            }
        }
        EXPECT_EQ(downloadIds, testCase.downloadIds) << testCase.pszName;
        EXPECT_EQ(allIds, testCase.allIds) << testCase.pszName;
        const std::string strSnapshot = work.File("kestrindata.csv");
        EXPECT_EQ(testsupport::FileExists(strSnapshot),
                  testCase.bSnapshotStored || testCase.bEarlierFile)
            << testCase.pszName;
        if (testCase.bSnapshotStored) {
            EXPECT_EQ(testsupport::ReadFile(strSnapshot),
                      testsupport::ReadFile(server.DocRoot() + testCase.strScript));
        } else if (testCase.bEarlierFile) {
            EXPECT_EQ(testsupport::ReadFile(strSnapshot), kEarlier) << testCase.pszName;
        }
    }
}

// In process, the run's files are where its environment says: the snapshot is stored in and
// read from the environment's working folder, and a relative MetricsFile is written there,
// while the records name the snapshot as always.
TEST(ImporterDownloadTest, AnInProcessRunKeepsItsFilesInTheEnvironmentsWorkingFolder) {
    CNginxServer server;
    server.WriteDocument("auth/kestrin.csv", kSnapshot);
    server.RequireBasicAuth("/auth/", kUser, kPassword);
    ASSERT_TRUE(server.Start());
    CTempDir store;
    CTempDir work;
    WriteSettings(store.Path(), server.Address(), "/auth/kestrin.csv", kPassword, "",
                  {{"MetricsFile", "run.prom"}});
    work.Write("odbc.ini", "");
    // No data source: the run ends at the database.
    const testsupport::CScopedEnv sysIni("ODBCSYSINI", work.Path());
    const testsupport::CScopedEnv userIni("ODBCINI", work.File("odbc.ini"));
    testsupport::CRecordingImporterEnv env(store.Path(), work.Path());
    {
        CKestrin_SSApp app(env);
        EXPECT_FALSE(app.InitInstance());
    }
    std::vector<std::uint32_t> ids;
    for (const testsupport::RecordedEvent& event : env.Events()) {
        ids.push_back(event.dwEventId);
        if (event.dwEventId == 0x0000120A || event.dwEventId == 0x00001106) {
            EXPECT_EQ(event.strings.back(), "kestrindata.csv") << std::hex << event.dwEventId;
        }
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x0000120A, 0x00001106, 0xC0001600}));
    EXPECT_EQ(testsupport::ReadFile(work.File("kestrindata.csv")), kSnapshot);
    EXPECT_NE(testsupport::ReadFile(work.File("run.prom"))
                  .find("last_run_event_id " + std::to_string(0xC0001600U)),
              std::string::npos);
}

// Over https: the Basic exchange inside TLS with the snapshot's CA named by ServerCAFile, and
// connections that cannot be secured, which end the run with one record and leave the
// earlier snapshot alone. The machine's own trust store plays no part (SSL_CERT_FILE names
// a CA that signed nothing here).
TEST(ImporterDownloadTest, OverHttps) {
    testsupport::CTestCertificates certs;
    ASSERT_TRUE(certs.Make()) << certs.Error();
    CNginxServer server;
    server.WriteDocument("auth/kestrin.csv", kSnapshot);
    server.RequireBasicAuth("/auth/", kUser, kPassword);
    server.EnableTls(certs.Good().strCertFile, certs.Good().strKeyFile);
    ASSERT_TRUE(server.Start());
    const std::string strPort = std::to_string(server.Port());
    // The right CA in a file every account may write: anyone could add a CA of their own.
    const CTempDir openFolder;
    const std::string strOpenCAFile =
        openFolder.Write("ca.pem", testsupport::ReadFile(certs.CAFile()));
    ASSERT_EQ(::chmod(strOpenCAFile.c_str(), 0666), 0);

    const struct {
        const char* pszName;
        std::string strServer;
        std::string strCAFile;
        std::string strId;
        std::string strText;  // in the record
    } cases[] = {
        {"CA file trusted", "https://localhost:" + strPort, certs.CAFile(), "0x0000120A",
         "was written to kestrindata.csv"},
        {"system store", "https://localhost:" + strPort, "", "0xC000120E",
         "The secure connection to the server localhost (port " + strPort +
             ") cannot be established: certificate verify failed: unable to get local issuer "
             "certificate."},
        {"CA file missing", "https://127.0.0.1:" + strPort, "/nonexistent/ca.pem", "0xC000120E",
         "cannot be established: the CA file /nonexistent/ca.pem cannot be used"},
        {"CA file every account may write", "https://localhost:" + strPort, strOpenCAFile,
         "0xC000120E",
         "cannot be established: the CA file " + strOpenCAFile +
             " cannot be used: " + strOpenCAFile +
             " can be changed by an account other than root and this one: every account may "
             "write it."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.pszName);
        CTempDir store;
        CTempDir work;
        WriteSettings(store.Path(), testCase.strServer, "/auth/kestrin.csv", kPassword,
                      testCase.strCAFile);
        work.Write("kestrindata.csv", kEarlier);
        CSyslogReceiver receiver(work.File("log.sock"));
        const testsupport::ProcessResult result = RunImporter(
            store, work, receiver,
            {{"SSL_CERT_FILE", certs.OtherCAFile()}, {"SSL_CERT_DIR", work.File("none")}});
        EXPECT_EQ(result.nExitCode, 1) << result.strStderr;
        const std::vector<std::string> records = receiver.DrainTexts();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(testsupport::EventIdOf(records[0]), testCase.strId);
        EXPECT_NE(records[0].find(testCase.strText), std::string::npos) << records[0];
        for (const std::string& strRecord : records) {
            EXPECT_EQ(strRecord.find(kPassword), std::string::npos) << strRecord;
        }
        if (testCase.strId == "0x0000120A") {
            EXPECT_EQ(testsupport::ReadFile(work.File("kestrindata.csv")), kSnapshot);
        } else {
            EXPECT_EQ(records.size(), 1U);
            EXPECT_EQ(testsupport::ReadFile(work.File("kestrindata.csv")), kEarlier);
        }
    }
}

// Through a real forward proxy named by the environment, as the service's unit sets it: the
// snapshot comes through a CONNECT tunnel (https) or in absolute form (plain), the Basic
// retry on a new connection to the proxy; a proxy that refuses ends the run with one record
// naming it. The proxy's password is in no record.
TEST(ImporterDownloadTest, ThroughAProxy) {
    constexpr const char* kProxyPassword = "Pr0xy-pw.x_9";
    testsupport::CTestCertificates certs;
    ASSERT_TRUE(certs.Make()) << certs.Error();
    CNginxServer plain;
    CNginxServer secure;
    for (CNginxServer* pServer : {&plain, &secure}) {
        pServer->WriteDocument("auth/kestrin.csv", kSnapshot);
        pServer->RequireBasicAuth("/auth/", kUser, kPassword);
    }
    secure.EnableTls(certs.Good().strCertFile, certs.Good().strKeyFile);
    ASSERT_TRUE(plain.Start());
    ASSERT_TRUE(secure.Start());
    testsupport::CTinyProxy proxy;
    proxy.RequireBasicAuth("alice", kProxyPassword);
    ASSERT_TRUE(proxy.Start()) << "tinyproxy is needed";
    // The password percent-encoded in the URL, as curl takes it.
    const std::string strWithCredentials = "http://alice:Pr0xy%2Dpw.x_9@" + proxy.Address();

    const struct {
        const char* pszName;
        std::string strServer;
        std::string strVariable;
        std::string strProxyUrl;
        std::string strFirstId;
        std::string strText;          // in the first record
        std::string strProxyRequest;  // logged by the proxy, twice (the Basic retry)
    } cases[] = {
        {"https", "https://" + secure.Address(), "https_proxy", strWithCredentials, "0x0000120A",
         "was written to kestrindata.csv", "CONNECT " + secure.Address() + " HTTP/1.1"},
        {"plain", plain.Address(), "http_proxy", strWithCredentials, "0x0000120A",
         "was written to kestrindata.csv",
         "GET http://" + plain.Address() + "/auth/kestrin.csv HTTP/1.1"},
        {"no proxy credentials", "https://" + secure.Address(), "HTTPS_PROXY",
         "http://" + proxy.Address(), "0xC0001211",
         "The proxy " + proxy.Address() + " could not be used for https://" + secure.Address() +
             "/auth/kestrin.csv: status 407.",
         ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.pszName);
        CTempDir store;
        CTempDir work;
        WriteSettings(store.Path(), testCase.strServer, "/auth/kestrin.csv", kPassword,
                      certs.CAFile());
        CSyslogReceiver receiver(work.File("log.sock"));
        const std::size_t nBefore = proxy.Requests().size();
        const testsupport::ProcessResult result =
            RunImporter(store, work, receiver, {{testCase.strVariable, testCase.strProxyUrl}});
        EXPECT_EQ(result.nExitCode, 1) << result.strStderr;
        const std::vector<std::string> records = receiver.DrainTexts();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(testsupport::EventIdOf(records[0]), testCase.strFirstId);
        EXPECT_NE(records[0].find(testCase.strText), std::string::npos) << records[0];
        for (const std::string& strRecord : records) {
            EXPECT_EQ(strRecord.find("Pr0xy"), std::string::npos) << strRecord;
            EXPECT_EQ(strRecord.find(kPassword), std::string::npos) << strRecord;
        }
        std::vector<std::string> requests = proxy.Requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(nBefore));
        if (!testCase.strProxyRequest.empty()) {
            EXPECT_EQ(requests, std::vector<std::string>(2, testCase.strProxyRequest));
            EXPECT_EQ(testsupport::ReadFile(work.File("kestrindata.csv")), kSnapshot);
        } else {
            EXPECT_EQ(records.size(), 1U);
        }
    }
}

// While the importer waits for the server through the proxy, its arguments hold no part of
// the proxy's password (the password lives only in the environment, which only the account
// itself and root can read).
TEST(ImporterDownloadTest, ProxyPasswordIsNotInTheProcessArguments) {
    testsupport::CFaultServer server;
    server.AddConnection(
        {testsupport::Stall(1500),
         testsupport::Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")});
    ASSERT_TRUE(server.Start());
    testsupport::CTinyProxy proxy;
    proxy.RequireBasicAuth("alice", "cmdline-Secret");
    ASSERT_TRUE(proxy.Start()) << "tinyproxy is needed";
    CTempDir store;
    CTempDir work;
    WriteSettings(store.Path(), server.Address(), "/snap.csv", kPassword);
    CSyslogReceiver receiver(work.File("log.sock"));
    testsupport::ProcessOptions options;
    options.strWorkDir = work.Path();
    options.extraEnv = {{"HKLM_ROOT", store.Path()},
                        {"SYSLOG_SOCKET", receiver.Path()},
                        {"http_proxy", "http://alice:cmdline-Secret@" + proxy.Address()}};
    const pid_t pid = testsupport::StartProcess({KESTRIN_SS_BINARY, "--exit-status"}, options,
                                                work.File("output.log"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(server.WaitForConnections(1, 10000));
    const std::string strArguments =
        testsupport::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    int nStatus = 0;
    ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
    EXPECT_NE(strArguments.find("--exit-status"), std::string::npos);
    EXPECT_EQ(strArguments.find("cmdline-Secret"), std::string::npos);
    EXPECT_NE(server.Requests()[0].find("GET /snap.csv HTTP/1.1"), std::string::npos);
    for (const std::string& strRecord : receiver.DrainTexts()) {
        EXPECT_EQ(strRecord.find("cmdline-Secret"), std::string::npos) << strRecord;
    }
}

// Runs that end with one record of their own, each a row: a server that sends the head and
// then one byte every 30 s in real time (the run ends about a minute after the first byte,
// long before any single wait would, with 0xC000120B); a run stopped by SIGTERM (systemctl
// stop, the unit's time-out) or SIGINT (Ctrl-C) while it downloads (it ends at once with
// 0xC0001406 naming the signal, and the exit status --exit-status gives a failed run); out
// of memory (an address space too small for the rows of a 100 MB one-column snapshot), which
// ends the run with 0xC0001101, not with an exception on standard error. Each run writes its
// MetricsFile, a stopped one too: a failed run ended by the row's record.
struct OneRecordRun {
    enum class EServer { kTrickling, kStallingAfterTwoBytes, kLargeSnapshot };
    const char* pszName;
    // The records in order: an event ID alone, or a record's whole text.
    std::vector<std::string> records;
    std::size_t nAddressSpace = 0;  // the run's address-space limit in bytes (0: none)
    EServer eServer = EServer::kStallingAfterTwoBytes;
    int nSignal = 0;  // sent once the body has begun (0: none)
    int nExitCode = 1;
    int nMinSeconds = 0;  // the run takes at least this long, and less than nMaxSeconds (0: any)
    int nMaxSeconds = 0;
    bool bExitStatus = true;  // --exit-status given
};

// A row shows as its name in the test's output.
void PrintTo(const OneRecordRun& run, std::ostream* pOut) {
    *pOut << run.pszName;
}

class ImporterOneRecordRunTest : public ::testing::TestWithParam<OneRecordRun> {};

std::string StoppedText(int nSignal) {
    return "0xC0001406 Import: The run was stopped by signal " + std::to_string(nSignal) +
           " before it ended; nothing was imported and the table keeps its previous contents.";
}

const OneRecordRun kOneRecordRuns[] = {
    {.pszName = "TricklingServer",
     .records = {"0xC000120B"},
     .eServer = OneRecordRun::EServer::kTrickling,
     .nMinSeconds = 59,
     .nMaxSeconds = 90},
    {.pszName = "SigtermWithExitStatus", .records = {StoppedText(SIGTERM)}, .nSignal = SIGTERM},
    {.pszName = "SigintWithExitStatus", .records = {StoppedText(SIGINT)}, .nSignal = SIGINT},
    {.pszName = "SigtermWithoutExitStatus",
     .records = {StoppedText(SIGTERM)},
     .nSignal = SIGTERM,
     .nExitCode = 0,
     .bExitStatus = false},
    {.pszName = "OutOfMemory",
     .records = {"0x0000120A",
                 "0xC0001101 Snapshot file: The snapshot file kestrindata.csv could not be read "
                 "whole; nothing is imported."},
     .nAddressSpace = std::size_t{400} << 20,
     .eServer = OneRecordRun::EServer::kLargeSnapshot},
};

TEST_P(ImporterOneRecordRunTest, EndsTheRunWithOneRecord) {
    const OneRecordRun& run = GetParam();
    testsupport::CFaultServer faultServer;
    CNginxServer nginx;
    std::string strAddress;
    std::string strScript = "/snap.csv";
    switch (run.eServer) {
        case OneRecordRun::EServer::kTrickling: {
            testsupport::FaultScript script = {
                testsupport::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\na")};
            for (int i = 0; i < 5; ++i) {
                script.push_back(testsupport::Stall(30000));
                script.push_back(testsupport::Send("b"));
            }
            faultServer.AddConnection(script);
            ASSERT_TRUE(faultServer.Start());
            strAddress = faultServer.Address();
            break;
        }
        case OneRecordRun::EServer::kStallingAfterTwoBytes:
            faultServer.AddConnection(
                {testsupport::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab"),
                 testsupport::Stall(20000)});
            ASSERT_TRUE(faultServer.Start());
            strAddress = faultServer.Address();
            break;
        case OneRecordRun::EServer::kLargeSnapshot: {
#if defined(__SANITIZE_ADDRESS__)
            GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than any limit";
#endif
            std::string strSnapshot = "Only\n";
            strSnapshot.reserve(std::size_t{100} << 20);
            while (strSnapshot.size() < (std::size_t{100} << 20)) {
                strSnapshot += "x\n";
            }
            nginx.WriteDocument("big.csv", strSnapshot);
            ASSERT_TRUE(nginx.Start());
            strAddress = nginx.Address();
            strScript = "/big.csv";
            break;
        }
    }
    CTempDir store;
    CTempDir work;
    WriteSettings(store.Path(), strAddress, strScript, kPassword, "",
                  {{"MetricsFile", work.File("kestrin.prom")}});
    CSyslogReceiver receiver(work.File("log.sock"));
    testsupport::ProcessOptions options;
    options.strWorkDir = work.Path();
    options.extraEnv = {{"HKLM_ROOT", store.Path()}, {"SYSLOG_SOCKET", receiver.Path()}};
    std::vector<std::string> argv;
    if (run.nAddressSpace != 0) {
        argv = {"prlimit", "--as=" + std::to_string(run.nAddressSpace)};
    }
    argv.emplace_back(KESTRIN_SS_BINARY);
    if (run.bExitStatus) {
        argv.emplace_back("--exit-status");
    }

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = testsupport::StartProcess(argv, options, work.File("output.log"));
    ASSERT_GT(pid, 0);
    if (run.nSignal != 0) {
        ASSERT_TRUE(faultServer.WaitForConnections(1, 10000));
        // The body has begun: the download waits in its bounded receive.
        for (int i = 0; i < 200 && testsupport::ReadFile(work.File("kestrindata.csv")) != "ab";
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(::kill(pid, run.nSignal), 0);
    }
    // A stopped run ends within 10 s of its signal; the others within their bound.
    const auto waitStart = std::chrono::steady_clock::now();
    const auto nWaitLimit = std::chrono::seconds(run.nSignal != 0 ? 10 : 150);
    int nStatus = 0;
    pid_t nDone = 0;
    while ((nDone = ::waitpid(pid, &nStatus, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - waitStart < nWaitLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (nDone != pid) {
        testsupport::StopProcess(pid);
    }
    ASSERT_EQ(nDone, pid) << "still running after " << nWaitLimit.count() << " s";
    const std::string strOutput = testsupport::ReadFile(work.File("output.log"));
    ASSERT_TRUE(WIFEXITED(nStatus)) << strOutput;
    EXPECT_EQ(WEXITSTATUS(nStatus), run.nExitCode) << strOutput;
    EXPECT_EQ(strOutput.find("bad_alloc"), std::string::npos) << strOutput;
    if (run.nMaxSeconds != 0) {
        EXPECT_GE(elapsed, std::chrono::seconds(run.nMinSeconds));
        EXPECT_LT(elapsed, std::chrono::seconds(run.nMaxSeconds));
    }

    const std::vector<std::string> records = receiver.DrainTexts();
    ASSERT_EQ(records.size(), run.records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (run.records[i].size() == 10) {
            EXPECT_EQ(testsupport::EventIdOf(records[i]), run.records[i]);
        } else {
            EXPECT_EQ(records[i], run.records[i]);
        }
    }
    // The metrics of a failed run, ended by its last record (the run's only error).
    const std::string strMetrics = testsupport::ReadFile(work.File("kestrin.prom"));
    const std::uint32_t dwEnd =
        static_cast<std::uint32_t>(std::stoul(run.records.back().substr(2, 8), nullptr, 16));
    EXPECT_NE(strMetrics.find("\nkestrin_import_last_run_event_id " + std::to_string(dwEnd) + "\n"),
              std::string::npos)
        << strMetrics;
    EXPECT_NE(strMetrics.find("\nkestrin_import_last_run_success 0\n"), std::string::npos)
        << strMetrics;
    EXPECT_NE(strMetrics.find("\nkestrin_import_runs_total{outcome=\"failed\"} 1\n"),
              std::string::npos)
        << strMetrics;
}

INSTANTIATE_TEST_SUITE_P(Runs, ImporterOneRecordRunTest, ::testing::ValuesIn(kOneRecordRuns),
                         [](const ::testing::TestParamInfo<OneRecordRun>& runInfo) {
                             return std::string(runInfo.param.pszName);
                         });

}  // namespace
