// The launcher's accounts for real, for the tests that act as them: a throwaway service
// account that owns AppDir and the state key (0644), as the package sets them up, and a
// throwaway second account among the launcher's users, each with a group of its own (useradd
// -U; removed again afterwards); the settings store in a folder of the test, with the
// Publisher key and the opener's keys root's (0644); an nginx update server; a minisign
// key; a system-log receiver every account may write to; and the programs the other
// accounts run, copied where they can reach them (so a checkout below a 0700 folder works).
// Needs root: SetUp() skips the test otherwise.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/Vardex_Loader.h"
#include "tests/launcher/MinisignKey.h"
#include "tests/support/NginxServer.h"
#include "tests/support/Process.h"
#include "tests/support/SyslogReceiver.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThrowawayAccount.h"

namespace testsupport {

class CAccountsFixture : public ::testing::Test {
protected:
    static constexpr const char* kKey = CVardex_LoaderApp::kSettingsKey;
    static constexpr const char* kPublisher = CVardex_LoaderApp::kPublisherKey;
    static constexpr const char* kCommandKey =
        "SOFTWARE\\Classes\\Vardex.Frontend\\Shell\\Open\\Command";

    // Who owns the Downloads folder: the service account (0755), or, as an earlier version
    // set it up, root with the second account's group, setgid and group-writable (2775).
    enum class DownloadsLayout { kService, kSharedWithUser };

    explicit CAccountsFixture(DownloadsLayout layout);

    void SetUp() override;
    void TearDown() override;

    std::string Downloads() const { return m_dir.File("app/Downloads/"); }
    // A file outside AppDir that no launcher may touch ("precious\n").
    std::string Precious() const { return m_dir.File("precious.txt"); }
    // Where the opener copies the front-end it is given.
    std::string Opened() const { return m_dir.File("out/opened"); }
    // A program copied for the other accounts: "Vardex_Loader", "Vardex_Loader_hooked", "hklm".
    std::string Program(const std::string& strName) const { return m_dir.File("bin/" + strName); }
    // The file or folder of strKey in the store: its value file, or its folder.
    std::string KeyFile(const std::string& strKey, bool bFolder = false) const;

    // The environment every launcher of the test gets: the service's socket (bound or not),
    // the service account's name, the system-log receiver.
    std::map<std::string, std::string> LauncherEnv() const;

    static std::string Read(const std::string& strName);
    // Owner (-1: unchanged), group and mode of a key's folder and value file.
    static void SetKeyRights(const std::string& strKey, mode_t nMode, uid_t nOwner, gid_t nGroup);

    // Runs a shell command as the second account, in the Downloads folder, with $HKLM naming
    // the store's tool; its exit status.
    int AsUser(const std::string& strCommand) const;

    // Publishes a front-end under /fe/<day>/<name>, signed for that stamp and name, and the
    // manifest naming it (strBody "": a body of its own). Returns the body.
    std::string Publish(const std::string& strStamp, const std::string& strName,
                        const std::string& strBody = "");
    // The request path, without its leading "/", of the front-end Publish() published last.
    const std::string& LastPublished() const { return m_strLastPublished; }

    // What the opener was given, waiting a little for it; "" when nothing was started.
    std::string StartedContents() const;

    CTempDir m_dir;
    CScopedEnv m_hklm;
    CNginxServer m_server;
    CMinisignKey m_key;
    CSyslogReceiver m_syslog{m_dir.File("log.sock")};
    std::string m_strService;  // the service account (and its group)
    std::string m_strUser;     // the second account (and its group)
    uid_t m_nService = 0;
    gid_t m_nServiceGroup = 0;
    uid_t m_nUser = 0;
    gid_t m_nUserGroup = 0;

private:
    DownloadsLayout m_layout;
    std::string m_strLastPublished;
    std::optional<CThrowawayAccount> m_service;
    std::optional<CThrowawayAccount> m_user;
};

}  // namespace testsupport
