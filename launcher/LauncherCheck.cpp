/*
 * Runs the launcher's own steps one after another against a wrapped environment and prints a pass,
 * fail or skip line for each finding, with a hint for most failures. Run() puts the wrapper into
 * the app, calls the checks and puts the real environment back. The checks hand data on through
 * the app's own fields: the settings read from the state key, then the publisher, then the
 * manifest's offer, which the update and installed-copy checks compare and verify. Their order is
 * therefore fixed, and a check whose input could not be read is skipped instead of judged on empty
 * fields.
 */
#include "launcher/LauncherCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "http/HttpGet.h"
#include "launcher/DownloadsFolder.h"
#include "launcher/LauncherEnv.h"
#include "launcher/LauncherEvents.h"
#include "launcher/LauncherSteps.h"
#include "launcher/SignedManifest.h"
#include "launcher/UpdateService.h"
#include "launcher/Vardex_Loader.h"
#include "platform/PosixFile.h"
#include "platform/ProcessStart.h"
#include "platform/SocketLayer.h"
#include "store/SettingsStore.h"

// The environment of the launcher while the check runs: reads, the rights of the store's
// files and the download go to the real environment; messages and records are kept instead
// of shown or sent, writes to the store are refused, nothing is started or flushed.
class CCheckLauncherEnv : public CForwardingLauncherEnv {
public:
    explicit CCheckLauncherEnv(CLauncherEnv* pReal) : CForwardingLauncherEnv(pReal) {}

    // A step that tries to record something gets a refusal, not a success it could build on while
    // the store stays as it was.
    long WriteValue(const std::string& /*strPath*/, const std::string& /*strName*/,
                    const std::string& /*strValue*/) override {
        return store::CSettingsStore::kErrAccessDenied;
    }
    // True and not false: the check writes nothing that could be lost, so a caller must not take
    // the skipped flush for a disk error.
    bool Sync(int /*nFd*/, const char* /*pszWhat*/) override { return true; }
    // Records and messages go into one list in order of arrival, whether or not they are errors,
    // so Take() can give the text that came first.
    void LogRecord(bool /*bError*/, const std::string& strText) override { Keep(strText); }
    void LogEvent(std::uint32_t dwEventId,
                  const std::vector<std::string>& insertionStrings) override {
        // The record's text, kept by LogRecord().
        LogEventText(dwEventId, insertionStrings);
    }
    void ShowMessage(const std::string& strText) override { Keep(strText); }
    // Any value but 0 counts as a failed start in LaunchFrontEnd(), so a start asked for during
    // the check can never look as if it had worked.
    int StartProgram(const std::vector<std::string>& /*argv*/) override { return EPERM; }
    // Asking would start an update: the check only sees whether the service listens.
    ServiceCall AskUpdateService(ServiceAnswer* /*pAnswer*/, std::string* pstrWhy) override {
        *pstrWhy = "not asked by the check";
        // Callers get the answer they would get on a machine without the service, with a reason in
        // *pstrWhy. Whether one really listens is found out by ProbeUpdateService() in
        // CheckUpdateService(), which does not come through here.
        return ServiceCall::kNoService;
    }
    void Checkpoint(const char* /*pszStep*/) override {}

    // The first message or record text since the last Take() ("" when none); forgets all.
    std::string Take() {
        // The text is copied before clear() destroys the string it comes from. The first text is
        // the useful one where a step reports a cause before its general message:
        // ReadOpenCommand() reports an untrusted key and only then shows that nothing is
        // registered.
        std::string strFirst = m_kept.empty() ? std::string() : m_kept.front();
        m_kept.clear();
        return strFirst;
    }

private:
    // Catches everything, so that keeping a text never throws into the launcher step that logged
    // or showed it.
    void Keep(const std::string& strText) {
        try {
            m_kept.push_back(strText);
        } catch (...) {
            // Out of memory: the line then shows no text.
        }
    }

    // Oldest first. Only CheckPublisherKey() and CheckOpener() read it; what other checks cause to
    // be kept stays here until one of these two empties it.
    std::vector<std::string> m_kept;
};

