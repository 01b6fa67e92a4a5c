/*
 * Builds the world the launcher tests run in: two accounts, a folder tree with set rights, a
 * settings store and an update server. SetUp() creates these in dependency order, since the
 * ownership steps need the account ids and the store values need the server's address and public
 * key. A test then publishes a front-end, runs programs with LauncherEnv() or AsUser(), and reads
 * what was started from the file the opener command writes.
 */
#include "tests/launcher/AccountsFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "store/SettingsStore.h"
#include "tests/launcher/LauncherSettings.h"
#include "tests/support/StoreValues.h"

namespace testsupport {

namespace fs = std::filesystem;
using store::CSettingsStore;

// m_dir is declared before m_hklm, so the folder exists when its path is put into HKLM_ROOT.
CAccountsFixture::CAccountsFixture(DownloadsLayout layout)
    : m_hklm("HKLM_ROOT", m_dir.File("hklm")), m_layout(layout) {}

// A skip or failed ASSERT leaves SetUp() at once; gtest then passes over the test body but still
// calls TearDown().
void CAccountsFixture::SetUp() {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "throwaway accounts need root";
    }
    ASSERT_TRUE(m_key.Ok()) << "minisign is needed";
    // The accounts are optionals so that none is made before the root and key checks have passed.
    m_service.emplace();
    m_user.emplace();
    ASSERT_TRUE(m_service->Ok() && m_user->Ok()) << "useradd failed";
    m_strService = m_service->Name();
    m_nService = m_service->Uid();
    m_nServiceGroup = m_service->Gid();
    m_strUser = m_user->Name();
    m_nUser = m_user->Uid();
    m_nUserGroup = m_user->Gid();

    // The other accounts must be able to traverse this folder to reach the programs, sockets and
    // Downloads below it.
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m_syslog.Path().c_str(), 0666), 0);  // every account's records
    fs::create_directories(m_dir.File("bin"));
    for (const auto& [pszFrom, pszTo] :
         {std::pair{VARDEX_LOADER_BINARY, "Vardex_Loader"},
          std::pair{VARDEX_LOADER_HOOKED_BINARY, "Vardex_Loader_hooked"},
          std::pair{HKLM_BINARY, "hklm"}}) {
        fs::copy_file(pszFrom, Program(pszTo), fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chmod(Program(pszTo).c_str(), 0755), 0);
    }
    fs::create_directories(m_dir.File("out"));
    // Either account may run the opener, so both must be able to create files here; the sticky bit
    // keeps them from removing each other's.
    ASSERT_EQ(::chmod(m_dir.File("out").c_str(), 01777), 0);
    fs::create_directories(m_dir.File("run"));
    ASSERT_EQ(::chmod(m_dir.File("run").c_str(), 0755), 0);
    ASSERT_EQ(::chown(m_dir.File("run").c_str(), m_nService, m_nServiceGroup), 0);

    fs::create_directories(Downloads());
    // create_directories() made app along with Downloads, both owned by root, so each is handed
    // over separately.
    ASSERT_EQ(::chown(m_dir.File("app").c_str(), m_nService, m_nServiceGroup), 0);
    ASSERT_EQ(::chmod(m_dir.File("app").c_str(), 0755), 0);
    if (m_layout == DownloadsLayout::kService) {
        ASSERT_EQ(::chown(Downloads().c_str(), m_nService, m_nServiceGroup), 0);
        ASSERT_EQ(::chmod(Downloads().c_str(), 0755), 0);
    } else {
        ASSERT_EQ(::chown(Downloads().c_str(), 0, m_nUserGroup), 0);
        ASSERT_EQ(::chmod(Downloads().c_str(), 02775), 0);
    }
    m_dir.Write("precious.txt", "precious\n");

    // The manifest starts empty and names no front-end until Publish() replaces it.
    m_server.WriteDocument("latest.txt", "");
    ASSERT_TRUE(m_server.Start());
    for (const auto& [pszName, strValue] : FreshLauncherSettings(m_dir.File("app"))) {
        WriteStringValues(kKey, {{pszName, strValue}}, 0644);
    }
    // Done after the values are written, so the key ends up with the service account as owner.
    SetKeyRights(kKey, 0644, m_nService, m_nServiceGroup);
    WriteStringValues(kPublisher, {{"UpdateServer", m_server.Address()}}, 0644);
    WriteStringValues(kPublisher, {{"UpdatePublicKey", m_key.PublicKey()}}, 0644);
    WriteStringValues(CVardex_LoaderApp::kMdeClassKey, {{"", "Vardex.Frontend"}}, 0644);
    // The opener copies what it is given, so the test sees the bytes started.
    WriteStringValues(kCommandKey, {{"", "/bin/cp \"%1\" \"" + Opened() + "\""}}, 0644);
}

