// The launcher program against a second account of its users, for real: a throwaway user in
// a throwaway group that shares the Downloads folder (setgid, group-writable, as operations.md
// sets it up) and may write the state key. The attacker acts through runuser; this account
// (root) then starts the launcher, and what must hold is checked afterwards.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher/Vardex_Loader.h"
#include "store/SettingsStore.h"
#include "tests/launcher/LauncherSettings.h"
#include "tests/launcher/MinisignKey.h"
#include "tests/support/NginxServer.h"
#include "tests/support/Process.h"
#include "tests/support/StoreValues.h"
#include "tests/support/SyslogReceiver.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThrowawayAccount.h"

namespace {

using store::CSettingsStore;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RunProcess;
namespace fs = std::filesystem;

constexpr const char* kKey = CVardex_LoaderApp::kSettingsKey;
constexpr const char* kPublisher = CVardex_LoaderApp::kPublisherKey;

class SecondAccountTest : public ::testing::Test {
protected:
    SecondAccountTest() : m_hklm("HKLM_ROOT", m_dir.File("hklm")) {}

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a throwaway account needs root";
        }
        ASSERT_TRUE(m_key.Ok()) << "minisign is needed";
        const std::string strTag = std::to_string(::getpid()) + "x" + std::to_string(s_nNext++);
        m_strGroup = "vxg" + strTag;
        m_strUser = "vxa" + strTag;
        ASSERT_EQ(RunProcess({"groupadd", m_strGroup}).nExitCode, 0);
        m_bGroupMade = true;
        ASSERT_EQ(RunProcess({"useradd", "-M", "-N", "-g", m_strGroup, "-s", "/usr/sbin/nologin",
                              m_strUser})
                      .nExitCode,
                  0);
        m_bUserMade = true;
        const struct group* pGroup = ::getgrnam(m_strGroup.c_str());
        ASSERT_NE(pGroup, nullptr);
        m_nGroup = pGroup->gr_gid;

        // The attacker may reach the folders, and write the shared Downloads folder.
        ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
        fs::create_directories(Downloads());
        ASSERT_EQ(::chmod(m_dir.File("app").c_str(), 0755), 0);
        ASSERT_EQ(::chown(Downloads().c_str(), 0, m_nGroup), 0);
        ASSERT_EQ(::chmod(Downloads().c_str(), 02775), 0);
        m_dir.Write("precious.txt", "precious\n");

