/*
 * Walks through the launcher's own start-up steps on its real set-up and reports each as passed,
 * failed or skipped. Run() puts a CCheckLauncherEnv in place of the app's environment, so the
 * app's methods work on real data while their messages and records are caught; Take() then hands
 * the caught text to a failing line. The steps share the app's members: the settings read by
 * CheckStateKey(), the server accepted by CheckPublisherKey() and the manifest read by
 * CheckManifest() are what later steps use. That is why the order in Run() matters and why a step
 * is skipped when one it builds on has failed.
 */
#include "launcher/LauncherCheck.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "http/HttpGet.h"
#include "launcher/DownloadsFolder.h"
#include "launcher/LauncherEnv.h"
#include "launcher/LauncherEvents.h"
#include "launcher/Vardex_Loader.h"
#include "platform/PosixFile.h"
#include "platform/ProcessStart.h"
#include "platform/SocketLayer.h"

// The environment of the launcher while the check runs: reads, the rights of the store's
// files and the download go to the real environment; messages and records are kept instead
// of shown or sent, writes to the store are refused, nothing is started or flushed.
class CCheckLauncherEnv : public CLauncherEnv {
public:
    // pReal is not owned and must outlive this object, since the reads and the download go
    // straight through to it.
    explicit CCheckLauncherEnv(CLauncherEnv* pReal) : m_pReal(pReal) {}

    long OpenKey(const std::string& strPath, store::HKEY* phKey) override {
        return m_pReal->OpenKey(strPath, phKey);
    }
    long EnumValue(store::HKEY hKey, std::uint32_t dwIndex, char* pName, std::uint32_t* pcchName,
                   unsigned char* pData, std::uint32_t* pcbData) override {
        return m_pReal->EnumValue(hKey, dwIndex, pName, pcchName, pData, pcbData);
    }
    long QueryDefaultValue(store::HKEY hKey, char* pData, std::int32_t* pcbData) override {
        return m_pReal->QueryDefaultValue(hKey, pData, pcbData);
    }
    // Gives the store's ordinary "access denied" error, so code that tries to record something
    // sees a failed write and never a success that did not happen.
    long SetValue(store::HKEY /*hKey*/, const std::string& /*strName*/, std::uint32_t /*dwType*/,
                  const unsigned char* /*pData*/, std::uint32_t /*cbData*/) override {
        return store::CSettingsStore::kErrAccessDenied;
    }
    long CloseKey(store::HKEY hKey) override { return m_pReal->CloseKey(hKey); }
    long GetKeyWriters(const std::string& strPath, std::vector<PathAccess>* pChain) override {
        return m_pReal->GetKeyWriters(strPath, pChain);
    }
    bool GroupHasOtherMembers(gid_t nGroup, uid_t nAccount) override {
        return m_pReal->GroupHasOtherMembers(nGroup, nAccount);
    }
    uid_t AccountId() override { return m_pReal->AccountId(); }
    int Download(const std::string& strServer, const std::string& strCAFile,
                 const std::string& strPath, int nOutputFd, std::uint64_t nMaxBytes) override {
        return m_pReal->Download(strServer, strCAFile, strPath, nOutputFd, nMaxBytes);
    }
    std::vector<std::string> TakeProxyFailure() override { return m_pReal->TakeProxyFailure(); }
    // Reports success without touching the disk, so a caller does not take the missing flush for a
    // failure.
    bool Sync(int /*nFd*/, const char* /*pszWhat*/) override { return true; }
    // Records and messages share one list in the order they were made, so Take() returns whichever
    // came first, of either kind. bError is dropped.
    void LogRecord(bool /*bError*/, const std::string& strText) override { Keep(strText); }
    void ShowMessage(const std::string& strText) override { Keep(strText); }
    // Any value but 0 means "not started" to the caller, and EPERM is an errno value as
    // StartProgram() promises.
    int StartProgram(const std::vector<std::string>& /*argv*/) override { return EPERM; }

    // The first message or record text since the last Take() ("" when none); forgets all.
    std::string Take() {
        // The text is copied before clear(), which destroys the string that front() refers to.
        std::string strFirst = m_kept.empty() ? std::string() : m_kept.front();
        m_kept.clear();
        return strFirst;
    }

private:
    // Must not throw: it runs inside the launcher's own logging and message calls, and LogRecord()
    // promises never to fail towards its caller.
    void Keep(const std::string& strText) {
        try {
            m_kept.push_back(strText);
        } catch (...) {
            // Out of memory: the line then shows no text.
        }
    }

