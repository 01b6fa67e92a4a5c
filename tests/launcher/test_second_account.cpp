// The launcher program against a second account of its users, for real: a throwaway user
// whose group shares the Downloads folder (setgid, group-writable, as an earlier version set
// it up), while the state key belongs to the update service's account (0644) and no service
// answers. The attacker acts through runuser; this account (root) then starts the launcher,
// and what must hold is checked afterwards. The attack table (AttackTable.h) runs here
// against the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "launcher/Vardex_Loader.h"
#include "tests/launcher/AccountsFixture.h"
#include "tests/launcher/AttackTable.h"
#include "tests/support/Process.h"
#include "tests/support/StoreValues.h"
#include "tests/support/SyslogReceiver.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThrowawayAccount.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RunProcess;
namespace fs = std::filesystem;

class SecondAccountTest : public testsupport::CAccountsFixture {
protected:
    SecondAccountTest() : CAccountsFixture(DownloadsLayout::kSharedWithUser) {}

    // Runs a shell command as the second account, in the Downloads folder; it must succeed.
    void AsAttacker(const std::string& strCommand) const {
        EXPECT_EQ(AsUser(strCommand), 0) << strCommand;
    }

    // One launcher start by this account; the records it wrote to the system log.
    std::vector<std::string> RunLauncher() {
        fs::remove(Opened());
        m_syslog.DrainTexts();
        testsupport::ProcessOptions options;
        options.removeEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
        options.extraEnv = LauncherEnv();
        // Private copies go to this test's folder, not to the home folder of the account.
        fs::create_directories(m_dir.File("runtime"));
        fs::permissions(m_dir.File("runtime"), fs::perms::owner_all);
        options.extraEnv["XDG_RUNTIME_DIR"] = m_dir.File("runtime");
        options.nTimeoutMs = 20000;
        const auto result = RunProcess({VARDEX_LOADER_BINARY}, options);
        EXPECT_EQ(result.nExitCode, 0);
        m_strStderr = result.strStderr;
        StartedContents();  // the opener has done its copy
        return m_syslog.DrainTexts();
    }

    std::string m_strStderr;  // of the last launcher start (its messages without a display)
};

// The attack table on the real program: the attacker is the second account, the harmed one
// this account (root), whose launcher makes the update itself as no service answers.
class SecondAccountAttackTest : public SecondAccountTest,
                                public ::testing::WithParamInterface<testsupport::AttackRow> {
protected:
    class CMachine : public testsupport::CAttackMachine {
    public:
        explicit CMachine(SecondAccountAttackTest& test) : m_test(test) {}

        std::string Downloads() const override { return m_test.Downloads(); }
        std::string Precious() const override { return m_test.Precious(); }
        void ClearDownloads() override {
            for (const auto& entry : fs::directory_iterator(Downloads())) {
                fs::remove_all(entry.path());
            }
            m_test.m_dir.Write("precious.txt", "precious\n");
        }
        std::string Publish(const std::string& strStamp, const std::string& strName,
                            const std::string& strBody) override {
            return m_test.Publish(strStamp, strName, strBody);
        }
        void BreakPublished() override {
            m_test.m_server.WriteDocument(m_test.LastPublished(), "not what was signed\n");
        }
        void Install(const std::string& strName, const std::string& strStamp,
                     const std::string& strBody) override {
            KeepCopy(strName, strStamp, strName, strBody);
            SetRecord("AppFile", strName);
            SetRecord("CurrentVersion", strStamp);
        }
        void KeepCopy(const std::string& strCopy, const std::string& strStamp,
                      const std::string& strFile, const std::string& strBody) override {
            EXPECT_TRUE(m_test.m_key.Sign(m_test.m_dir.Write("app/Downloads/" + strCopy, strBody),
                                          "version:" + strStamp + " file:" + strFile));
        }
        void SetRecord(const std::string& strName, const std::string& strValue) override {
            testsupport::WriteStringValues(kKey, {{strName, strValue}}, 0644);
        }
        std::string Record(const std::string& strName) override { return Read(strName); }
        void AsAttacker(const std::string& strCommand) override { m_test.AsAttacker(strCommand); }
        void LetAttackerChange(const std::string& strKey, Grant grant) override {
            const std::string strFile = m_test.KeyFile(strKey, grant == Grant::kAclOnFolder);
            if (grant == Grant::kGroupWrite) {
                struct stat st {};
                ASSERT_EQ(::stat(m_test.KeyFile(strKey).c_str(), &st), 0);
                m_groups[strKey] = st.st_gid;
                SetKeyRights(strKey, 0664, static_cast<uid_t>(-1), m_test.m_nUserGroup);
                return;
            }
            ASSERT_EQ(
                RunProcess({"setfacl", "-m", "u:" + m_test.m_strUser + ":rwx", strFile}).nExitCode,
                0);
        }
        void TakeBack(const std::string& strKey) override {
            for (const bool bFolder : {false, true}) {
                ASSERT_EQ(RunProcess({"setfacl", "-b", m_test.KeyFile(strKey, bFolder)}).nExitCode,
                          0);
            }
            const auto it = m_groups.find(strKey);
            if (it != m_groups.end()) {
                SetKeyRights(strKey, 0644, static_cast<uid_t>(-1), it->second);
                m_groups.erase(it);
            }
        }
        testsupport::AttackOutcome Start() override {
            testsupport::AttackOutcome outcome;
            for (const std::string& strRecord : m_test.RunLauncher()) {
                outcome.records.push_back(testsupport::EventIdOf(strRecord));
            }
            outcome.strStarted = FileExists(m_test.Opened()) ? ReadFile(m_test.Opened()) : "";
            outcome.strShown = m_test.m_strStderr;
            return outcome;
        }

    private:
        SecondAccountAttackTest& m_test;
        std::map<std::string, gid_t> m_groups;  // the group each key had before
    };
};

