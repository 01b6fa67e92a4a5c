// The run sequence: the order of the steps and the decision between starting the installed
// front-end and updating it first. The steps live in Settings.cpp, Verification.cpp,
// Manifest.cpp, Download.cpp, Rotation.cpp and Launch.cpp.
#include "launcher/Vardex_Loader.h"

#include <sys/stat.h>

#include "launcher/LauncherCheck.h"
#include "launcher/LauncherEnv.h"
#include "launcher/LauncherEvents.h"
#include "launcher/PlatformLauncherEnv.h"
#include "launcher/UpdatePolicy.h"
#include "launcher/UpdateService.h"
#include "platform/FileLock.h"
#include "platform/SocketLayer.h"
#include "store/SettingsStore.h"

namespace {

CLauncherEnv* DefaultEnv() {
    static CPlatformLauncherEnv s_env;
    return &s_env;
}

}  // namespace

const CVardex_LoaderApp::StateValue CVardex_LoaderApp::kStateValues[kStateValueCount] = {
    {"ServerName", &CVardex_LoaderApp::m_strServerName},
    {"ServerPort", &CVardex_LoaderApp::m_strServerPort},
    {"LatestFile", &CVardex_LoaderApp::m_strLatestFile},
    {"AppDir", &CVardex_LoaderApp::m_strAppDir},
    {"CurrentVersion", &CVardex_LoaderApp::m_strCurrentVersion},
    {"AppFile", &CVardex_LoaderApp::m_strAppFile},
};

CVardex_LoaderApp::CVardex_LoaderApp()
    : m_pEnv(DefaultEnv()),
      m_pSocketLayer(platform::CSocketLayer::Default()),
      m_nLockWaitMs(kDefaultLockWaitMs) {}

CVardex_LoaderApp::~CVardex_LoaderApp() = default;

std::string CVardex_LoaderApp::FolderPrefix() const {
    return m_strAppDir + "/Downloads/";
}

void CVardex_LoaderApp::ShowMessage(const std::string& strText) {
    m_pEnv->ShowMessage(strText);
}

void CVardex_LoaderApp::SetLatest(const launcher::Manifest& latest) {
    m_strLatestVersion = latest.strVersion;
    m_strLatestAppPath = latest.strAppPath;
    m_strLatestAppFile = latest.strAppFile;
}

void CVardex_LoaderApp::ReportInstalledRefused(CMinisignVerifier::Result result) {
    if (!m_bInstalledRefusalLogged) {
        m_bInstalledRefusalLogged = true;
        m_pEnv->Report(
            CLauncherEvents::kInstalledRefused,
            {FolderPrefix() + m_strAppFile, m_strCurrentVersion,
             result == m_installedCheck.result ? m_publisher.Keys().RefusalText(m_installedCheck)
                                               : CMinisignVerifier::ResultText(result)});
    }
}

bool CVardex_LoaderApp::InitInstance() {
    if (m_bCheck) {
        // Until the check has ended (or should it throw), it counts as failed.
        m_nCheckStatus = 1;
        CLauncherCheck check(*this, stdout);
        m_nCheckStatus = check.Run();
        return false;
    }
    if (m_bService) {
        m_nCheckStatus = 1;
        launcher::CUpdateService service(m_pEnv);
        m_nCheckStatus = service.Run();
        return false;
    }
    if (!m_pSocketLayer->Start()) {
        ShowMessage(kMsgSockets);
        return false;
    }
    // The service reads the settings and the Publisher key itself and answers with the
    // messages a start would show; the launcher reads what it starts by afterwards.
    CLauncherEnv::ServiceAnswer answer;
    std::string strWhy;
    const CLauncherEnv::ServiceCall call = m_pEnv->AskUpdateService(&answer, &strWhy);
    if (call == CLauncherEnv::ServiceCall::kAnswered) {
        for (const std::string& strMessage : answer.messages) {
            ShowMessage(strMessage);
        }
        if (answer.bStart) {
            StartAfterService();
        } else if (answer.bOffline) {
            StartOffline(answer.strOfflineWhy);
        }
        return false;
    }
    if (!ReadStateValues() || !TrustPublisher()) {
        return false;
    }
    switch (call) {
        case CLauncherEnv::ServiceCall::kAnswered:
            return false;
        case CLauncherEnv::ServiceCall::kNoService: {
            std::string strNotHere;
            if (MayUpdateHere(&strNotHere)) {
                if (UpdateInstalled()) {
                    LaunchFrontEnd();
                } else if (m_bOffline) {
                    StartOffline(m_strOfflineWhy);
                }
                return false;
            }
            strWhy += "; " + strNotHere;
            break;
        }
        case CLauncherEnv::ServiceCall::kBroken:
            break;
    }
    StartWithoutUpdate(strWhy);
    return false;
}