namespace {

// A message as its dialog shows it, on one line.
std::string MessageLine(const std::string& strMessage) {
    // A line break would split the report line, so each becomes " / ": the message "No
    // network.\nTry later." gives: the launcher would show "No network. / Try later.".
    std::string strLine = "the launcher would show \"";
    for (const char c : strMessage) {
        strLine += c == '\n' ? std::string(" / ") : std::string(1, c);
    }
    return strLine + "\"";
}

// Does not follow a link, so a link that points nowhere still counts as existing. A path that
// cannot be examined, for example below a folder this account may not search, counts as missing.
bool FileExists(const std::string& strPath) {
    struct stat st {};
    return ::lstat(strPath.c_str(), &st) == 0;
}

// Whether the account running the check may do nAccess (W_OK, X_OK) on strPath.
bool MayAccess(const std::string& strPath, int nAccess) {
    // AT_EACCESS asks for the effective user and group, the ones a later open or rename is judged
    // by; without it the real ones would be used. nAccess may combine rights, and then all of them
    // are needed.
    return ::faccessat(AT_FDCWD, strPath.c_str(), nAccess, AT_EACCESS) == 0;
}

// pszKey comes without "HKLM\", which is added here: the key K and the name N give hklm add
// 'HKLM\K' /v N /d VALUE.
std::string SetHint(const char* pszKey, const char* pszName) {
    return std::string(
               "set it (at most 127 characters, empty where nothing is known yet) with "
               "hklm add 'HKLM\\") +
           pszKey + "' /v " + pszName + " /d VALUE.";
}

// strKey must already begin with "HKLM\", unlike the key given to SetHint(): it is put into both
// quoted commands as it stands.
std::string WriteHint(const std::string& strKey) {
    // A key the launcher's users shared would not be trusted: the service records for them.
    std::string strHint =
        "start the update service, which records every user's updates (systemctl enable --now "
        "vardex-update.socket); on a machine of one user, give the key to that account: hklm "
        "chown '";
    strHint += strKey;
    strHint += "' USER and hklm chmod '";
    strHint += strKey;
    strHint += "' 0644 (docs/operations.md).";
    return strHint;
}

}  // namespace

// m_pEnv stays null until Run() points it at its own wrapper, so the single checks may be called
// only from within Run().
CLauncherCheck::CLauncherCheck(CVardex_LoaderApp& app, std::FILE* pOut)
    : m_app(app), m_report(pOut), m_pEnv(nullptr) {}

// Calls the checks in the order their data needs and returns the report's exit status. A failed
// check does not end the run; it only turns the checks that depend on it into skip lines, so one
// run shows as many independent problems as possible.
int CLauncherCheck::Run() {
    CLauncherEnv* pReal = m_app.m_pEnv;
    // Lives on this function's stack while both the app and m_pEnv point to it, so both pointers
    // have to be changed back before Run() returns.
    CCheckLauncherEnv env(pReal);
    m_pEnv = &env;
    m_app.SetEnvironment(&env);
    // Without the socket layer no other check runs, and the report holds this one failure and the
    // summary.
    if (CheckSockets()) {
        // Goes before the state key and the Downloads folder because it sets m_bService, by which
        // both decide whether this account needs write access itself.
        CheckUpdateService();
        // Also loads the settings into the app. FolderPrefix() and the manifest's name depend on
        // them, so almost everything below needs bState.
        const bool bState = CheckStateKey();
        const bool bTrusted = CheckPublisherKey();
        if (bTrusted) {
            CheckPublisherOptions();
        }
        // When bState is false CheckDownloads() is not called and prints nothing, hence the skip
        // line. When it runs and fails it has printed its own failure, and the manifest is still
        // checked, since that is fetched into memory.
        const bool bDownloads = bState && CheckDownloads();
        if (!bState) {
            m_report.Skip("Downloads folder", "needs AppDir.");
        }
        const bool bManifest = bState && bTrusted && CheckManifest();
        if (!bState || !bTrusted) {
            m_report.Skip("manifest", "needs LatestFile and a trusted Publisher key.");
        }
        if (bManifest) {
            CheckUpdate();
        } else {
            m_report.Skip("update", "needs the manifest.");
        }
        // Does not depend on bManifest: the installed copy can be verified while the update server
        // is out of reach.
        if (bState && bTrusted && bDownloads) {
            CheckInstalledCopy();
        } else {
            m_report.Skip("installed copy",
                          "needs the state key, the Downloads folder and a "
                          "trusted Publisher key.");
        }
        if (bState) {
            CheckOwners();
            CheckOpener();
        } else {
            m_report.Skip("shared copy", "needs the state key.");
            m_report.Skip(".mde opener", "needs the state key.");
        }
    }
    // Must come before the return: env is destroyed there, and the app would keep a pointer to it.
    m_app.SetEnvironment(pReal);
    m_pEnv = nullptr;
    m_report.Summary("Vardex_Loader");
    return m_report.ExitStatus();
}