        m_server.WriteDocument("latest.txt", "");
        ASSERT_TRUE(m_server.Start());
        for (const auto& [pszName, strValue] :
             testsupport::FreshLauncherSettings(m_dir.File("app"))) {
            testsupport::WriteStringValues(kKey, {{pszName, strValue}}, 0664);
        }
        SetKeyRights(kKey, 0664, m_nGroup);  // the launcher's users record updates here
        testsupport::WriteStringValues(kPublisher, {{"UpdateServer", m_server.Address()}}, 0644);
        testsupport::WriteStringValues(kPublisher, {{"UpdatePublicKey", m_key.PublicKey()}}, 0644);
        testsupport::WriteStringValues(CVardex_LoaderApp::kMdeClassKey, {{"", "Vardex.Frontend"}},
                                       0644);
        // The opener copies what it is given, so the test sees what was started.
        testsupport::WriteStringValues("SOFTWARE\\Classes\\Vardex.Frontend\\Shell\\Open\\Command",
                                       {{"", "/bin/cp \"%1\" \"" + Opened() + "\""}}, 0644);
    }

    void TearDown() override {
        if (m_bUserMade) {
            RunProcess({"userdel", m_strUser});
        }
        if (m_bGroupMade) {
            RunProcess({"groupdel", m_strGroup});
        }
    }

    std::string Downloads() const { return m_dir.File("app/Downloads/"); }
    std::string Precious() const { return m_dir.File("precious.txt"); }
    std::string Opened() const { return m_dir.File("opened"); }

    static void SetKeyRights(const std::string& strKey, mode_t nMode, gid_t nGroup) {
        store::HKEY hKey = 0;
        ASSERT_EQ(CSettingsStore::OpenKey(store::HKEY_LOCAL_MACHINE, strKey, &hKey),
                  CSettingsStore::kOk);
        EXPECT_EQ(CSettingsStore::SetKeyAccess(hKey, nMode, 0, nGroup), CSettingsStore::kOk);
        CSettingsStore::CloseKey(hKey);
    }
    static std::string Read(const std::string& strName) {
        return testsupport::ReadStringValue(kKey, strName);
    }

    // Runs a shell command as the second account, in the Downloads folder.
    void AsAttacker(const std::string& strCommand) const {
        testsupport::ProcessOptions options;
        options.strWorkDir = Downloads();
        const auto result =
            RunProcess({"runuser", "-u", m_strUser, "--", "/bin/sh", "-c", strCommand}, options);
        ASSERT_EQ(result.nExitCode, 0) << strCommand << ": " << result.strStderr;
    }

    std::string Publish(const std::string& strStamp, const std::string& strName) {
        std::string strBody = "front-end " + strName + " " + strStamp + "\n";
        const std::string strRel = "fe/" + strStamp.substr(0, 10) + "/" + strName;
        EXPECT_TRUE(m_key.Sign(m_server.WriteDocument(strRel, strBody),
                               "version:" + strStamp + " file:" + strName));
        m_server.WriteDocument("latest.txt", strStamp + "\n/" + strRel + "\n" + strName + "\n");
        return strBody;
    }

    // One launcher start by this account; the records it wrote to the system log.
    std::vector<std::string> RunLauncher() {
        fs::remove(Opened());
        testsupport::CSyslogReceiver syslog(m_dir.File("log.sock"));
        testsupport::ProcessOptions options;
        options.removeEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
        options.extraEnv = {{"VARDEX_UPDATE_SOCKET", m_dir.File("no-service.sock")},
                            {"SYSLOG_SOCKET", syslog.Path()},
                            {"JOURNAL_SOCKET", m_dir.File("no-journal.sock")}};
        options.nTimeoutMs = 20000;
        const auto result = RunProcess({VARDEX_LOADER_BINARY}, options);
        EXPECT_EQ(result.nExitCode, 0);
        m_strStderr = result.strStderr;
        return syslog.DrainTexts();
    }
    // What the opener was given, waiting a little for it; "" when nothing was started.
    std::string StartedContents() const {
        for (int i = 0; i < 100 && !FileExists(Opened()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return FileExists(Opened()) ? ReadFile(Opened()) : std::string();
    }

    static int s_nNext;
    testsupport::CTempDir m_dir;
    testsupport::CScopedEnv m_hklm;
    testsupport::CNginxServer m_server;
    testsupport::CMinisignKey m_key;
    std::string m_strStderr;  // of the last launcher start (its messages without a display)
    std::string m_strUser;
    std::string m_strGroup;
    gid_t m_nGroup = 0;
    bool m_bUserMade = false;
    bool m_bGroupMade = false;
};

int SecondAccountTest::s_nNext = 0;

// Links planted by the second account at every name the launcher writes or used to write,
// then a newer front-end whose signature is refused: the link targets stay as they were.
TEST_F(SecondAccountTest, PlantedLinksAreNotFollowed) {
    AsAttacker(
        "for n in Vardex_FE.mde.download Vardex_FE.mde.download.minisig Latest.txt "
        "Vardex_FE.mde.minisig Latest.txt.$$.part; do ln -s " +
        Precious() + " \"$n\"; done");
    Publish("2030-01-01 0000", "Vardex_FE.mde");
    m_server.WriteDocument("fe/2030-01-01/Vardex_FE.mde", "not what was signed\n");
    const std::vector<std::string> records = RunLauncher();
    EXPECT_EQ(ReadFile(Precious()), "precious\n");
    EXPECT_EQ(StartedContents(), "");
    EXPECT_EQ(m_strStderr, "") << "a refused download shows nothing";
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(testsupport::EventIdOf(records[0]), "0xC0001805") << records[0];
}

// Previous-copy records that the second account points outside the folder or at its link:
// the update goes on and nothing outside is deleted.
TEST_F(SecondAccountTest, PreviousCopyRecordsPointingElsewhereDeleteNothing) {
    const std::string strBody = Publish("2024-01-01 0000", "Vardex_FE.mde");
    RunLauncher();
    ASSERT_EQ(StartedContents(), strBody);
    AsAttacker("ln -s " + Precious() + " old-link.mde");
    for (const std::string& strRecord : {Precious(), Downloads() + "old-link.mde"}) {
        SCOPED_TRACE(strRecord);
        testsupport::WriteStringValues(kKey, {{"OldFile2", strRecord}}, 0664);
        testsupport::WriteStringValues(kKey, {{"OldFile1", ""}}, 0664);
        const std::string strStamp =
            strRecord == Precious() ? "2025-01-01 0000" : "2026-01-01 0000";
        const std::string strNew = Publish(strStamp, "Vardex_FE.mde");
        RunLauncher();
        EXPECT_EQ(StartedContents(), strNew);
        EXPECT_NE(m_strStderr.find("The old version has been renamed to"), std::string::npos);
        EXPECT_EQ(ReadFile(Precious()), "precious\n");
        EXPECT_TRUE(fs::is_symlink(Downloads() + "old-link.mde"));
        EXPECT_EQ(Read("OldFile2"), "") << "dropped from the record";
    }
}

// The second account replaces the installed front-end in the shared folder: it is not
// started, and the published one is fetched again.
TEST_F(SecondAccountTest, ReplacedInstalledCopyIsNotStarted) {
    const std::string strBody = Publish("2024-01-01 0000", "Vardex_FE.mde");
    RunLauncher();
    ASSERT_EQ(StartedContents(), strBody);
    AsAttacker("rm -f Vardex_FE.mde && echo 'planted' > Vardex_FE.mde");
    const std::vector<std::string> records = RunLauncher();
    EXPECT_EQ(StartedContents(), strBody);
    EXPECT_EQ(ReadFile(Downloads() + "Vardex_FE.mde"), strBody);
    EXPECT_EQ(Read("OldFile1"), "") << "the planted copy is not kept";
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(testsupport::EventIdOf(records[0]), "0xC0001806") << records[0];
}

// A Publisher key that the second account's group may write is not trusted at all, and a
// server and key the second account writes into the state key are not used.
TEST_F(SecondAccountTest, PublisherKeyTheGroupMayWriteIsNotTrusted) {
    Publish("2024-01-01 0000", "Vardex_FE.mde");
    SetKeyRights(kPublisher, 0664, m_nGroup);
    std::vector<std::string> records = RunLauncher();
    EXPECT_EQ(StartedContents(), "");
    EXPECT_FALSE(FileExists(Downloads() + "Vardex_FE.mde"));
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(testsupport::EventIdOf(records[0]), "0xC0001803") << records[0];

    SetKeyRights(kPublisher, 0644, 0);
    const testsupport::CMinisignKey other;
    testsupport::WriteStringValues(kKey, {{"UpdatePublicKey", other.PublicKey()}}, 0664);
    testsupport::WriteStringValues(kKey, {{"UpdateServer", "127.0.0.1:1"}}, 0664);
    records = RunLauncher();
    EXPECT_NE(StartedContents(), "") << "the Publisher key's server and key are used";
    EXPECT_EQ(records.size(), 0U);
}

// Vardex_Loader --check run as one of the launcher's users sees what that user's launcher
// would meet: with the state key writable by the user's group every check passes; once only
// root may write it, the check names it, as an update would end in "Registry error".
TEST_F(SecondAccountTest, CheckAsTheUserNamesAStateKeyTheUserCannotWrite) {
    Publish("2024-01-01 0000", "Vardex_FE.mde");
    testsupport::CSyslogReceiver syslog(m_dir.File("log.sock"));
    ASSERT_EQ(::chmod(syslog.Path().c_str(), 0666), 0);
    testsupport::ProcessOptions options;
    options.removeEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.extraEnv = {{"VARDEX_UPDATE_SOCKET", m_dir.File("no-service.sock")},
                        {"SYSLOG_SOCKET", syslog.Path()},
                        {"JOURNAL_SOCKET", m_dir.File("no-journal.sock")}};
    options.nTimeoutMs = 20000;
    // The account runs a copy from the test's folder, in that folder: the build tree may be
    // out of its reach.
    options.strWorkDir = m_dir.Path();
    const std::string strLauncher =
        testsupport::CopyProgramForOtherAccounts(m_dir, VARDEX_LOADER_BINARY);
    const auto check = [&] {
        return RunProcess({"runuser", "-u", m_strUser, "--", strLauncher, "--check"}, options);
    };
    auto result = check();
    EXPECT_EQ(result.nExitCode, 0) << result.strStdout << result.strStderr;

    SetKeyRights(kKey, 0644, m_nGroup);
    const std::string strStore = testsupport::TreeSnapshot(m_dir.File("hklm"));
    result = check();
    EXPECT_EQ(result.nExitCode, 1) << result.strStdout;
    EXPECT_NE(result.strStdout.find("FAIL  state key writable: "), std::string::npos)
        << result.strStdout;
    EXPECT_EQ(testsupport::TreeSnapshot(m_dir.File("hklm")), strStore);
    EXPECT_EQ(syslog.Drain(), std::vector<std::string>());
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
    SetKeyRights(kKey, 0644, 0);  // written by root alone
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
            ASSERT_EQ(::chmod(strFile.c_str(), std::string(pszKey) == kKey ? 0664 : 0644), 0);
            if (std::string(pszKey) == kKey) {
                ASSERT_EQ(::chown(strFile.c_str(), 0, m_nGroup), 0);
            }
        }
    }
}

// An ACL entry that lets the second account write the Publisher key or one of the opener's
// keys (on the value file or on the key's folder) makes the key untrusted, as a group or
// others' write bit does: the Publisher key gives no update and nothing starts; an opener key
// is not used ("not registered", with the key named in a record).
TEST_F(SecondAccountTest, AclEntryOnAPublisherOrOpenerKeyMakesItUntrusted) {
    constexpr const char* kCommandKey = "SOFTWARE\\Classes\\Vardex.Frontend\\Shell\\Open\\Command";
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