bool CVardex_LoaderApp::ReadStateValues() {
    for (const StateValue& value : kStateValues) {
        if (ReadRegString(kSettingsKey, value.pszName, this->*value.pValue) != 0) {
            ShowMessage(kMsgRegistry);
            return false;
        }
    }
    return TrustStateKey();
}

bool CVardex_LoaderApp::MakeCurrent() {
    return ReadStateValues() && TrustPublisher() && UpdateInstalled();
}

bool CVardex_LoaderApp::UpdateInstalled() {
    if (CheckForUpdate() != 1) {
        m_bOffline = m_fetched.IsOffline();
        if (m_bOffline) {
            m_strOfflineWhy = "the manifest " + m_strLatestFile + " could not be fetched from " +
                              m_publisher.strUpdateServer + ": " +
                              OfflineResultText(m_fetched.nStatus);
        }
        return false;
    }
    if (!IsUpdateDue()) {
        const CMinisignVerifier::Result result = CheckInstalledCopy();
        if (result == CMinisignVerifier::kOk) {
            return true;
        }
        // Not what was published: treated as not installed, so the published front-end is
        // fetched again.
        if (!m_strAppFile.empty()) {
            ReportInstalledRefused(result);
        }
    }
    return UpdateUnderLock();
}

bool CVardex_LoaderApp::MayUpdateHere(std::string* pstrWhy) {
    std::vector<CLauncherEnv::PathAccess> chain;
    std::vector<std::string> needed;
    if (m_pEnv->GetKeyWriters(kSettingsKey, &chain) == store::CSettingsStore::kOk &&
        !chain.empty()) {
        // The value file is replaced in its folder: both must be writable.
        needed.push_back(chain[0].strPath);
        if (chain.size() > 1 && (chain[0].nMode & S_IFMT) != S_IFDIR) {
            needed.push_back(chain[1].strPath);
        }
    } else {
        needed.emplace_back(std::string("HKLM\\") + kSettingsKey);
    }
    needed.push_back(FolderPrefix());
    for (const std::string& strPath : needed) {
        if (!m_pEnv->MayWrite(strPath)) {
            *pstrWhy = "this account may not write " + strPath + ", so it cannot update itself";
            return false;
        }
    }
    return true;
}

bool CVardex_LoaderApp::ReadWhatIsStarted() {
    // What the service has just recorded, and the key to check it with.
    for (const StateValue& value : kStateValues) {
        if ((value.pValue == &CVardex_LoaderApp::m_strAppDir ||
             value.pValue == &CVardex_LoaderApp::m_strAppFile ||
             value.pValue == &CVardex_LoaderApp::m_strCurrentVersion) &&
            ReadRegString(kSettingsKey, value.pszName, this->*value.pValue) != 0) {
            ShowMessage(kMsgRegistry);
            return false;
        }
    }
    return TrustStateKey() && TrustPublisher();
}

void CVardex_LoaderApp::StartAfterService() {
    if (!ReadWhatIsStarted()) {
        return;
    }
    const CMinisignVerifier::Result result = CheckInstalledCopy();
    if (result != CMinisignVerifier::kOk) {
        ReportInstalledRefused(result);
        return;
    }
    LaunchFrontEnd();
}

void CVardex_LoaderApp::StartWithoutUpdate(const std::string& strWhy) {
    const CMinisignVerifier::Result result = CheckInstalledCopy();
    if (result == CMinisignVerifier::kOk) {
        m_pEnv->Report(CLauncherEvents::kNoUpdateMade,
                       {strWhy + "; the installed front-end " + FolderPrefix() + m_strAppFile +
                        " (version " + m_strCurrentVersion + ") verifies and is started"});
        LaunchFrontEnd();
        return;
    }
    m_pEnv->Report(CLauncherEvents::kNoUpdateMade,
                   {strWhy + "; the installed front-end " + FolderPrefix() + m_strAppFile +
                    " fails its check (" + CMinisignVerifier::ResultText(result) +
                    "), so nothing is started"});
}

int CVardex_LoaderApp::ExitInstance() {
    return m_bCheck || m_bService ? m_nCheckStatus : 0;
}