TEST_P(SecondAccountAttackTest, Holds) {
    CMachine machine(*this);
    GetParam().pRun(machine);
}

INSTANTIATE_TEST_SUITE_P(RealSecondAccount, SecondAccountAttackTest,
                         ::testing::ValuesIn(testsupport::AttackRows()),
                         testsupport::AttackRowName);

// Vardex_Loader --check run as one of the launcher's users sees what that user's launcher
// would meet. With the state key the service's and no service answering, she may not write
// it: the check names it, as an update of hers would end in "Registry error"; the key's
// owners pass. Once a group with another member may write the key, the check names the
// record every start would make.
TEST_F(SecondAccountTest, CheckAsTheUserNamesTheStateKeysWritersAndOwners) {
    Publish("2024-01-01 0000", "Vardex_FE.mde");
    testsupport::ProcessOptions options;
    options.removeEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.extraEnv = LauncherEnv();
    options.nTimeoutMs = 20000;
    options.strWorkDir = m_dir.Path();
    const auto check = [&] {
        return RunProcess({"runuser", "-u", m_strUser, "--", Program("Vardex_Loader"), "--check"},
                          options);
    };
    const std::string strStore = testsupport::TreeSnapshot(m_dir.File("hklm"));
    auto result = check();
    EXPECT_EQ(result.nExitCode, 1) << result.strStdout;
    EXPECT_NE(result.strStdout.find("FAIL  state key writable: "), std::string::npos)
        << result.strStdout;
    EXPECT_NE(result.strStdout.find("ok    state key owners: "), std::string::npos)
        << result.strStdout;

    // Her group, which another account has joined, may write the key.
    const testsupport::CThrowawayAccount other(m_strUser);
    ASSERT_TRUE(other.Ok());
    SetKeyRights(kKey, 0664, static_cast<uid_t>(-1), m_nUserGroup);
    result = check();
    EXPECT_EQ(result.nExitCode, 1) << result.strStdout;
    EXPECT_NE(result.strStdout.find("FAIL  state key owners: 0xC000180E "), std::string::npos)
        << result.strStdout;
    SetKeyRights(kKey, 0644, static_cast<uid_t>(-1), m_nServiceGroup);
    EXPECT_EQ(testsupport::TreeSnapshot(m_dir.File("hklm")), strStore);
    EXPECT_EQ(m_syslog.Drain(), std::vector<std::string>());
    EXPECT_EQ(StartedContents(), "");
}

// The folders of a key from the store's root down and its value file, as another account
// would name them to lock them.
std::vector<std::string> KeyPaths(const std::string& strRoot, const std::string& strKey) {
    std::vector<std::string> paths = {strRoot};
    std::string strFolder = strRoot;
    std::size_t nPos = 0;
    while (nPos != std::string::npos) {
        const std::size_t nSep = strKey.find('\\', nPos);
        strFolder += "/" + strKey.substr(nPos, nSep == std::string::npos ? nSep : nSep - nPos);
        paths.push_back(strFolder);
        nPos = nSep == std::string::npos ? nSep : nSep + 1;
    }
    paths.push_back(strFolder + "/values.reg");
    return paths;
}

// An account that may read the settings store but write none of its keys holds an exclusive
// flock on every folder and value file the launcher reads (the state key, the Publisher key,
// the opener's keys) and on the store's root: the launcher still updates and starts.
TEST_F(SecondAccountTest, OutsiderHoldingFlocksOnEveryKeyBlocksNoLauncher) {
    const testsupport::CThrowawayAccount outsider;
    ASSERT_TRUE(outsider.Ok());
    const std::string strRoot = m_dir.File("hklm");
    std::vector<std::string> paths;
    for (const char* pszKey : {kKey, kPublisher, CVardex_LoaderApp::kMdeClassKey,
                               "SOFTWARE\\Classes\\Vardex.Frontend\\Shell\\Open\\Command"}) {
        for (const std::string& strPath : KeyPaths(strRoot, pszKey)) {
            if (std::find(paths.begin(), paths.end(), strPath) == paths.end() &&
                FileExists(strPath)) {
                paths.push_back(strPath);
            }
        }
    }
    const testsupport::COutsiderFlocks flocks(outsider, paths);
    EXPECT_EQ(flocks.Results(), std::vector<int>(paths.size(), 0));
    const std::string strBody = Publish("2024-01-01 0000", "Vardex_FE.mde");
    const std::vector<std::string> records = RunLauncher();
    EXPECT_EQ(StartedContents(), strBody);
    EXPECT_EQ(records, std::vector<std::string>());
    EXPECT_EQ(Read("CurrentVersion"), "2024-01-01 0000");
    EXPECT_EQ(m_strStderr, "");
}

