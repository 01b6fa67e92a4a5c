// The run sequence: the order of the steps and the decision between starting the installed
// front-end and updating it first. The steps live in Settings.cpp, Verification.cpp,
// Manifest.cpp, Download.cpp, Rotation.cpp and Launch.cpp.
#include "launcher/Vardex_Loader.h"

#include "launcher/LauncherCheck.h"
#include "launcher/LauncherEnv.h"
#include "launcher/LauncherEvents.h"
#include "launcher/PlatformLauncherEnv.h"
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

void CVardex_LoaderApp::Checkpoint(const char* pszStep) {
    m_pEnv->Checkpoint(pszStep);
}

void CVardex_LoaderApp::WriteRecord(std::uint32_t dwEventId,
                                    const std::vector<std::string>& insertionStrings) {
    m_pEnv->LogEvent(dwEventId, insertionStrings);
}

void CVardex_LoaderApp::ReportInstalledRefused(CMinisignVerifier::Result result) {
    if (!m_bInstalledRefusalLogged) {
        m_bInstalledRefusalLogged = true;
        Report(CLauncherEvents::kInstalledRefused,
               {FolderPrefix() + m_strAppFile, m_strCurrentVersion,
                CMinisignVerifier::ResultText(result)});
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
    if (!m_pSocketLayer->Start()) {
        ShowMessage(kMsgSockets);
        return false;
    }
    for (const StateValue& value : kStateValues) {
        if (ReadRegString(kSettingsKey, value.pszName, this->*value.pValue) != 0) {
            ShowMessage(kMsgRegistry);
            return false;
        }
    }
    if (!TrustPublisher()) {
        return false;
    }
    if (CheckForUpdate() != 1) {
        return false;
    }
    if (!IsUpdateDue()) {
        const CMinisignVerifier::Result result = CheckInstalledCopy();
        if (result == CMinisignVerifier::kOk) {
            LaunchFrontEnd();
            return false;
        }
        // Not what was published: treated as not installed, so the published front-end is
        // fetched again.
        if (!m_strAppFile.empty()) {
            ReportInstalledRefused(result);
        }
    }
    if (!UpdateUnderLock()) {
        return false;
    }
    LaunchFrontEnd();
    return false;
}

int CVardex_LoaderApp::ExitInstance() {
    return m_bCheck ? m_nCheckStatus : 0;
}

bool CVardex_LoaderApp::AcceptOption(const std::string& strOption) {
    if (strOption == "--check" && !m_bCheck) {
        m_bCheck = true;
        return true;
    }
    return false;
}

bool CVardex_LoaderApp::TrustPublisher() {
    std::string strDetail;
    switch (ReadPublisherKey(&strDetail)) {
        case Trust::kTrusted:
            return true;
        case Trust::kMissing:
            Report(CLauncherEvents::kPublisherKeyMissing, {kPublisherKey, strDetail});
            return false;
        case Trust::kUntrusted:
            Report(CLauncherEvents::kPublisherKeyUntrusted,
                   {kPublisherKey, strDetail, std::to_string(m_pEnv->AccountId())});
            return false;
    }
    return false;
}

bool CVardex_LoaderApp::IsUpdateDue() const {
    if (m_strCurrentVersion.empty()) {
        return true;
    }
    return VersionToNumber(m_strLatestVersion) > VersionToNumber(m_strCurrentVersion);
}

bool CVardex_LoaderApp::UpdateUnderLock() {
    // Two launchers started together must not both rotate the copies: the second waits for
    // the first and then sees what it recorded.
    platform::CFileLock lock;
    const std::string strLock = FolderPrefix() + kLockFile;
    if (lock.Lock(strLock, m_nLockWaitMs) != platform::CFileLock::kLocked) {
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
        Report(CLauncherEvents::kLockTimeout, {strLock, std::to_string(m_nLockWaitMs / 1000),
                                               CMinisignVerifier::ResultText(result)});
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
    return DownloadLatest() == 1;
}