bool CVardex_LoaderApp::AcceptOption(const std::string& strOption) {
    if (m_bCheck || m_bService) {
        return false;  // each stands alone
    }
    if (strOption == "--check") {
        m_bCheck = true;
        return true;
    }
    if (strOption == "--update-service") {
        m_bService = true;
        return true;
    }
    return false;
}

bool CVardex_LoaderApp::IsUpdateDue() const {
    return launcher::IsDue(Latest(), InstalledNow(), m_publisher);
}

bool CVardex_LoaderApp::WentOffline(std::string* pstrWhy) const {
    if (m_bOffline) {
        *pstrWhy = m_strOfflineWhy;
    }
    return m_bOffline;
}

void CVardex_LoaderApp::StartOffline(const std::string& strWhy) {
    // StartWhenOffline as this launcher reads it from the Publisher key itself.
    if (!ReadWhatIsStarted() || !m_publisher.bStartWhenOffline) {
        return;
    }
    const CMinisignVerifier::Result result = CheckInstalledCopy();
    if (result != CMinisignVerifier::kOk) {
        if (!m_strAppFile.empty()) {
            ReportInstalledRefused(result);
        }
        return;
    }
    m_pEnv->Report(CLauncherEvents::kStartedOffline, {m_strCurrentVersion, strWhy});
    LaunchFrontEnd();
}

bool CVardex_LoaderApp::UpdateUnderLock() {
    // Two launchers started together must not both rotate the copies: the second waits for
    // the first and then sees what it recorded.
    platform::CFileLock lock;
    launcher::CPrivateLock serviceLock;
    const std::string strLock = FolderPrefix() + kLockFile;
    // The service's lock can be opened by its account alone, so no other account can hold
    // it; a launcher updating its own set-up shares the lock with the other launchers.
    platform::CFileLock::ELockResult locked = platform::CFileLock::kTimedOut;
    bool bLocked = false;
    if (m_bServiceRound) {
        bLocked = serviceLock.Lock(strLock, m_nLockWaitMs) == 0;
    } else {
        locked = lock.Lock(strLock, m_nLockWaitMs);
        bLocked = locked == platform::CFileLock::kLocked;
        if (locked == platform::CFileLock::kNotAFile ||
            locked == platform::CFileLock::kCannotOpen) {
            // Never a silent fall-back: whoever planted something at the lock's name is named.
            m_pEnv->Report(CLauncherEvents::kUpdateLockUnusable,
                           {strLock, locked == platform::CFileLock::kNotAFile
                                         ? "something other than a regular file stands at its name"
                                         : "it cannot be opened or made"});
        }
    }
    if (!bLocked) {
        // Another launcher is still updating (or holds the lock for longer): start what is
        // installed, as it stands now, when it is the published copy it claims to be.
        std::string strVersion = m_strCurrentVersion;
        std::string strAppFile = m_strAppFile;
        if (ReadRegString(kSettingsKey, "CurrentVersion", strVersion) == 0 &&
            ReadRegString(kSettingsKey, "AppFile", strAppFile) == 0) {
            m_strCurrentVersion = strVersion;
            m_strAppFile = strAppFile;
        }
        const CMinisignVerifier::Result result = CheckInstalledCopy();
        if (result == CMinisignVerifier::kOk) {
            return true;
        }
        if (locked == platform::CFileLock::kNotAFile ||
            locked == platform::CFileLock::kCannotOpen) {
            return false;  // recorded above
        }
        m_pEnv->Report(
            CLauncherEvents::kLockTimeout,
            {strLock, std::to_string(m_nLockWaitMs / 1000), CMinisignVerifier::ResultText(result)});
        return false;
    }
    if (ReadRegString(kSettingsKey, "CurrentVersion", m_strCurrentVersion) != 0 ||
        ReadRegString(kSettingsKey, "AppFile", m_strAppFile) != 0) {
        ShowMessage(kMsgRegistry);
        return false;
    }
    if (!IsUpdateDue() && CheckInstalledCopy() == CMinisignVerifier::kOk) {
        return true;  // another launcher has just installed it
    }
    const std::string strRefused =
        launcher::UpdateRefusedWhy(Latest(), InstalledNow(), m_publisher);
    if (!strRefused.empty()) {
        m_pEnv->Report(CLauncherEvents::kManifestUnusable,
                       {m_strLatestFile, m_publisher.strUpdateServer, strRefused});
        return false;
    }
    return DownloadLatest() == 1;
}