    CLauncherEnv* m_pReal;
    std::vector<std::string> m_kept;
};

namespace {

// A message as its dialog shows it, on one line.
std::string MessageLine(const std::string& strMessage) {
    // For example, "No sockets.\nGoodbye." becomes: the launcher would show "No sockets. /
    // Goodbye." Each newline turns into " / ", which keeps one check on one output line.
    std::string strLine = "the launcher would show \"";
    for (const char c : strMessage) {
        strLine += c == '\n' ? std::string(" / ") : std::string(1, c);
    }
    return strLine + "\"";
}

// Whether the account running the check may do nAccess (W_OK, X_OK) on strPath.
bool MayAccess(const std::string& strPath, int nAccess) {
    // AT_EACCESS asks for the effective user and group, the ones a real open or write is judged
    // by; plain access() would ask for the real ones. Any error, a missing path included, counts
    // as "may not".
    return ::faccessat(AT_FDCWD, strPath.c_str(), nAccess, AT_EACCESS) == 0;
}

std::string SetHint(const char* pszKey, const char* pszName) {
    return std::string(
               "set it (at most 127 characters, empty where nothing is known yet) with "
               "hklm add 'HKLM\\") +
           pszKey + "' /v " + pszName + " /d VALUE.";
}

std::string WriteHint(const std::string& strKey) {
    std::string strHint = "let the launcher's users write the key: hklm chown '";
    strHint += strKey;
    strHint += "' root:vardex and hklm chmod '";
    strHint += strKey;
    strHint += "' 0664 (docs/operations.md).";
    return strHint;
}

}  // namespace

// m_pEnv stays null until Run() sets it, so the check methods that use it work only from within
// Run().
CLauncherCheck::CLauncherCheck(CVardex_LoaderApp& app, std::FILE* pOut)
    : m_app(app), m_report(pOut), m_pEnv(nullptr) {}

int CLauncherCheck::Run() {
    // Kept so that the app can be given its own environment back at the end.
    CLauncherEnv* pReal = m_app.m_pEnv;
    CCheckLauncherEnv env(pReal);
    m_pEnv = &env;
    m_app.SetEnvironment(&env);
    // Without sockets nothing below is tried, and the steps get no line of their own, not even a
    // skipped one; only the summary follows.
    if (CheckSockets()) {
        const bool bState = CheckStateKey();
        // Runs even when the state key failed, because it reads a different key; one run can thus
        // report trouble with both.
        const bool bTrusted = CheckPublisherKey();
        // The && keeps CheckDownloads() from running without the settings, as it builds its path
        // from AppDir.
        const bool bDownloads = bState && CheckDownloads();
        if (!bState) {
            m_report.Skip("Downloads folder", "needs AppDir.");
        }
        // bDownloads is left out on purpose of this condition: the manifest is fetched into memory
        // and does not need the folder.
        const bool bManifest = bState && bTrusted && CheckManifest();
        if (!bState || !bTrusted) {
            m_report.Skip("manifest", "needs LatestFile and a trusted Publisher key.");
        }
        if (bManifest) {
            CheckUpdate();
        } else {
            m_report.Skip("update", "needs the manifest.");
        }
        // The manifest plays no part here, so an unreachable server does not stop the installed
        // copy from being verified.
        if (bState && bTrusted && bDownloads) {
            CheckInstalledCopy();
        } else {
            m_report.Skip("installed copy",
                          "needs the state key, the Downloads folder and a "
                          "trusted Publisher key.");
        }
        if (bState) {
            CheckOpener();
        } else {
            m_report.Skip(".mde opener", "needs the state key.");
        }
    }
    // env is a local object: the app must get its real environment back before Run() returns, or
    // it would keep a pointer to a destroyed one.
    m_app.SetEnvironment(pReal);
    m_pEnv = nullptr;
    m_report.Summary("Vardex_Loader");
    return m_report.ExitStatus();
}

bool CLauncherCheck::CheckSockets() {
    if (!m_app.m_pSocketLayer->Start()) {
        m_report.Fail("socket layer", MessageLine(CVardex_LoaderApp::kMsgSockets));
        return false;
    }
    m_report.Pass("socket layer", "started");
    return true;
}