// Also runs after a skipped SetUp(), where resetting the empty optionals does nothing.
void CAccountsFixture::TearDown() {
    m_user.reset();
    m_service.reset();
}

// Backslashes become folder levels: A\B gives hklm/A/B/values.reg, or hklm/A/B with bFolder.
std::string CAccountsFixture::KeyFile(const std::string& strKey, bool bFolder) const {
    std::string strFolder = m_dir.File("hklm/" + strKey);
    for (char& c : strFolder) {
        c = c == '\\' ? '/' : c;
    }
    return bFolder ? strFolder : strFolder + "/values.reg";
}

std::map<std::string, std::string> CAccountsFixture::LauncherEnv() const {
    return {{"VARDEX_UPDATE_SOCKET", m_dir.File("run/update.sock")},
            {"VARDEX_SERVICE_ACCOUNT", m_strService},
            {"SYSLOG_SOCKET", m_syslog.Path()},
            {"JOURNAL_SOCKET", m_dir.File("no-journal.sock")}};
}

std::string CAccountsFixture::Read(const std::string& strName) {
    return ReadStringValue(kKey, strName);
}

void CAccountsFixture::SetKeyRights(const std::string& strKey, mode_t nMode, uid_t nOwner,
                                    gid_t nGroup) {
    store::HKEY hKey = 0;
    ASSERT_EQ(CSettingsStore::OpenKey(store::HKEY_LOCAL_MACHINE, strKey, &hKey),
              CSettingsStore::kOk);
    // EXPECT rather than ASSERT, so that a failure still reaches CloseKey().
    EXPECT_EQ(CSettingsStore::SetKeyAccess(hKey, nMode, nOwner, nGroup), CSettingsStore::kOk);
    CSettingsStore::CloseKey(hKey);
}

int CAccountsFixture::AsUser(const std::string& strCommand) const {
    ProcessOptions options;
    options.strWorkDir = Downloads();
    options.extraEnv = {{"HKLM", Program("hklm")}};
    options.nTimeoutMs = 20000;
    return RunProcess({"runuser", "-u", m_strUser, "--", "/bin/sh", "-c", strCommand}, options)
        .nExitCode;
}

// The first ten characters of the stamp name the day folder: 2024-05-01T10:00 and a.mde give
// fe/2024-05-01/a.mde. The manifest has three lines: stamp, path with a leading slash, name. It is
// written after signing, so it never names a file not yet written.
std::string CAccountsFixture::Publish(const std::string& strStamp, const std::string& strName,
                                      const std::string& strContents) {
    std::string strBody =
        strContents.empty() ? "front-end " + strName + " " + strStamp + "\n" : strContents;
    const std::string strRel = "fe/" + strStamp.substr(0, 10) + "/" + strName;
    m_strLastPublished = strRel;
    EXPECT_TRUE(m_key.Sign(m_server.WriteDocument(strRel, strBody),
                           "version:" + strStamp + " file:" + strName));
    m_server.WriteDocument("latest.txt", strStamp + "\n/" + strRel + "\n" + strName + "\n");
    return strBody;
}

std::string CAccountsFixture::StartedContents() const {
    // Polls up to 100 times 20 ms, about two seconds, so a test expecting no start waits that
    // long.
    for (int i = 0; i < 100 && !FileExists(Opened()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return FileExists(Opened()) ? ReadFile(Opened()) : std::string();
}

}  // namespace testsupport