// The app's layer is really started and stays so, because the checks that reach the update service
// and the update server come after it.
bool CLauncherCheck::CheckSockets() {
    if (!m_app.m_pSocketLayer->Start()) {
        m_report.Fail("socket layer", MessageLine(CVardex_LoaderApp::kMsgSockets));
        return false;
    }
    m_report.Pass("socket layer", "started");
    return true;
}

// Passes whether or not a service answers, since the launcher can work either way. The result is
// kept in m_bService for the later checks.
void CLauncherCheck::CheckUpdateService() {
    const std::string strSocket = launcher::UpdateServiceSocket();
    std::string strWhy;
    m_bService = launcher::ProbeUpdateService(strSocket, &strWhy);
    if (m_bService) {
        m_report.Pass("update service", "answers at " + strSocket + "; it makes every update");
        return;
    }
    // Without it, the account must be able to update by itself (checked with the state key
    // and the Downloads folder below).
    m_report.Pass("update service",
                  "none answers at " + strSocket + " (" + strWhy +
                      "): this account updates the copy itself, or starts it without an "
                      "update (0xC000180B) where it may not (systemctl enable --now "
                      "vardex-update.socket)");
}

// Looks at two paths with the same test that PathToStart() uses to decide whether the installed
// copy may be started in place: what holds the state key, and the installed front-end.
void CLauncherCheck::CheckOwners() {
    std::vector<CLauncherEnv::PathAccess> chain;
    std::vector<std::string> paths;
    if (m_pEnv->GetKeyWriters(CVardex_LoaderApp::kSettingsKey, &chain) ==
            store::CSettingsStore::kOk &&
        !chain.empty()) {
        // The chain starts with the entry nearest to the key. When the key cannot be examined it
        // is left out here and only the front-end's path is looked at.
        paths.push_back(chain[0].strPath);
    }
    // With nothing installed yet m_strAppFile is empty, and the path is then the Downloads folder
    // with its trailing "/".
    paths.push_back(m_app.FolderPrefix() + m_app.m_strAppFile);
    for (const std::string& strPath : paths) {
        const std::string strOpen = launcher::ChangeableByOthers(m_pEnv, strPath);
        // ChangeableByOthers() also hands back a path when the chain could not be read, as may
        // happen for a copy that has been deleted. The second test keeps such a missing file from
        // being reported as open to others.
        if (!strOpen.empty() && FileExists(strPath)) {
            // Names strOpen and not strPath: the entry at fault may be a folder above the file, or
            // a link in the chain.
            m_report.Fail("shared copy",
                          strOpen +
                              " can be changed by an account other than root, this one "
                              "and the update service's (" +
                              launcher::ServiceAccountName() +
                              "): another user could change what this account starts.",
                          "dpkg-reconfigure vardex-loader gives the state key, AppDir and "
                          "Downloads to the vardex account (docs/operations.md).");
            return;
        }
    }
    m_report.Pass("shared copy", "the state key and " + m_app.FolderPrefix() +
                                     " can be changed by no other account");
}