// Returns true only when the key opens, every listed value can be read and the key can be written.
// The values that were read stay in the app's members either way.
bool CLauncherCheck::CheckStateKey() {
    const char* pszKey = CVardex_LoaderApp::kSettingsKey;
    store::HKEY hKey = 0;
    if (m_pEnv->OpenKey(pszKey, &hKey) != store::CSettingsStore::kOk) {
        m_report.Fail("state key", MessageLine(CVardex_LoaderApp::kMsgRegistry),
                      std::string("the key HKLM\\") + pszKey +
                          " cannot be opened: it is missing (hklm import Trellium.reg) or this "
                          "account may not read it (HKLM_ROOT names another store).");
        return false;
    }
    // The key was opened only to see whether it can be; ReadRegString() below takes the key's
    // path, not this handle.
    m_pEnv->CloseKey(hKey);
    m_report.Pass("state key",
                  std::string("HKLM\\") + pszKey + " in " + store::CSettingsStore::RootFolder());
    bool bAll = true;
    for (const CVardex_LoaderApp::StateValue& value : CVardex_LoaderApp::kStateValues) {
        // pValue is a pointer to a member of the app, so ReadRegString() stores each value
        // directly where the later steps look for it.
        std::string& strValue = m_app.*value.pValue;
        const std::string strCheck = std::string("setting ") + value.pszName;
        if (m_app.ReadRegString(pszKey, value.pszName, strValue) != 0) {
            // The loop goes on after a failure, so one run names every missing value instead of
            // only the first.
            bAll = false;
            m_report.Fail(strCheck, MessageLine(CVardex_LoaderApp::kMsgRegistry),
                          "missing, spelled in another letter case, or longer than 127 "
                          "characters (or the key cannot be read): " +
                              SetHint(pszKey, value.pszName));
            continue;
        }
        // An empty value passes: it is present, just not known yet, as AppFile is before the first
        // installation.
        m_report.Pass(strCheck,
                      strValue.empty() ? std::string("present, empty") : "\"" + strValue + "\"");
    }

    // Every update records the new front-end there: the account must be able to write it.
    std::vector<CLauncherEnv::PathAccess> chain;
    const std::string strKey = std::string("HKLM\\") + pszKey;
    // An empty chain is refused as well, because chain[0] is read below without a further test.
    if (m_pEnv->GetKeyWriters(pszKey, &chain) != store::CSettingsStore::kOk || chain.empty()) {
        m_report.Fail("state key writable", "the key " + strKey + " cannot be examined.",
                      "hklm query '" + strKey + "'.");
        return false;
    }
    std::vector<std::string> needed;
    struct stat st {};
    // The chain starts with the value file when the key has one, otherwise with the key's folder.
    // So {file, folder, parent} needs file and folder to be writable, while {folder, parent} needs
    // only the folder. Folders further up are not tested, as the write does not change them.
    if (::stat(chain[0].strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        needed.push_back(chain[0].strPath);  // the value file, rewritten in its folder
        if (chain.size() > 1) {
            needed.push_back(chain[1].strPath);
        }
    } else {
        needed.push_back(chain[0].strPath);
    }
    for (const std::string& strPath : needed) {
        if (!MayAccess(strPath, W_OK)) {
            m_report.Fail("state key writable",
                          strPath + " cannot be written by this account: after an update " +
                              MessageLine(CVardex_LoaderApp::kMsgRegistry) + ".",
                          WriteHint(strKey));
            // The first path that cannot be written settles it; the hint covers the whole key, so
            // a second line would add nothing.
            return false;
        }
    }
    m_report.Pass("state key writable", "updates can be recorded in " + strKey);
    return bAll;
}

bool CLauncherCheck::CheckPublisherKey() {
    // Drops texts kept by earlier steps, so that the Take() below returns what TrustPublisher()
    // itself reported.
    static_cast<void>(m_pEnv->Take());
    const std::string strKey = std::string("HKLM\\") + CVardex_LoaderApp::kPublisherKey;
    if (!m_app.TrustPublisher()) {
        m_report.Fail("Publisher key", m_pEnv->Take(),
                      "as root: hklm add '" + strKey +
                          "' /v UpdateServer /d HOST and /v UpdatePublicKey /d KEY, writable by "
                          "root only (hklm chmod '" +
                          strKey + "' 0644, no folder above it writable by others).");
        return false;
    }
    std::string strDetail = "trusted; update server " + m_app.m_strUpdateServer;
    // The CA file is optional; when it is empty the detail names the server alone.
    if (!m_app.m_strUpdateCAFile.empty()) {
        strDetail += ", CAs from " + m_app.m_strUpdateCAFile;
    }
    m_report.Pass("Publisher key", strDetail);
    return true;
}

bool CLauncherCheck::CheckDownloads() {
    const std::string strFolder = m_app.FolderPrefix();
    CDownloadsFolder folder(m_pEnv);
    // Reports the folder's trouble as the record for a manifest that was not fetched, with pszWhy
    // as its last insertion string. It always returns false, so a caller can return its result
    // directly.
    auto fail = [&](const char* pszWhy, const std::string& strHint) {
        m_report.Fail(
            "Downloads folder",
            CLauncherEvents::FormatRecord(CLauncherEvents::kManifestNotFetched,
                                          {m_app.m_strLatestFile, m_app.m_strUpdateServer, pszWhy}),
            strHint);
        return false;
    };
    // Opened through the launcher's own class, so the folder has to meet the same conditions as in
    // a real start.
    if (!folder.Open(strFolder)) {
        return fail("the Downloads folder cannot be opened",
                    "create " + strFolder + " (AppDir is " + m_app.m_strAppDir +
                        ", without a trailing /).");
    }
    // Creating a file in a folder takes both write and search permission, so both are asked for in
    // one call. Nothing is created to find out.
    if (!MayAccess(strFolder, W_OK | X_OK)) {
        return fail("no file can be created in the Downloads folder",
                    "let the launcher's users write " + strFolder + " (docs/operations.md).");
    }
    m_report.Pass("Downloads folder", strFolder + " is there and writable");
    return true;
}

// On success the manifest's stamp, request path and file name are in the app's members, where
// CheckUpdate() reads them.
bool CLauncherCheck::CheckManifest() {
    auto notFetched = [&](const std::string& strWhy, const std::string& strHint) {
        m_report.Fail(
            "manifest",
            CLauncherEvents::FormatRecord(CLauncherEvents::kManifestNotFetched,
                                          {m_app.m_strLatestFile, m_app.m_strUpdateServer, strWhy}),
            strHint);
        return false;
    };
    bool bRouteUsable = true;
    const std::string strRoute = CHttpGet::DescribeRoute(m_app.m_strUpdateServer, &bRouteUsable);
    // An unusable proxy setting gets its own failing line but does not end the step: the download
    // is still tried and reported separately.
    if (bRouteUsable) {
        m_report.Pass("proxy", strRoute);
    } else {
        m_report.Fail("proxy", strRoute,
                      "write the proxy as http://[user:password@]host[:port] in the session's "
                      "environment, or remove it.");
    }
    // Into memory, so that nothing in Downloads changes.
    const platform::posix::CUniqueFd fd(::memfd_create("Latest.txt", MFD_CLOEXEC));
    if (!fd.IsOpen()) {
        return notFetched("the copy cannot be read", "");
    }
    // The result is the HTTP status, or a negative code when there was none. Only 200 means that
    // the body is in fd.
    const int nStatus =
        m_pEnv->Download(m_app.m_strUpdateServer, m_app.m_strUpdateCAFile, m_app.m_strLatestFile,
                         fd.Get(), CVardex_LoaderApp::kMaxManifestBytes);
    // Asked straight after the download, and whatever its status, because the call also forgets
    // the failure it returns.
    const std::vector<std::string> proxyFailure = m_pEnv->TakeProxyFailure();
    // The list is empty unless the proxy was at fault; testing for exactly three strings also
    // guards the three indexes below.
    if (nStatus != 200 && proxyFailure.size() == 3) {
        m_report.Fail(
            "manifest",
            CLauncherEvents::FormatRecord(CLauncherEvents::kProxyFailed,
                                          {proxyFailure[0], proxyFailure[1], proxyFailure[2]}),
            "check the proxy variables: curl -x PROXY " + m_app.m_strUpdateServer +
                m_app.m_strLatestFile + " shows what the proxy answers.");
        return false;
    }
    if (nStatus != 200) {
        // The number itself is the reason in the record, so a missing manifest shows up as "404".
        return notFetched(std::to_string(nStatus),
                          "check UpdateServer and LatestFile: curl " + m_app.m_strUpdateServer +
                              m_app.m_strLatestFile + " shows what the server answers.");
    }
    std::string strText;
    // Rewinds first, since the download wrote through this same descriptor and may have left its
    // offset at the end of the body. The size limit is the same as for the download.
    if (::lseek(fd.Get(), 0, SEEK_SET) != 0 ||
        platform::posix::ReadToEnd(fd.Get(), CVardex_LoaderApp::kMaxManifestBytes, &strText) !=
            platform::posix::ReadOutcome::kOk) {
        return notFetched("the copy cannot be read", "");
    }
    // An empty result means the manifest was accepted; otherwise it is the reason, which goes into
    // the record as it stands.
    const std::string strWhy = m_app.ReadManifest(std::move(strText));
    if (!strWhy.empty()) {
        m_report.Fail(
            "manifest",
            CLauncherEvents::FormatRecord(CLauncherEvents::kManifestUnusable,
                                          {m_app.m_strLatestFile, m_app.m_strUpdateServer, strWhy}),
            "the manifest holds three lines: the stamp (YYYY-MM-DD HHMM), the request "
            "path of the front-end, its file name (README, publishing an update).");
        return false;
    }
    m_report.Pass("manifest", "stamp \"" + m_app.m_strLatestVersion + "\", path " +
                                  m_app.m_strLatestAppPath + ", file " + m_app.m_strLatestAppFile);
    return true;
}

// Both outcomes pass, because a due update is no fault in the set-up. It relies on the recorded
// stamp from CheckStateKey() and the manifest's from CheckManifest().
void CLauncherCheck::CheckUpdate() {
    if (m_app.IsUpdateDue()) {
        m_report.Pass("update", "due: the next start downloads " + m_app.m_strLatestAppPath +
                                    " (stamp \"" + m_app.m_strLatestVersion + "\", recorded \"" +
                                    m_app.m_strCurrentVersion + "\")");
        return;
    }
    m_report.Pass("update", "none due: the recorded stamp \"" + m_app.m_strCurrentVersion +
                                "\" is not older than the manifest's");
}

void CLauncherCheck::CheckInstalledCopy() {
    // An empty file name means that nothing has been installed. This must come first, as the path
    // built below would otherwise name just the folder.
    if (m_app.m_strAppFile.empty()) {
        m_report.Pass("installed copy", "none installed yet: the next start installs one");
        return;
    }
    const CMinisignVerifier::Result result = m_app.CheckInstalledCopy();
    const std::string strPath = m_app.FolderPrefix() + m_app.m_strAppFile;
    // Any result other than kOk fails, and ResultText() puts the particular one into the record
    // the launcher would make.
    if (result != CMinisignVerifier::kOk) {
        m_report.Fail("installed copy",
                      CLauncherEvents::FormatRecord(CLauncherEvents::kInstalledRefused,
                                                    {strPath, m_app.m_strCurrentVersion,
                                                     CMinisignVerifier::ResultText(result)}),
                      "the copy or its signature " + strPath +
                          ".minisig is not what was published; the next start fetches it again.");
        return;
    }
    m_report.Pass("installed copy", strPath + " verifies against the Publisher key");
}

void CLauncherCheck::CheckOpener() {
    // As in CheckPublisherKey(), older texts are dropped so that a failure shows only
    // ReadOpenCommand()'s own message.
    static_cast<void>(m_pEnv->Take());
    std::vector<std::string> argv;
    bool bPlaced = false;
    // Before the first installation m_strAppFile is empty, and the folder prefix alone is passed
    // as the path.
    if (m_app.ReadOpenCommand(m_app.FolderPrefix() + m_app.m_strAppFile, &argv, &bPlaced) != 0) {
        m_report.Fail(".mde registration", MessageLine(m_pEnv->Take()),
                      "register the opener: the default value of HKLM\\" +
                          std::string(CVardex_LoaderApp::kMdeClassKey) +
                          " names a class, that of HKLM\\SOFTWARE\\Classes\\<class>\\Shell\\Open\\"
                          "Command its command line with \"%1\" (at most 127 characters each).");
        m_report.Skip(".mde opener", "no command is registered.");
        return;
    }
    // A command without %1 fails, yet the step goes on, so the opener's program is still looked up
    // and gets its own line.
    if (!bPlaced) {
        m_report.Fail(".mde registration",
                      "the open command holds no %1: the front-end's path would reach the "
                      "opener nowhere.",
                      "write \"%1\" where the path goes, e.g. /usr/bin/xdg-open \"%1\".");
    } else {
        m_report.Pass(".mde registration",
                      "the open command starts " + (argv.empty() ? std::string() : argv[0]));
    }
    std::string strProgram;
    // An empty command is looked up as an empty name, so argv[0] is never read from an empty list.
    // The result is 0 or an errno value, which strerror() puts into words below.
    const int nError =
        platform::CProcessStart::FindProgram(argv.empty() ? std::string() : argv[0], &strProgram);
    if (nError != 0) {
        m_report.Fail(".mde opener",
                      MessageLine(CVardex_LoaderApp::kMsgLaunchFailed) + ": " +
                          (argv.empty() ? std::string("the command is empty")
                                        // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
                                        : argv[0] + ": " + std::strerror(nError)),
                      "install the opener or correct the registered command.");
        return;
    }
    m_report.Pass(".mde opener", strProgram + " exists and may be run");
}
