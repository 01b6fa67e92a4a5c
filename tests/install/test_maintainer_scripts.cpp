// The packages' maintainer scripts, run against recording stand-ins for the commands that
// change the machine (getent, groupadd, useradd, install, deb-systemd-helper,
// deb-systemd-invoke, systemctl, hklm): a first installation creates the account and the
// folders with the intended rights and leaves the timer disabled, an upgrade or a
// reinstallation keeps what exists and enables the timer again only when it was enabled,
// removal masks it, purging forgets it, and the units are stopped, reloaded or started again
// only where systemd runs: each case runs both ways, with /run of a mount namespace of its
// own that shows systemd running or not (where namespaces cannot be made, only as this
// machine is). Purging runs with DPKG_ROOT, so that it touches nothing of this machine.
// (The whole life with the real commands: test_packages.cpp.)
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CTempDir;
using testsupport::ProcessOptions;
using testsupport::ReadFile;
using testsupport::RunProcess;

const std::string kScripts = MAINTAINER_SCRIPTS_DIR;
const std::string kStore = KESTRIN_HKLM_DEFAULT_ROOT_TEXT;

struct ScriptCase {
    const char* pszName;
    const char* pszScript;  // package/script
    std::vector<std::string> args;
    bool bAccountExists;
    bool bTimerKnown;    // deb-systemd-helper has a record of an earlier installation
    bool bTimerEnabled;  // ... and the timer was enabled
    std::vector<std::string> expectedCalls;  // in order; folders that exist are left out
    std::vector<std::string> systemdCalls;   // then these, where systemd runs the machine
};

