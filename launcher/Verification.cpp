// What the launcher trusts and how it checks a front-end against it: the Publisher key and
// the signatures of the downloaded, the installed and the previous front-ends.
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/DownloadsFolder.h"
#include "launcher/LauncherEnv.h"
#include "launcher/LauncherEvents.h"
#include "launcher/LauncherSteps.h"
#include "launcher/Vardex_Loader.h"
#include "store/SettingsStore.h"

using store::CSettingsStore;

namespace launcher {

// The stages run in order and the first failure sticks: trust leaves kTrusted at most once, and
// later stages act only while it still holds, so the detail names the first problem, either a
// value or a path. *pPublisher is overwritten in any case, with a default Publisher unless the
// result is kTrusted, so a caller never keeps half-read settings.
Trust ReadPublisherKey(CLauncherEnv* pEnv, Publisher* pPublisher, std::string* pstrDetail) {
    std::string strDetail;
    Trust trust = Trust::kTrusted;
    platform::TrustVerdict verdict;
    if (pEnv->CheckKeyTrust(kPublisherKey, &verdict) != CSettingsStore::kOk) {
        trust = Trust::kMissing;
        strDetail = "UpdateServer";  // the first value needed, with the key
    } else if (!verdict.bTrusted) {
        // Another account may change a file or folder of the key (platform/PathTrust.h).
        trust = Trust::kUntrusted;
        strDetail = verdict.strPath;
    }
    const CStateStore store(pEnv);
    Publisher found;
    if (trust == Trust::kTrusted) {
        for (const auto& [pszName, pstrValue] :
             {std::pair{"UpdateServer", &found.strUpdateServer},
              std::pair{"UpdatePublicKey", &found.strUpdatePublicKey}}) {
            // A required value that is present but empty counts as missing too. When both are
            // absent the detail is "UpdateServer", as the loop stops at the first.
            if (!store.Read(kPublisherKey, pszName, pstrValue) || pstrValue->empty()) {
                trust = Trust::kMissing;
                strDetail = pszName;
                break;
            }
        }
    }
    // Optional values. One that exists but cannot be read makes the key count as missing: an
    // unreadable "UpdateCAFile" would silently widen the CAs trusted to the system's store,
    // an unreadable pin or manifest setting would silently weaken what is checked.
    std::string strManifestSignature;
    std::string strStartWhenOffline;
    for (const auto& [pszName, pstrValue] :
         {std::pair{"UpdateCAFile", &found.strUpdateCAFile},
          std::pair{"UpdatePublicKey2", &found.strUpdatePublicKey2},
          std::pair{"ManifestSignature", &strManifestSignature},
          std::pair{"StartWhenOffline", &strStartWhenOffline},
          std::pair{"PinVersion", &found.strPinVersion}}) {
        // Only kUnreadable fails the key; any other answer of LookUp() lets the value stay
        // optional. No break is needed: after the first failure the trust test skips the remaining
        // lookups.
        if (trust == Trust::kTrusted && store.LookUp(kPublisherKey, pszName, pstrValue) ==
                                            CLauncherEnv::ValueRead::kUnreadable) {
            trust = Trust::kMissing;
            strDetail = pszName;
        }
    }
    // A value the launcher does not know never weakens a check: any text but "" and "0"
    // asks for signed manifests, and only "1" starts without the update server.
    found.bManifestSignature = !strManifestSignature.empty() && strManifestSignature != "0";
    // The two tests lean opposite ways for unknown text: "yes" in both values demands signed
    // manifests but does not allow an offline start.
    found.bStartWhenOffline = strStartWhenOffline == "1";
    if (pstrDetail != nullptr) {
        *pstrDetail = strDetail;
    }
    *pPublisher = trust == Trust::kTrusted ? found : Publisher();
    return trust;
}

// strDetail must come from the same ReadPublisherKey() call as trust, since its meaning depends on
// it: a value name for kMissing, a path for kUntrusted.
void ReportPublisherKey(CLauncherEnv* pEnv, Trust trust, const std::string& strDetail) {
    switch (trust) {
        case Trust::kTrusted:
            return;
        case Trust::kMissing:
            pEnv->Report(CLauncherEvents::kPublisherKeyMissing, {kPublisherKey, strDetail});
            return;
        case Trust::kUntrusted:
            pEnv->Report(CLauncherEvents::kPublisherKeyUntrusted,
                         {kPublisherKey, strDetail, std::to_string(pEnv->AccountId())});
            return;
    }
}

// Keeps the whole outcome for Last() while the caller gets just the result code. The method is
// const, so m_last has to be mutable.
CMinisignVerifier::Result CFrontEndCheck::Remember(const CTrustedKeys::Outcome& outcome) const {
    m_last = outcome;
    return outcome.result;
}

CMinisignVerifier::Result CFrontEndCheck::Open(int nFd, int nSignatureFd,
                                               const std::string& strComment) const {
    return Remember(m_keys.Verify(nFd, nSignatureFd, strComment));
}

// Neither descriptor is tested here: a failed open goes on to Verify(), whose result covers it.
// Both files are closed on return, so a caller that needs the checked file itself has to use
// Installed() with pVerifiedFd.
CMinisignVerifier::Result CFrontEndCheck::InFolder(const CDownloadsFolder& folder,
                                                   const std::string& strName,
                                                   const std::string& strComment) const {
    const platform::posix::CUniqueFd fd(folder.OpenForReading(strName));
    const platform::posix::CUniqueFd signatureFd(folder.OpenForReading(strName + kSignatureSuffix));
    return Remember(m_keys.Verify(fd.Get(), signatureFd.Get(), strComment));
}

// On kOk, *pVerifiedFd receives the very descriptor that was checked, so the caller can go on with
// that file instead of opening the name again, which might by then lead to another one. On any
// other result *pVerifiedFd is left untouched.
CMinisignVerifier::Result CFrontEndCheck::Installed(CLauncherEnv* pEnv,
                                                    const launcher::Installed& installed,
                                                    platform::posix::CUniqueFd* pVerifiedFd) const {
    CDownloadsFolder folder(pEnv);
    // The name is tested before it is used to open anything, and a failure here is recorded like a
    // failed verification, so Last() never shows the outcome of an earlier check.
    if (installed.strAppFile.empty() || !CDownloadsFolder::IsPlainName(installed.strAppFile) ||
        !folder.Open(installed.Folder())) {
        CTrustedKeys::Outcome outcome;
        outcome.result = CMinisignVerifier::kUnreadableFile;
        return Remember(outcome);
    }
    // The expected comment binds the signature to this version and file name: a genuine signature
    // made for another version does not give kOk.
    const std::string strComment =
        Manifest::TrustedComment(installed.strCurrentVersion, installed.strAppFile);
    // With no descriptor to hand out and no cache to consult, the plain folder check does the same
    // work.
    if (pVerifiedFd == nullptr && m_pCache == nullptr) {
        return InFolder(folder, installed.strAppFile, strComment);
    }
    platform::posix::CUniqueFd fd(folder.OpenForReading(installed.strAppFile));
    const platform::posix::CUniqueFd signatureFd(
        folder.OpenForReading(installed.strAppFile + kSignatureSuffix));
    // The cache is keyed by both keys: a change of either checks the copy again.
    const std::string strKeys = m_keys.First() + "\n" + m_keys.Second();
    CTrustedKeys::Outcome outcome;
    // The cache is asked about the open descriptors, not the names, so a hit speaks for the file
    // that is handed out below. A hit fills in only the result and the key id; outcome.strComment
    // keeps its default.
    if (m_pCache != nullptr &&
        m_pCache->Matches(fd.Get(), signatureFd.Get(), strKeys, strComment)) {
        outcome.result = CMinisignVerifier::kOk;
        outcome.strKeyId = m_pCache->KeyId();
    } else {
        outcome = m_keys.Verify(fd.Get(), signatureFd.Get(), strComment);
        // Only a success is remembered, so a copy that fails is verified in full at each call.
        if (outcome.result == CMinisignVerifier::kOk && m_pCache != nullptr) {
            m_pCache->Remember(fd.Get(), signatureFd.Get(), strKeys, strComment, outcome.strKeyId);
        }
    }
    const CMinisignVerifier::Result result = Remember(outcome);
    if (result == CMinisignVerifier::kOk && pVerifiedFd != nullptr) {
        *pVerifiedFd = std::move(fd);
    }
    return result;
}

// Builds a text that changes when the keys, the comment or either file changes. Each file adds
// seven numbers; the change time is among them because a program can set the modification time
// back but not that one. An empty result means that a file is not open, cannot be examined or is
// not a regular file.
std::string CVerifiedCopy::Identity(int nFd, int nSignatureFd, const std::string& strKey,
                                    const std::string& strComment) {
    std::string strIdentity = strKey + "\n" + strComment;
    for (const int nOpen : {nFd, nSignatureFd}) {
        struct stat st {};
        if (nOpen < 0 || ::fstat(nOpen, &st) != 0 || !S_ISREG(st.st_mode)) {
            return std::string();
        }
        for (const long long nPart :
             {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
              static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
              static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
              static_cast<long long>(st.st_ctim.tv_nsec)}) {
            // The blank keeps neighbouring numbers apart: 1 and 23 give " 1 23", 12 and 3 give "
            // 12 3", where bare digits would both read "123".
            strIdentity += " " + std::to_string(nPart);
        }
    }
    return strIdentity;
}

// The test for an empty identity has to stay: Identity() returns an empty text for an unusable
// file, which would otherwise equal a cache that holds nothing.
bool CVerifiedCopy::Matches(int nFd, int nSignatureFd, const std::string& strKey,
                            const std::string& strComment) const {
    return !m_strIdentity.empty() &&
           Identity(nFd, nSignatureFd, strKey, strComment) == m_strIdentity;
}

// Holds one entry, replaced at each call, and checks nothing itself: call it only after a
// verification gave kOk. If Identity() comes back empty, the cache matches nothing afterwards.
void CVerifiedCopy::Remember(int nFd, int nSignatureFd, const std::string& strKey,
                             const std::string& strComment, const std::string& strKeyId) {
    m_strIdentity = Identity(nFd, nSignatureFd, strKey, strComment);
    m_strKeyId = strKeyId;
}

// The version of a previous copy is not known beforehand, so kWrongComment is let through along
// with kOk, and the comment Verify() returned decides: the version and file parsed from it must
// rebuild exactly strName. This outcome bypasses Remember(), so Last() is unaffected.
bool CFrontEndCheck::IsPublishedPreviousCopy(const CDownloadsFolder& folder,
                                             const std::string& strName) const {
    const platform::posix::CUniqueFd fd(folder.OpenForReading(strName));
    const platform::posix::CUniqueFd signatureFd(folder.OpenForReading(strName + kSignatureSuffix));
    const CTrustedKeys::Outcome outcome = m_keys.Verify(fd.Get(), signatureFd.Get(), std::string());
    const std::string& strComment = outcome.strComment;
    if (outcome.result != CMinisignVerifier::kOk &&
        outcome.result != CMinisignVerifier::kWrongComment) {
        return false;
    }
    std::string strVersion;
    std::string strFile;
    return Manifest::ParseTrustedComment(strComment, &strVersion, &strFile) &&
           PreviousCopyName(strFile, strVersion) == strName;
}

}  // namespace launcher

// Replaces m_publisher, which CheckInstalledCopy() builds its check from, so this has to run
// before it.
CVardex_LoaderApp::Trust CVardex_LoaderApp::ReadPublisherKey(std::string* pstrDetail) {
    return launcher::ReadPublisherKey(m_pEnv, &m_publisher, pstrDetail);
}

// Reads the key afresh and logs a failure; ReadPublisherKey() alone stays silent.
bool CVardex_LoaderApp::TrustPublisher() {
    std::string strDetail;
    const Trust trust = ReadPublisherKey(&strDetail);
    launcher::ReportPublisherKey(m_pEnv, trust, strDetail);
    return trust == Trust::kTrusted;
}

// The check object lives only for this call, so its full outcome is copied to m_installedCheck,
// while m_pVerifiedCopy carries a success over to later calls.
CMinisignVerifier::Result CVardex_LoaderApp::CheckInstalledCopy() {
    launcher::CFrontEndCheck check(m_publisher);
    check.SetCache(m_pVerifiedCopy);
    const CMinisignVerifier::Result result = check.Installed(m_pEnv, InstalledNow());
    m_installedCheck = check.Last();
    return result;
}
