// What the launcher trusts and how it checks a front-end against it: the Publisher key and
// the signatures of the downloaded and of the installed front-end.
#include <unistd.h>

#include "launcher/DownloadsFolder.h"
#include "launcher/LauncherEnv.h"
#include "launcher/LauncherEvents.h"
#include "launcher/Vardex_Loader.h"

using store::CSettingsStore;

namespace {

std::string TrustedComment(const std::string& strVersion, const std::string& strFile) {
    return "version:" + strVersion + " file:" + strFile;
}

}  // namespace

CVardex_LoaderApp::Trust CVardex_LoaderApp::ReadPublisherKey(std::string* pstrDetail) {
    std::string strDetail;
    Trust trust = Trust::kTrusted;
    platform::TrustVerdict verdict;
    if (m_pEnv->CheckKeyTrust(kPublisherKey, &verdict) != CSettingsStore::kOk) {
        trust = Trust::kMissing;
        strDetail = "UpdateServer";  // the first value needed, with the key
    } else if (!verdict.bTrusted) {
        // Another account may change a file or folder of the key (platform/PathTrust.h).
        trust = Trust::kUntrusted;
        strDetail = verdict.strPath;
    }
    std::string strServer;
    std::string strKey;
    std::string strCAFile;
    if (trust == Trust::kTrusted) {
        for (const auto& [pszName, pstrValue] :
             {std::pair{"UpdateServer", &strServer}, std::pair{"UpdatePublicKey", &strKey}}) {
            if (ReadRegString(kPublisherKey, pszName, *pstrValue) != 0 || pstrValue->empty()) {
                trust = Trust::kMissing;
                strDetail = pszName;
                break;
            }
        }
    }
    // Optional: when absent, the system's trust store serves an https server; one that exists
    // but cannot be read would silently widen that to every CA the system knows.
    if (trust == Trust::kTrusted &&
        LookUpRegString(kPublisherKey, "UpdateCAFile", strCAFile) == RegLookup::kUnreadable) {
        trust = Trust::kMissing;
        strDetail = "UpdateCAFile";
    }
    if (pstrDetail != nullptr) {
        *pstrDetail = strDetail;
    }
    const bool bTrusted = trust == Trust::kTrusted;
    m_strUpdateServer = bTrusted ? strServer : std::string();
    m_strUpdatePublicKey = bTrusted ? strKey : std::string();
    m_strUpdateCAFile = bTrusted ? strCAFile : std::string();
    return trust;
}

bool CVardex_LoaderApp::VerifyFrontEnd(const std::string& strPath) {
    return !m_strUpdatePublicKey.empty() &&
           CMinisignVerifier::Verify(strPath, strPath + kSignatureSuffix, m_strUpdatePublicKey,
                                     TrustedComment(m_strLatestVersion, m_strLatestAppFile)) ==
               CMinisignVerifier::kOk;
}

CMinisignVerifier::Result CVardex_LoaderApp::VerifyInFolder(const CDownloadsFolder& folder,
                                                            const std::string& strName,
                                                            const std::string& strComment) {
    if (m_strUpdatePublicKey.empty()) {
        return CMinisignVerifier::kBadKey;
    }
    const int nFd = folder.OpenForReading(strName);
    const int nSignatureFd = folder.OpenForReading(strName + kSignatureSuffix);
    const CMinisignVerifier::Result result =
        CMinisignVerifier::VerifyOpen(nFd, nSignatureFd, m_strUpdatePublicKey, strComment);
    for (const int nOpen : {nFd, nSignatureFd}) {
        if (nOpen >= 0) {
            ::close(nOpen);
        }
    }
    return result;
}

CMinisignVerifier::Result CVardex_LoaderApp::CheckInstalledCopy() {
    CDownloadsFolder folder(m_pEnv);
    if (m_strAppFile.empty() || !CDownloadsFolder::IsPlainName(m_strAppFile) ||
        !folder.Open(FolderPrefix())) {
        return CMinisignVerifier::kUnreadableFile;
    }
    return VerifyInFolder(folder, m_strAppFile, TrustedComment(m_strCurrentVersion, m_strAppFile));
}

bool CVardex_LoaderApp::VerifyFetched(const Fetched& fetched) {
    // Checked on the very files written, not through their names, which other accounts of
    // the folder could change meanwhile.
    CMinisignVerifier::Result result = CMinisignVerifier::kBadKey;
    if (!m_strUpdatePublicKey.empty()) {
        result = ::lseek(fetched.signatureFd.Get(), 0, SEEK_SET) == 0
                     ? CMinisignVerifier::VerifyOpen(
                           fetched.fd.Get(), fetched.signatureFd.Get(), m_strUpdatePublicKey,
                           TrustedComment(m_strLatestVersion, m_strLatestAppFile))
                     : CMinisignVerifier::kNoSignature;
    }
    if (result != CMinisignVerifier::kOk) {
        Report(CLauncherEvents::kDownloadRefused,
               {m_strLatestAppFile, m_strLatestVersion, CMinisignVerifier::ResultText(result)});
        return false;
    }
    return true;
}