void PrintTo(const ScriptCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

const std::string kUseradd =
    "useradd --system --gid kestrin --home-dir /var/lib/kestrin --no-create-home --shell "
    "/usr/sbin/nologin --comment Kestrin snapshot importer kestrin";
const std::string kMakeState = "install -d -m 0750 -o 990 -g 990 /var/lib/kestrin";
const std::string kDsh = "deb-systemd-helper ";
const std::string kTimer = "kestrin-import.timer";

const std::string kSocket = "vardex-update.socket";
const std::string kLauncherUseradd =
    "useradd --system --gid vardex --home-dir /nonexistent --no-create-home --shell "
    "/usr/sbin/nologin --comment Vardex front-end updates vardex";
// The launcher's first configuration where the store holds no key yet; the socket then
// enabled (was-enabled defaults to true) or its state kept (strSocketCall).
std::vector<std::string> LauncherFirstCalls(const std::string& strSocketCall) {
    return {"hklm query HKLM\\SOFTWARE\\Halvorn\\Trellium\\Publisher",
            "hklm add HKLM\\SOFTWARE\\Halvorn\\Trellium\\Publisher /v UpdateServer /d  /m 0644",
            std::string("hklm add HKLM\\SOFTWARE\\Halvorn\\Trellium\\Publisher /v UpdatePublicKey "
                        "/d  /m 0644"),
            "getent group vardex",
            "groupadd --system vardex",
            "getent passwd vardex",
            kLauncherUseradd,
            "getent passwd vardex",
            "getent group vardex",
            "hklm query HKLM\\SOFTWARE\\Halvorn\\Trellium\\1.3",
            kDsh + "--quiet was-enabled " + kSocket,
            kDsh + strSocketCall + " " + kSocket};
}

const ScriptCase kCases[] = {
    {"FirstInstall",
     "kestrin-importer/postinst",
     {"configure"},
     false,
     false,
     false,
     {"getent group kestrin", "groupadd --system kestrin", "getent passwd kestrin", kUseradd,
      "getent passwd kestrin", "getent group kestrin", kMakeState,
      kDsh + "debian-installed " + kTimer, kDsh + "update-state " + kTimer},
     {"systemctl --system daemon-reload"}},
    {"UpgradeOfAnEnabledTimer",
     "kestrin-importer/postinst",
     {"configure", "1.0.0-1"},
     true,
     true,
     true,
     {"getent group kestrin", "getent passwd kestrin", "getent passwd kestrin",
      "getent group kestrin", kMakeState, kDsh + "debian-installed " + kTimer,
      kDsh + "unmask " + kTimer, kDsh + "--quiet was-enabled " + kTimer, kDsh + "enable " + kTimer,
      kDsh + "update-state " + kTimer},
     {"systemctl --system daemon-reload", "deb-systemd-invoke restart " + kTimer}},
    {"ReinstallOfADisabledTimer",
     "kestrin-importer/postinst",
     {"configure", "1.0.0-1"},
     true,
     true,
     false,
     {"getent group kestrin", "getent passwd kestrin", "getent passwd kestrin",
      "getent group kestrin", kMakeState, kDsh + "debian-installed " + kTimer,
      kDsh + "unmask " + kTimer, kDsh + "--quiet was-enabled " + kTimer,
      kDsh + "update-state " + kTimer},
     {"systemctl --system daemon-reload", "deb-systemd-invoke restart " + kTimer}},
    {"AbortedUpgrade",
     "kestrin-importer/postinst",
     {"abort-upgrade", "1.0.0-2"},
     true,
     false,
     false,
     {kDsh + "debian-installed " + kTimer, kDsh + "update-state " + kTimer},
     {"systemctl --system daemon-reload", "deb-systemd-invoke restart " + kTimer}},
    {"UpgradeKeepsARunningImport",
     "kestrin-importer/prerm",
     {"upgrade", "1.0.0-2"},
     true,
     true,
     true,
     {},
     {}},
    {"Remove",
     "kestrin-importer/prerm",
     {"remove"},
     true,
     true,
     true,
     {},
     {"deb-systemd-invoke stop kestrin-import.timer kestrin-import.service"}},
    {"RemoveMasksTheTimer",
     "kestrin-importer/postrm",
     {"remove"},
     true,
     true,
     true,
     {kDsh + "mask " + kTimer},
     {"systemctl --system daemon-reload"}},
    {"PurgeForgetsTheTimerAndKeepsTheData",
     "kestrin-importer/postrm",
     {"purge"},
     true,
     true,
     true,
     {kDsh + "purge " + kTimer, kDsh + "unmask " + kTimer},
     {}},
    {"StoreRoot",
     "kestrin-hklm/postinst",
     {"configure"},
     true,
     false,
     false,
     {"install -d -m 0755 -o 0 -g 0 " + kStore},
     {}},
    {"PublisherKeyAccountAndSocket",
     "vardex-loader/postinst",
     {"configure"},
     true,
     false,
     true,
     LauncherFirstCalls("enable"),
     {"systemctl --system daemon-reload", "deb-systemd-invoke restart " + kSocket}},
    {"SocketTheAdminDisabledStaysDisabled",
     "vardex-loader/postinst",
     {"configure"},
     true,
     true,
     false,
     LauncherFirstCalls("update-state"),
     {"systemctl --system daemon-reload", "deb-systemd-invoke restart " + kSocket}},
    {"LauncherRemoveStopsTheService",
     "vardex-loader/prerm",
     {"remove"},
     true,
     true,
     true,
     {},
     {"deb-systemd-invoke stop vardex-update.socket vardex-update.service"}},
    {"LauncherRemoveMasksTheSocket",
     "vardex-loader/postrm",
     {"remove"},
     true,
     true,
     true,
     {kDsh + "mask " + kSocket},
     {"systemctl --system daemon-reload"}},
    {"LauncherPurgeForgetsTheSocket",
     "vardex-loader/postrm",
     {"purge"},
     true,
     true,
     true,
     {kDsh + "purge " + kSocket, kDsh + "unmask " + kSocket},
     {}},
};

// Compares the calls the stand-ins recorded in strCalls with what case c expects.
void ExpectCalls(const ScriptCase& c, const testsupport::ProcessResult& result,
                 const std::string& strCalls, bool bSystemd);

class MaintainerScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(MaintainerScriptTest, ChangesOnlyWhatItShould) {
    const ScriptCase& c = GetParam();
    CTempDir dir;
    const std::string strCalls = dir.File("calls");
    // Each stand-in records its name and arguments. getent answers from the accounts that
    // groupadd and useradd made (or that the case says exist); deb-systemd-helper answers
    // debian-installed and was-enabled as the case says; hklm query finds no key.
    const std::string strStub =
        "#!/bin/sh\n"
        "tool=$(basename \"$0\")\n"
        "printf '%s\\n' \"$tool $*\" >>\"$CALLS\"\n"
        "case \"$tool $1\" in\n"
        "'getent group'|'getent passwd') grep \"^$2:\" \"$ACCOUNTS/$1\" || exit 2 ;;\n"
        "'groupadd '*) for a; do n=$a; done; echo \"$n:x:990:\" >>\"$ACCOUNTS/group\" ;;\n"
        "'useradd '*) for a; do n=$a; done; echo \"$n:x:990:990::/home:/usr/sbin/nologin\" "
        ">>\"$ACCOUNTS/passwd\" ;;\n"
        "'deb-systemd-helper debian-installed') exit \"$TIMER_KNOWN\" ;;\n"
        "'deb-systemd-helper --quiet') exit \"$TIMER_ENABLED\" ;;\n"
        "'hklm query') exit 1 ;;\n"
        "esac\n"
        "exit 0\n";
    for (const char* pszTool : {"getent", "groupadd", "useradd", "install", "deb-systemd-helper",
                                "deb-systemd-invoke", "systemctl", "hklm"}) {
        const std::string strPath = dir.Write(std::string("bin/") + pszTool, strStub);
        ASSERT_EQ(::chmod(strPath.c_str(), 0755), 0);
    }

    ProcessOptions options;
    options.extraEnv = {{"PATH", dir.File("bin") + ":/usr/bin:/bin"},
                        {"CALLS", strCalls},
                        {"ACCOUNTS", dir.File("accounts")},
                        {"TIMER_KNOWN", c.bTimerKnown ? "0" : "1"},
                        {"TIMER_ENABLED", c.bTimerEnabled ? "0" : "1"}};
    options.removeEnv = {"DPKG_ROOT", "HKLM_ROOT"};
    if (c.args[0] == "purge") {
        fs::create_directories(dir.File("root"));
        options.extraEnv["DPKG_ROOT"] = dir.File("root");
    }
    // With namespaces: sh -c "make /run show systemd running or not; run the script".
    const bool bNamespaces =
        ::geteuid() == 0 && RunProcess({"unshare", "--mount", "true"}).nExitCode == 0;
    const std::vector<bool> systemdStates =
        bNamespaces ? std::vector<bool>{false, true}
                    : std::vector<bool>{fs::exists("/run/systemd/system")};
    for (const bool bSystemd : systemdStates) {
        SCOPED_TRACE(bSystemd ? "systemd runs" : "no systemd");
        fs::remove(strCalls);
        dir.Write("accounts/group", c.bAccountExists ? "kestrin:x:990:\n" : "");
        dir.Write("accounts/passwd", c.bAccountExists
                                         ? "kestrin:x:990:990::/var/lib/kestrin:/usr/sbin/nologin\n"
                                         : "");
        const std::string strShowSystemd =
            "mount -t tmpfs tmpfs /run && if [ \"$0\" = 1 ]; then mkdir -p /run/systemd/system; "
            "fi && exec \"$@\"";
        std::vector<std::string> argv;
        if (bNamespaces) {
            argv = {"unshare", "--mount", "sh", "-c", strShowSystemd, bSystemd ? "1" : "0"};
        }
        argv.insert(argv.end(), {"sh", kScripts + "/" + c.pszScript});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ExpectCalls(c, RunProcess(argv, options), strCalls, bSystemd);
    }
}

void ExpectCalls(const ScriptCase& c, const testsupport::ProcessResult& result,
                 const std::string& strCalls, bool bSystemd) {
    ASSERT_EQ(result.nExitCode, 0) << result.strStderr;

    std::vector<std::string> expected;
    for (const std::string& strCall : c.expectedCalls) {
        const std::string strFolder = strCall.substr(strCall.rfind(' ') + 1);
        const bool bMakesFolder = strCall.rfind("install -d", 0) == 0;
        if (bMakesFolder && fs::exists(strFolder)) {
            // The folder exists on this machine: neither it nor the look-ups for its owner.
            if (strFolder == "/var/lib/kestrin") {
                expected.resize(expected.size() - 2);
            }
            continue;
        }
        expected.push_back(strCall);
    }
    if (bSystemd) {
        expected.insert(expected.end(), c.systemdCalls.begin(), c.systemdCalls.end());
    }
    std::vector<std::string> calls;
    const std::string strRecorded = ReadFile(strCalls);
    for (std::string::size_type nPos = 0; nPos < strRecorded.size();) {
        const std::string::size_type nEnd = strRecorded.find('\n', nPos);
        calls.push_back(strRecorded.substr(nPos, nEnd - nPos));
        nPos = nEnd == std::string::npos ? strRecorded.size() : nEnd + 1;
    }
    EXPECT_EQ(calls, expected);
}

INSTANTIATE_TEST_SUITE_P(Scripts, MaintainerScriptTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ScriptCase>& param) {
                             return std::string(param.param.pszName);
                         });