// Reads every setting into the app's fields and then judges who can change the key. True only when
// all settings were read, the key is trusted and, without an update service, this account can
// write it.
bool CLauncherCheck::CheckStateKey() {
    const char* pszKey = CVardex_LoaderApp::kSettingsKey;
    std::vector<CLauncherEnv::PathAccess> keyChain;
    // Serves as the test that the key can be opened at all; the chain itself is not used. Going on
    // would fail once more for each setting with the same cause.
    if (m_pEnv->GetKeyWriters(pszKey, &keyChain) != store::CSettingsStore::kOk) {
        m_report.Fail("state key", MessageLine(CVardex_LoaderApp::kMsgRegistry),
                      std::string("the key HKLM\\") + pszKey +
                          " cannot be opened: it is missing (hklm import Trellium.reg) or this "
                          "account may not read it (HKLM_ROOT names another store).");
        return false;
    }
    m_report.Pass("state key",
                  std::string("HKLM\\") + pszKey + " in " + store::CSettingsStore::RootFolder());
    // Collects failures instead of returning at the first, so that all missing settings show in
    // one run.
    bool bAll = true;
    for (const CVardex_LoaderApp::StateValue& value : CVardex_LoaderApp::kStateValues) {
        // A pointer to a member: the value lands directly in the app's own field, where the later
        // checks and the launcher's steps find it.
        std::string& strValue = m_app.*value.pValue;
        const std::string strCheck = std::string("setting ") + value.pszName;
        if (m_app.ReadRegString(pszKey, value.pszName, strValue) != 0) {
            bAll = false;
            m_report.Fail(strCheck, MessageLine(CVardex_LoaderApp::kMsgRegistry),
                          "missing, spelled in another letter case, or longer than 127 "
                          "characters (or the key cannot be read): " +
                              SetHint(pszKey, value.pszName));
            continue;
        }
        // An empty value passes, because it has a meaning: an empty m_strAppFile says that nothing
        // is installed yet. Only a value that cannot be read fails.
        m_report.Pass(strCheck,
                      strValue.empty() ? std::string("present, empty") : "\"" + strValue + "\"");
    }

    // Who may change the key: its values are acted on only when no other account can.
    std::string strDetail;
    // The qualified name is needed: inside this class a plain CheckStateKey would name this very
    // method. strDetail receives the reason shown after the record's text.
    const launcher::Trust trust = launcher::CheckStateKey(m_pEnv, &strDetail);
    if (trust != launcher::Trust::kTrusted) {
        m_report.Fail("state key owners",
                      CLauncherEvents::FormatRecord(CLauncherEvents::kStateKeyUntrusted, {pszKey}) +
                          " (" + strDetail + ")",
                      "dpkg-reconfigure vardex-loader gives the key to the vardex account with "
                      "mode 0644; remove ACL entries with setfacl -b (docs/operations.md).");
        // No return here, so the write access below is still reported along with the wrong owner.
        bAll = false;
    } else {
        m_report.Pass("state key owners",
                      "no account but root, this one and the update "
                      "service's (" +
                          launcher::ServiceAccountName() + ") can change it");
    }

    if (m_bService) {
        m_report.Pass("state key writable", "not needed: the update service records updates");
        return bAll;
    }
    // Every update records the new front-end there: the account must be able to write it.
    std::vector<CLauncherEnv::PathAccess> chain;
    const std::string strKey = std::string("HKLM\\") + pszKey;
    // The test for an empty chain guards the uses of chain[0] below.
    if (m_pEnv->GetKeyWriters(pszKey, &chain) != store::CSettingsStore::kOk || chain.empty()) {
        m_report.Fail("state key writable", "the key " + strKey + " cannot be examined.",
                      "hklm query '" + strKey + "'.");
        return false;
    }
    // Example: for a chain of value file, key folder and the folders above, both the file and the
    // key folder are needed. For a chain that starts with the key folder, only that folder is.
    std::vector<std::string> needed;
    struct stat st {};
    if (::stat(chain[0].strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        needed.push_back(chain[0].strPath);  // the value file, rewritten in its folder
        if (chain.size() > 1) {
            needed.push_back(chain[1].strPath);
        }
    } else {
        needed.push_back(chain[0].strPath);
    }
    for (const std::string& strPath : needed) {
        // Asks for the account running the check. Run as root it speaks for root, not for the
        // users who will start the launcher.
        if (!MayAccess(strPath, W_OK)) {
            m_report.Fail("state key writable",
                          strPath + " cannot be written by this account: after an update " +
                              MessageLine(CVardex_LoaderApp::kMsgRegistry) + ".",
                          WriteHint(strKey));
            return false;
        }
    }
    m_report.Pass("state key writable", "updates can be recorded in " + strKey);
    return bAll;
}

// Lets the app read and judge the Publisher key. On success the app's m_publisher holds the values
// that the options, the manifest and the installed copy are checked with.
bool CLauncherCheck::CheckPublisherKey() {
    // Throws away texts kept during the earlier checks; otherwise the Take() below could show one
    // of those as the reason for this failure.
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
    std::string strDetail = "trusted; update server " + m_app.m_publisher.strUpdateServer;
    if (!m_app.m_publisher.strUpdateCAFile.empty()) {
        strDetail += ", CAs from " + m_app.m_publisher.strUpdateCAFile;
    }
    m_report.Pass("Publisher key", strDetail);
    return true;
}

// Reports each option by itself and returns nothing: a bad one counts as a failure in the report
// but stops no later check.
void CLauncherCheck::CheckPublisherOptions() {
    const launcher::Publisher& publisher = m_app.m_publisher;
    const std::string strKey = std::string("HKLM\\") + CVardex_LoaderApp::kPublisherKey;
    // The app's publisher holds the switches only as true or false. The text is read again so that
    // the report can quote what was written and notice values that are neither.
    auto raw = [&](const char* pszName) {
        std::string strValue;
        m_app.LookUpRegString(CVardex_LoaderApp::kPublisherKey, pszName, strValue);
        return strValue;
    };
    auto hint = [&](const char* pszName, const char* pszValue) {
        return "as root: hklm add '" + strKey + "' /v " + pszName + " /d " + pszValue +
               " /f (launcher.md).";
    };
    // An empty ID means the text is not a public key. Such a key is reported here at its source,
    // before it shows up as signatures that do not verify.
    const std::string strFirstId = CTrustedKeys::KeyIdOfPublicKey(publisher.strUpdatePublicKey);
    if (strFirstId.empty()) {
        m_report.Fail("UpdatePublicKey", "not a minisign public key: no signature can verify.",
                      hint("UpdatePublicKey", "RW...(the second line of the .pub file)"));
    } else {
        m_report.Pass("UpdatePublicKey", "key ID " + strFirstId);
    }
    // The second key is optional, so empty passes; only a text that is set but is no key fails.
    if (publisher.strUpdatePublicKey2.empty()) {
        m_report.Pass("UpdatePublicKey2", "not set: only UpdatePublicKey is trusted");
    } else if (const std::string strId =
                   CTrustedKeys::KeyIdOfPublicKey(publisher.strUpdatePublicKey2);
               strId.empty()) {
        m_report.Fail("UpdatePublicKey2", "not a minisign public key: it verifies nothing.",
                      hint("UpdatePublicKey2", "RW...(the second line of the new key's .pub)"));
    } else {
        m_report.Pass("UpdatePublicKey2", "key ID " + strId + ", trusted beside UpdatePublicKey");
    }
    const std::string strSigned = raw("ManifestSignature");
    m_report.Pass("ManifestSignature", publisher.bManifestSignature
                                           ? "on (\"" + strSigned +
                                                 "\"): " + m_app.m_strLatestFile +
                                                 ".minisig must verify and not be expired"
                                           : std::string("off: the manifest is not signed"));
    const std::string strOffline = raw("StartWhenOffline");
    // Example: "yes" fails, because it counts as off although someone meant to set it. Empty, "0"
    // and "1" pass, and the line then tells the effect from bStartWhenOffline.
    if (!strOffline.empty() && strOffline != "0" && strOffline != "1") {
        m_report.Fail("StartWhenOffline",
                      "\"" + strOffline + "\" is neither 1 nor empty: it counts as off.",
                      hint("StartWhenOffline", "1"));
    } else {
        m_report.Pass("StartWhenOffline",
                      publisher.bStartWhenOffline
                          ? "on: without the update server the installed copy starts if it "
                            "verifies"
                          : "off: without the update server nothing starts");
    }
    m_report.Pass("PinVersion", publisher.strPinVersion.empty()
                                    ? std::string("not set: the newest version offered")
                                    : "pinned to \"" + publisher.strPinVersion + "\"");
}

// Opens the folder the way the launcher does and, without an update service, asks for the right to
// create files in it. Nothing is created: the rights are only queried, and the descriptor closes
// with the local object.
bool CLauncherCheck::CheckDownloads() {
    const std::string strFolder = m_app.FolderPrefix();
    CDownloadsFolder folder(m_pEnv);
    // Returns false in every case, so that a failing branch can report and leave in one statement.
    auto fail = [&](const char* pszWhy, const std::string& strHint) {
        m_report.Fail("Downloads folder",
                      CLauncherEvents::FormatRecord(
                          CLauncherEvents::kManifestNotFetched,
                          {m_app.m_strLatestFile, m_app.m_publisher.strUpdateServer, pszWhy}),
                      strHint);
        return false;
    };
    if (!folder.Open(strFolder)) {
        return fail("the Downloads folder cannot be opened",
                    "create " + strFolder + " (AppDir is " + m_app.m_strAppDir +
                        ", without a trailing /).");
    }
    // Creating or renaming an entry needs both write and search permission on the folder; either
    // alone is not enough.
    if (!m_bService && !MayAccess(strFolder, W_OK | X_OK)) {
        return fail("no file can be created in the Downloads folder",
                    "let the launcher's users write " + strFolder + " (docs/operations.md).");
    }
    m_report.Pass("Downloads folder", strFolder + (m_bService ? " is there (the update service "
                                                                "writes it)"
                                                              : " is there and writable"));
    return true;
}

// Fetches the manifest and sorts the result from the outside in: proxy, download, signature,
// content. Each stage has its own hint, and the first one that fails ends the check, except for
// the proxy's description, after which the download is tried all the same.
bool CLauncherCheck::CheckManifest() {
    auto notFetched = [&](const std::string& strWhy, const std::string& strHint) {
        m_report.Fail("manifest",
                      CLauncherEvents::FormatRecord(
                          CLauncherEvents::kManifestNotFetched,
                          {m_app.m_strLatestFile, m_app.m_publisher.strUpdateServer, strWhy}),
                      strHint);
        return false;
    };
    bool bRouteUsable = true;
    const std::string strRoute =
        CHttpGet::DescribeRoute(m_app.m_publisher.strUpdateServer, &bRouteUsable);
    if (bRouteUsable) {
        m_report.Pass("proxy", strRoute);
    } else {
        m_report.Fail("proxy", strRoute,
                      "write the proxy as http://[user:password@]host[:port] in the session's "
                      "environment, or remove it.");
    }
    // Into memory, so that nothing in Downloads changes.
    launcher::FetchedManifest fetched =
        launcher::FetchManifest(m_pEnv, m_app.m_publisher, m_app.m_strLatestFile, nullptr);
    // The size test keeps the three indexes below in range and also tells a proxy failure from
    // other failed downloads. It must come before the general case, which would otherwise take it
    // with a less exact hint.
    if (fetched.outcome == launcher::FetchedManifest::Outcome::kNotFetched &&
        fetched.proxyFailure.size() == 3) {
        m_report.Fail(
            "manifest",
            CLauncherEvents::FormatRecord(
                CLauncherEvents::kProxyFailed,
                {fetched.proxyFailure[0], fetched.proxyFailure[1], fetched.proxyFailure[2]}),
            "check the proxy variables: curl -x PROXY " + m_app.m_publisher.strUpdateServer +
                m_app.m_strLatestFile + " shows what the proxy answers.");
        return false;
    }
    if (fetched.outcome == launcher::FetchedManifest::Outcome::kNotFetched) {
        // A status such as 404 gets the hint to look at the server's answer with curl. With 0 or
        // 200 the status is not what went wrong, so strWhy stands alone.
        return notFetched(fetched.strWhy, fetched.nStatus != 0 && fetched.nStatus != 200
                                              ? "check UpdateServer and LatestFile: curl " +
                                                    m_app.m_publisher.strUpdateServer +
                                                    m_app.m_strLatestFile +
                                                    " shows what the server answers."
                                              : std::string());
    }
    if (fetched.outcome == launcher::FetchedManifest::Outcome::kRefused) {
        m_report.Fail("manifest signature",
                      CLauncherEvents::FormatRecord(CLauncherEvents::kManifestRefused,
                                                    {m_app.m_strLatestFile, fetched.strWhy}),
                      "sign it on the update server: minisign -S -m Latest.txt -t \"manifest:" +
                          m_app.m_strLatestFile +
                          " expires:YYYY-MM-DDTHH:MM:SSZ\" with a key of the Publisher key, "
                          "and check this machine's clock (launcher.md).");
        return false;
    }
    if (m_app.m_publisher.bManifestSignature) {
        // The expiry is used only when signatures are on. Example: an nExpires of 5000 with the
        // clock at 1400 leaves 3600.
        const std::int64_t nLeft = fetched.nExpires - m_pEnv->Now();
        m_report.Pass("manifest signature", "verified with key ID " + fetched.strKeyId +
                                                "; expires " +
                                                CSignedManifest::FormatUtcTime(fetched.nExpires) +
                                                ", in " + CSignedManifest::FormatSpan(nLeft));
    } else {
        m_report.Pass("manifest signature", "not checked (ManifestSignature is off)");
    }
    // Hands the offer to the app before anything below reads m_strLatestVersion and its
    // neighbours; CheckUpdate() compares the same fields later.
    m_app.SetLatest(fetched.manifest);
    const std::string& strWhy = fetched.strWhy;
    // Neither a failed download nor a refusal gets this far, so a reason left here is about the
    // manifest's content.
    if (!strWhy.empty()) {
        m_report.Fail("manifest",
                      CLauncherEvents::FormatRecord(
                          CLauncherEvents::kManifestUnusable,
                          {m_app.m_strLatestFile, m_app.m_publisher.strUpdateServer, strWhy}),
                      "the manifest holds three lines: the stamp (YYYY-MM-DD HHMM), the request "
                      "path of the front-end, its file name (README, publishing an update).");
        return false;
    }
    m_report.Pass("manifest", "stamp \"" + m_app.m_strLatestVersion + "\", path " +
                                  m_app.m_strLatestAppPath + ", file " + m_app.m_strLatestAppFile);
    return true;
}

// Tells what the next start would do, using the app's own decision and changing nothing. Needs the
// state key, the publisher and the manifest to have been read.
void CLauncherCheck::CheckUpdate() {
    const std::string& strPin = m_app.m_publisher.strPinVersion;
    // Has its own wording because a pin can hold back an offer: with a pin, "none due" does not
    // prove that the recorded stamp is as new as the manifest's, which is what the last line of
    // this method says.
    if (!strPin.empty() && !m_app.IsUpdateDue()) {
        m_report.Pass("update", "none due: pinned to \"" + strPin + "\", the manifest offers \"" +
                                    m_app.m_strLatestVersion + "\", recorded \"" +
                                    m_app.m_strCurrentVersion + "\"");
        return;
    }
    if (m_app.IsUpdateDue()) {
        // An update can be due and still be refused, and the next start would then not install it,
        // so this is asked before the update is announced.
        const std::string strRefused =
            launcher::UpdateRefusedWhy(m_app.Latest(), m_app.InstalledNow(), m_app.m_publisher);
        if (!strRefused.empty()) {
            m_report.Fail(
                "update",
                CLauncherEvents::FormatRecord(
                    CLauncherEvents::kManifestUnusable,
                    {m_app.m_strLatestFile, m_app.m_publisher.strUpdateServer, strRefused}),
                "publish a file name short enough for AppDir (README, publishing an "
                "update).");
            return;
        }
        m_report.Pass("update", "due: the next start downloads " + m_app.m_strLatestAppPath +
                                    " (stamp \"" + m_app.m_strLatestVersion + "\", recorded \"" +
                                    m_app.m_strCurrentVersion + "\")");
        return;
    }
    m_report.Pass("update", "none due: the recorded stamp \"" + m_app.m_strCurrentVersion +
                                "\" is not older than the manifest's");
}

// Verifies the installed front-end with the app's own method, against the recorded version and the
// publisher's keys.
void CLauncherCheck::CheckInstalledCopy() {
    // Has to come first: with an empty name the path built below would be the folder itself. This
    // is the normal state before the first start, hence a pass.
    if (m_app.m_strAppFile.empty()) {
        m_report.Pass("installed copy", "none installed yet: the next start installs one");
        return;
    }
    // Also leaves the details of the verification in m_installedCheck, from which the failure text
    // and the key ID below are taken, so those may be read only after this call.
    const CMinisignVerifier::Result result = m_app.CheckInstalledCopy();
    const std::string strPath = m_app.FolderPrefix() + m_app.m_strAppFile;
    if (result != CMinisignVerifier::kOk) {
        m_report.Fail("installed copy",
                      CLauncherEvents::FormatRecord(
                          CLauncherEvents::kInstalledRefused,
                          {strPath, m_app.m_strCurrentVersion,
                           m_app.m_publisher.Keys().RefusalText(m_app.m_installedCheck)}),
                      "the copy or its signature " + strPath +
                          ".minisig is not what was published; the next start fetches it again.");
        return;
    }
    m_report.Pass("installed copy", strPath + " verifies against the Publisher key (key ID " +
                                        m_app.m_installedCheck.strKeyId + ")");
}

// Reads the command for ".mde" files just as LaunchFrontEnd() does, then looks for its program
// without starting it. The first half is reported as the registration, the second as the opener.
void CLauncherCheck::CheckOpener() {
    // Empties the list so that the text taken after a failure comes from ReadOpenCommand() and
    // from no earlier check.
    static_cast<void>(m_pEnv->Take());
    std::vector<std::string> argv;
    bool bPlaced = false;
    if (m_app.ReadOpenCommand(m_app.FolderPrefix() + m_app.m_strAppFile, &argv, &bPlaced) != 0) {
        m_report.Fail(".mde registration", MessageLine(m_pEnv->Take()),
                      "register the opener: the default value of HKLM\\" +
                          std::string(CVardex_LoaderApp::kMdeClassKey) +
                          " names a class, that of HKLM\\SOFTWARE\\Classes\\<class>\\Shell\\Open\\"
                          "Command its command line with \"%1\" (at most 127 characters each).");
        m_report.Skip(".mde opener", "no command is registered.");
        return;
    }
    // A failure, but the method goes on: the command still names a program, and whether that
    // exists is a separate finding.
    if (!bPlaced) {
        m_report.Fail(".mde registration",
                      "the open command holds no %1: the front-end's path would reach the "
                      "opener nowhere.",
                      "write \"%1\" where the path goes, e.g. /usr/bin/xdg-open \"%1\".");
    } else {
        m_report.Pass(".mde registration",
                      "the open command starts " + (argv.empty() ? std::string() : argv[0]));
    }
    // FindProgram() gives 0 or an errno value, which is turned into text below. An empty command
    // is passed on as an empty name, because argv[0] does not exist then.
    std::string strProgram;
    const int nError =
        platform::CProcessStart::FindProgram(argv.empty() ? std::string() : argv[0], &strProgram);
    if (nError != 0) {
        // Starts with the message LaunchFrontEnd() shows when a program does not start, so that a
        // user's report can be matched to this line.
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