// A FIFO, a folder or a device planted as the value file of the state key or of the
// Publisher key ends the start at once, as a key that cannot be read: "Registry error" for
// the state key, the missing-key record for the Publisher key.
TEST_F(SecondAccountTest, NoRegularFileAsAKeysValueFileEndsTheStartAtOnce) {
    Publish("2024-01-01 0000", "Vardex_FE.mde");
    const std::string strRoot = m_dir.File("hklm");
    for (const char* pszKey : {kKey, kPublisher}) {
        for (const char* pszKind : {"fifo", "folder", "device"}) {
            SCOPED_TRACE(std::string(pszKind) + " as the value file of " + pszKey);
            const std::string strFile = KeyPaths(strRoot, pszKey).back();
            const std::string strSaved = ReadFile(strFile);
            fs::remove(strFile);
            const std::string strKind = pszKind;
            const int nMade = strKind == "fifo" ? ::mkfifo(strFile.c_str(), 0666)
                              : strKind == "folder"
                                  ? ::mkdir(strFile.c_str(), 0777)
                                  : ::mknod(strFile.c_str(), S_IFCHR | 0666, ::makedev(1, 3));
            ASSERT_EQ(nMade, 0);
            const auto started = std::chrono::steady_clock::now();
            const std::vector<std::string> records = RunLauncher();
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
            EXPECT_EQ(StartedContents(), "");
            if (std::string(pszKey) == kKey) {
                EXPECT_NE(m_strStderr.find("Registry error"), std::string::npos) << m_strStderr;
                EXPECT_EQ(records, std::vector<std::string>());
            } else {
                ASSERT_EQ(records.size(), 1U);
                EXPECT_EQ(testsupport::EventIdOf(records[0]), "0xC0001802") << records[0];
            }
            fs::remove_all(strFile);
            std::ofstream(strFile) << strSaved;
            ASSERT_EQ(::chmod(strFile.c_str(), 0644), 0);
            if (std::string(pszKey) == kKey) {
                ASSERT_EQ(::chown(strFile.c_str(), m_nService, m_nServiceGroup), 0);
            }
        }
    }
}

// An ACL entry that lets the second account write the Publisher key or one of the opener's
// keys (on the value file or on the key's folder) makes the key untrusted, as a group or
// others' write bit does: the Publisher key gives no update and nothing starts; an opener key
// is not used ("not registered", with the key named in a record).
TEST_F(SecondAccountTest, AclEntryOnAPublisherOrOpenerKeyMakesItUntrusted) {
    const std::string strRoot = m_dir.File("hklm");
    struct Case {
        const char* pszKey;
        bool bFolder;  // the ACL entry is on the key's folder, not its value file
        const char* pszRecord;
    };
    const std::vector<Case> cases = {
        {kPublisher, false, "0xC0001803"},
        {kPublisher, true, "0xC0001803"},
        {CVardex_LoaderApp::kMdeClassKey, false, "0xC000180C"},
        {kCommandKey, true, "0xC000180C"},
    };
    std::string strStamp = "2024-01-01 0000";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszKey) + (c.bFolder ? ", folder" : ", value file"));
        const std::vector<std::string> paths = KeyPaths(strRoot, c.pszKey);
        const std::string strTarget = c.bFolder ? paths[paths.size() - 2] : paths.back();
        ASSERT_EQ(RunProcess({"setfacl", "-m", "u:" + m_strUser + ":rwx", strTarget}).nExitCode, 0);
        strStamp[3] = static_cast<char>(strStamp[3] + 1);  // a newer release each time
        const std::string strBody = Publish(strStamp, "Vardex_FE.mde");
        const std::vector<std::string> records = RunLauncher();
        EXPECT_EQ(StartedContents(), "");
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(testsupport::EventIdOf(records[0]), c.pszRecord) << records[0];
        if (std::string(c.pszRecord) == "0xC000180C") {
            EXPECT_NE(records[0].find(c.pszKey), std::string::npos) << records[0];
            EXPECT_NE(m_strStderr.find("Access .mde file not registered"), std::string::npos)
                << m_strStderr;
        } else {
            EXPECT_NE(Read("CurrentVersion"), strStamp) << "no update from an untrusted key";
        }
        ASSERT_EQ(RunProcess({"setfacl", "-b", strTarget}).nExitCode, 0);
        RunLauncher();
        EXPECT_EQ(StartedContents(), strBody) << "trusted again once the entry is gone";
    }
}

}  // namespace