// The launcher's postinst with the real account tools and hklm, in a root of its own: a set-up
// of an earlier version (state key root:users 0664, a setgid group-writable Downloads with a
// group-writable front-end) is given to the new vardex account, every change is said, and the
// service's drop-in names AppDir. A second run changes and says nothing.
TEST(LauncherPostinst, MovesAGroupWritableSetUpToTheServiceAccount) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making an account needs root";
    }
    CTempDir root;
    for (const char* pszFile : {"passwd", "group", "shadow", "gshadow"}) {
        if (fs::exists(std::string("/etc/") + pszFile)) {
            fs::create_directories(root.File("etc"));
            fs::copy_file(std::string("/etc/") + pszFile, root.File(std::string("etc/") + pszFile));
        }
    }
    fs::create_directories(root.File("usr/sbin"));
    fs::copy_file(HKLM_BINARY, root.File("usr/sbin/hklm"));
    // Only the systemd helpers stand in: they need dpkg or a running systemd.
    for (const char* pszTool : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
        const std::string strPath =
            root.Write(std::string("stubs/") + pszTool, "#!/bin/sh\nexit 0\n");
        ASSERT_EQ(::chmod(strPath.c_str(), 0755), 0);
    }
    const std::string strStore = root.File(kStore.substr(1));
    const std::string strKey = "HKLM\\SOFTWARE\\Halvorn\\Trellium\\1.3";
    ProcessOptions hklm;
    hklm.extraEnv = {{"HKLM_ROOT", strStore}};
    fs::create_directories(strStore);
    ASSERT_EQ(RunProcess(
                  {HKLM_BINARY, "add", strKey, "/v", "AppDir", "/d", "/srv/vx", "/m", "0664"}, hklm)
                  .nExitCode,
              0);
    ASSERT_EQ(RunProcess({HKLM_BINARY, "chown", strKey, "root:users"}, hklm).nExitCode, 0);
    const std::string strDownloads = root.File("srv/vx/Downloads");
    fs::create_directories(strDownloads);
    ASSERT_EQ(::chmod(strDownloads.c_str(), 02775), 0);
    const std::string strFrontEnd = root.Write("srv/vx/Downloads/Vardex_FE.mde", "front-end\n");
    ASSERT_EQ(::chmod(strFrontEnd.c_str(), 0664), 0);

    ProcessOptions options;
    options.extraEnv = {{"DPKG_ROOT", root.Path()},
                        {"PATH", root.File("stubs") + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
    options.removeEnv = {"HKLM_ROOT"};
    const auto first =
        RunProcess({"sh", kScripts + "/vardex-loader/postinst", "configure"}, options);
    ASSERT_EQ(first.nExitCode, 0) << first.strStderr;
    const std::string strPasswd = ReadFile(root.File("etc/passwd"));
    const std::string::size_type nLine = strPasswd.find("\nvardex:");
    ASSERT_NE(nLine, std::string::npos) << "the account is made in DPKG_ROOT";
    const unsigned long nUid = std::stoul(strPasswd.substr(strPasswd.find(':', nLine + 8) + 1));
    for (const auto& [strPath, nMode] :
         {std::pair{strStore + "/SOFTWARE/Halvorn/Trellium/1.3/values.reg", 0644U},
          std::pair{root.File("srv/vx"), 0755U}, std::pair{strDownloads, 0755U},
          std::pair{strFrontEnd, 0644U}}) {
        struct stat st {};
        ASSERT_EQ(::stat(strPath.c_str(), &st), 0) << strPath;
        EXPECT_EQ(st.st_uid, nUid) << strPath;
        EXPECT_EQ(st.st_mode & 07777, nMode) << strPath;
        EXPECT_NE(first.strStdout.find(fs::path(strPath).filename().string() == "values.reg"
                                           ? strKey
                                           : strPath + ": owner and mode"),
                  std::string::npos)
            << first.strStdout;
    }
    EXPECT_NE(ReadFile(root.File("etc/systemd/system/vardex-update.service.d/50-appdir.conf"))
                  .find("ReadWritePaths=/srv/vx\n"),
              std::string::npos);

    const auto second =
        RunProcess({"sh", kScripts + "/vardex-loader/postinst", "configure"}, options);
    ASSERT_EQ(second.nExitCode, 0) << second.strStderr;
    EXPECT_EQ(second.strStdout, "");
}

}  // namespace
