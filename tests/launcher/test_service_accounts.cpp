// The update service for real: the program runs as a throwaway service account that owns
// AppDir, Downloads (0755) and the state key (0644), and listens on a socket of the test;
// the launchers of this account (root) and of a throwaway second account ask it. The second
// account then tries every attack the shared set-up allowed, and what must hold is checked
// after each. The accounts, the store and the programs they run: CAccountsFixture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "launcher/Vardex_Loader.h"
#include "tests/launcher/AccountsFixture.h"
#include "tests/support/Process.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RunProcess;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

bool WaitFor(const std::function<bool()>& done, int nTimeoutMs) {
    for (int i = 0; i < nTimeoutMs / 20; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

class ServiceAccountTest : public testsupport::CAccountsFixture {
protected:
    ServiceAccountTest() : CAccountsFixture(DownloadsLayout::kService) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CAccountsFixture::SetUp());
        if (IsSkipped()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(StartService({}));
    }

    void TearDown() override {
        StopService();
        CAccountsFixture::TearDown();
    }

    std::string Socket() const { return m_dir.File("run/update.sock"); }
    std::map<std::string, std::string> Env() const { return LauncherEnv(); }

    // The service as its account; with a stop at a step when extra says so.
    void StartService(const std::map<std::string, std::string>& extra) {
        fs::remove(Socket());  // one a killed service left
        testsupport::ProcessOptions options;
        options.extraEnv = Env();
        options.extraEnv.insert(extra.begin(), extra.end());
        const std::string strBinary =
            Program(extra.empty() ? "Vardex_Loader" : "Vardex_Loader_hooked");
        // setpriv becomes the service (runuser would stay its parent), so a killed service is
        // reaped here and its process number is free again, as under systemd.
        m_nServicePid = testsupport::StartProcess(
            {"setpriv", "--reuid=" + m_strService, "--regid=" + m_strService, "--init-groups", "--",
             strBinary, "--update-service"},
            options, m_dir.File("service.log"));
        ASSERT_GT(m_nServicePid, 0);
        ASSERT_TRUE(WaitFor([&] { return FileExists(Socket()); }, 10000))
            << ReadFile(m_dir.File("service.log"));
    }
    void StopService() {
        if (m_nServicePid > 0) {
            testsupport::StopProcess(m_nServicePid);
            m_nServicePid = -1;
        }
        fs::remove(Socket());
    }

    // One launcher start by strAccount ("" for this one): what the opener was given ("" when
    // nothing was started) and the records of the launcher and the service meanwhile.
    std::string Start(const std::string& strAccount, Strings* pRecords = nullptr) {
        fs::remove(Opened());
        testsupport::ProcessOptions options;
        options.removeEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
        options.extraEnv = Env();
        options.nTimeoutMs = 30000;
        std::vector<std::string> argv = {Program("Vardex_Loader")};
        if (!strAccount.empty()) {
            argv.insert(argv.begin(), {"runuser", "-u", strAccount, "--"});
        }
        const auto result = RunProcess(argv, options);
        EXPECT_EQ(result.nExitCode, 0) << result.strStderr;
        m_strStderr = result.strStderr;
        WaitFor([&] { return FileExists(Opened()); }, 2000);
        if (pRecords != nullptr) {
            *pRecords = m_syslog.DrainTexts();
        } else {
            m_syslog.DrainTexts();
        }
        return FileExists(Opened()) ? ReadFile(Opened()) : std::string();
    }

    // Every file in Downloads is the service account's and no other may write it.
    void ExpectDownloadsOwnedByTheService() const {
        for (const auto& entry : fs::directory_iterator(Downloads())) {
            struct stat st {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, m_nService) << entry.path();
            EXPECT_EQ(st.st_mode & 022, 0U) << entry.path();
        }
    }

    pid_t m_nServicePid = -1;
    std::string m_strStderr;
};

TEST_F(ServiceAccountTest, EveryAccountStartsWhatTheServiceInstalled) {
    const std::string strFirst = Publish("2024-01-01 0000", "Vardex_FE.mde");
    EXPECT_EQ(Start(m_strUser), strFirst);
    EXPECT_EQ(Read("CurrentVersion"), "2024-01-01 0000");
    EXPECT_EQ(Start(""), strFirst);
    const std::string strSecond = Publish("2024-02-01 0000", "Vardex_FE.mde");
    EXPECT_EQ(Start(""), strSecond);
    EXPECT_NE(m_strStderr.find("The old version has been renamed to"), std::string::npos)
        << "the notice, shown by the launcher that asked";
    EXPECT_EQ(Start(m_strUser), strSecond);
    EXPECT_EQ(Read("OldFile1"), Downloads() + "Vardex_FE-2024-01-01 0000.mde");
    ExpectDownloadsOwnedByTheService();
}

// Each attack of the second account fails, and afterwards the service still answers, the
// records are the service's, and every start gets the verified bytes.
TEST_F(ServiceAccountTest, AttacksOfAnotherAccountChangeNothing) {
    const std::string strOld = Publish("2024-01-01 0000", "Vardex_FE.mde");
    ASSERT_EQ(Start(""), strOld);
    const std::string strBody = Publish("2024-02-01 0000", "Vardex_FE.mde");
    ASSERT_EQ(Start(""), strBody);
    const std::string strKeyFolder = m_dir.File("hklm/SOFTWARE/Halvorn/Trellium/1.3");
    const std::string strOldCopy = "'Vardex_FE-2024-01-01 0000.mde'";
    struct Attack {
        const char* pszWhat;
        std::string strCommand;
    };
    const Attack attacks[] = {
        {"change the copy in place", "echo evil >> Vardex_FE.mde"},
        {"swap her file in by rename",
         "echo evil > /tmp/evil.$$; mv -f /tmp/evil.$$ Vardex_FE.mde"},
        {"exchange the older copy for the installed one", "mv -f " + strOldCopy + " Vardex_FE.mde"},
        {"plant a FIFO at the lock", "rm -f .Vardex_Loader.lock; mkfifo .Vardex_Loader.lock"},
        {"plant a folder at the manifest copy", "rm -f Latest.txt; mkdir Latest.txt"},
        {"plant a FIFO at values.reg",
         "rm -f " + strKeyFolder + "/values.reg; mkfifo " + strKeyFolder + "/values.reg"},
        {"roll CurrentVersion back",
         "$HKLM add 'HKLM\\" + std::string(kKey) + "' /v CurrentVersion /d '2024-01-01 0000' /f"},
        {"point LatestFile at an older manifest",
         "$HKLM add 'HKLM\\" + std::string(kKey) + "' /v LatestFile /d /old.txt /f"},
        {"choose AppDir", "$HKLM add 'HKLM\\" + std::string(kKey) + "' /v AppDir /d /tmp /f"},
        {"create a file in Downloads", "echo x > Vardex_FE.mde.new"},
        {"plant a link at a name the service writes",
         "ln -s " + m_dir.File("precious.txt") + " Vardex_FE.mde.minisig.part"},
        {"point a previous-copy record at a file elsewhere",
         "$HKLM add 'HKLM\\" + std::string(kKey) + "' /v OldFile2 /d " +
             m_dir.File("precious.txt") + " /f"},
        {"open the service's lock", "exec 3< .Vardex_Loader.lock"},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.pszWhat);
        EXPECT_NE(AsUser(attack.strCommand), 0) << attack.strCommand;
        EXPECT_EQ(Read("CurrentVersion"), "2024-02-01 0000");
        EXPECT_EQ(Read("AppDir"), m_dir.File("app"));
        EXPECT_EQ(Read("LatestFile"), "/latest.txt");
        Strings records;
        EXPECT_EQ(Start(m_strUser, &records), strBody);
        EXPECT_EQ(records, Strings{});
        EXPECT_EQ(Start("", &records), strBody);
        EXPECT_EQ(records, Strings{});
    }
    // The attacker holding locks on what she can read changes nothing either.
    const pid_t holder = testsupport::StartProcess(
        {"runuser", "-u", m_strUser, "--", "/bin/sh", "-c",
         "flock -s " + Downloads() + " -c 'flock -s " + m_dir.File("app") + " -c \"sleep 20\"'"},
        {}, m_dir.File("holder.log"));
    ASSERT_GT(holder, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string strNewer = Publish("2024-03-01 0000", "Vardex_FE.mde");
    EXPECT_EQ(Start(m_strUser), strNewer);
    testsupport::StopProcess(holder);
    EXPECT_EQ(ReadFile(m_dir.File("precious.txt")), "precious\n");
    ExpectDownloadsOwnedByTheService();
}

// Callers that send garbage or nothing, as the second account, while another asks: the
// service stays up and answers.
TEST_F(ServiceAccountTest, GarbageCallersLeaveTheServiceAnswering) {
    const std::string strBody = Publish("2024-01-01 0000", "Vardex_FE.mde");
    // The launcher itself, pointed at the socket as a plain file would be, is no client:
    // so the second account writes to the socket with the shell's own tools where it can.
    const std::string strPython =
        "command -v python3 >/dev/null || exit 0; python3 -c \""
        "import socket,sys\n"
        "for data in [b'', b'garbage\\\\n', b'update', b'\\\\xff'*5000]:\n"
        "    s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(data); "
        "s.shutdown(socket.SHUT_WR); s.recv(100); s.close()\n"
        "\" " +
        Socket();
    EXPECT_EQ(AsUser(strPython), 0);
    EXPECT_EQ(Start(m_strUser), strBody);
    EXPECT_EQ(::kill(m_nServicePid, 0), 0) << "the service is still running";
}

// Two accounts start together during an update: one update, both start the new copy.
TEST_F(ServiceAccountTest, TwoCallersAtOnceGetOneUpdate) {
    Publish("2024-01-01 0000", "Vardex_FE.mde");
    ASSERT_NE(Start(""), "");
    StopService();
    fs::remove(m_dir.File("out/stopped"));
    ASSERT_NO_FATAL_FAILURE(StartService({{"VARDEX_TEST_STOP_AT", "downloaded"},
                                          {"VARDEX_TEST_STOP_FILE", m_dir.File("out/stopped")},
                                          {"VARDEX_TEST_PAUSE_MS", "1500"}}));
    const std::string strBody = Publish("2030-01-01 0000", "Vardex_FE.mde");
    testsupport::ProcessOptions options;
    options.removeEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.extraEnv = Env();
    const pid_t first =
        testsupport::StartProcess({"runuser", "-u", m_strUser, "--", Program("Vardex_Loader")},
                                  options, m_dir.File("first.log"));
    ASSERT_TRUE(WaitFor([&] { return FileExists(m_dir.File("out/stopped")); }, 10000));
    EXPECT_EQ(Start(""), strBody);
    int nStatus = 0;
    EXPECT_EQ(::waitpid(first, &nStatus, 0), first);
    EXPECT_EQ(Read("CurrentVersion"), "2030-01-01 0000");
    EXPECT_EQ(Read("OldFile1"), Downloads() + "Vardex_FE-2024-01-01 0000.mde");
    EXPECT_EQ(Read("OldFile2"), "") << "rotated once only";
    const std::string strLog = ReadFile(m_server.Prefix() + "/logs/access.log");
    const std::string strRequest = "GET /fe/2030-01-01/Vardex_FE.mde ";
    size_t nDownloads = 0;
    for (auto nPos = strLog.find(strRequest); nPos != std::string::npos;
         nPos = strLog.find(strRequest, nPos + 1)) {
        ++nDownloads;
    }
    EXPECT_EQ(nDownloads, 1U);
}

// The service killed at each step of an update: the launcher that asked starts the
// installed copy when it verifies (saying why no update was made); the next round
// completes the update with the two previous copies kept.
TEST_F(ServiceAccountTest, ServiceKilledAtEachStepThenAskedAgain) {
    const char* const steps[] = {"notice",   "downloaded", "verified", "deleted", "oldfile2",
                                 "oldfile1", "renamed",    "placed",   "appfile", "version"};
    const std::string D = Downloads();
    std::string strInstalled = Publish("2020-01-01 0000", "front.mde");
    ASSERT_EQ(Start(""), strInstalled);
    // Two updates made: a copy of each earlier version kept.
    for (const char* pszStamp : {"2020-02-01 0000", "2020-03-01 0000"}) {
        Publish(pszStamp, "front.mde");
        ASSERT_NE(Start(""), "");
    }
    int nYear = 2021;
    for (const char* pszStep : steps) {
        SCOPED_TRACE(pszStep);
        const std::string strKept = Read("OldFile1");
        const std::string strInstalledVersion = Read("CurrentVersion");
        StopService();
        fs::remove(m_dir.File("out/stopped"));
        ASSERT_NO_FATAL_FAILURE(StartService({{"VARDEX_TEST_STOP_AT", pszStep},
                                              {"VARDEX_TEST_STOP_FILE", m_dir.File("out/stopped")},
                                              {"VARDEX_TEST_PAUSE_MS", "30000"}}));
        const std::string strStamp = std::to_string(nYear++) + "-01-01 0000";
        const std::string strBody = Publish(strStamp, "front.mde");
        testsupport::ProcessOptions options;
        options.removeEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
        options.extraEnv = Env();
        const pid_t launcher =
            testsupport::StartProcess({"runuser", "-u", m_strUser, "--", Program("Vardex_Loader")},
                                      options, m_dir.File("launcher.log"));
        ASSERT_TRUE(WaitFor([&] { return FileExists(m_dir.File("out/stopped")); }, 10000));
        ASSERT_EQ(::kill(-m_nServicePid, SIGKILL), 0);
        int nStatus = 0;
        ASSERT_EQ(::waitpid(m_nServicePid, &nStatus, 0), m_nServicePid);
        m_nServicePid = -1;
        ASSERT_EQ(::waitpid(launcher, &nStatus, 0), launcher);
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);

        ASSERT_NO_FATAL_FAILURE(StartService({}));
        EXPECT_EQ(Start(m_strUser), strBody);
        EXPECT_EQ(Read("AppFile"), "front.mde");
        EXPECT_EQ(Read("CurrentVersion"), strStamp);
        std::string strCopy = D;
        strCopy += "front-" + strInstalledVersion;
        strCopy += ".mde";
        EXPECT_EQ(Read("OldFile1"), strCopy);
        EXPECT_EQ(Read("OldFile2"), strKept);
        for (const auto& entry : fs::directory_iterator(D)) {
            EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
        }
        ExpectDownloadsOwnedByTheService();
    }
}

}  // namespace
