// The update check: fetching and reading the manifest, the trusted comment, and the stamp
// arithmetic.
#include <sys/mman.h>
#include <unistd.h>

#include "launcher/DownloadsFolder.h"
#include "launcher/LauncherEnv.h"
#include "launcher/LauncherEvents.h"
#include "launcher/LauncherSteps.h"
#include "launcher/SignedManifest.h"
#include "launcher/UpdatePolicy.h"
#include "launcher/Vardex_Loader.h"
#include "platform/PosixFile.h"

namespace launcher {

namespace {

// Whether a manifest value may be used as part of a file name.
bool IsUsableInFileName(const std::string& strText) {
    for (const char c : strText) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '/' || c == ':' || c == '"' || u < 0x20 || u == 0x7F) {
            return false;
        }
    }
    return true;
}

// A request path must not be able to change the request it is sent in.
bool IsUsableRequestPath(const std::string& strPath) {
    for (const char c : strPath) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) {
            return false;
        }
    }
    return true;
}

// Takes the text before the first LF of *pstrText (all of it when bLastLine and no LF is
// left), removes it and its LF, and drops one CR at its end. false when no LF is left and
// the line is not the last.
bool TakeLine(std::string* pstrText, bool bLastLine, std::string* pstrLine) {
    const std::string::size_type nLf = pstrText->find('\n');
    if (nLf == std::string::npos && !bLastLine) {
        return false;
    }
    if (nLf == std::string::npos) {
        *pstrLine = *pstrText;
        pstrText->clear();
    } else {
        *pstrLine = pstrText->substr(0, nLf);
        pstrText->erase(0, nLf + 1);
    }
    if (!pstrLine->empty() && pstrLine->back() == '\r') {
        pstrLine->pop_back();
    }
    return true;
}

// Reads the file open as nFd from its start: at most nMaxBytes. false on a read error or
// when it is larger.
bool ReadFromStart(int nFd, std::uint64_t nMaxBytes, std::string* pstrText) {
    pstrText->clear();
    return ::lseek(nFd, 0, SEEK_SET) == 0 && platform::posix::ReadToEnd(nFd, nMaxBytes, pstrText) ==
                                                 platform::posix::ReadOutcome::kOk;
}

// The decimal number at the start of strField, as strtol reads it: leading white space,
// an optional sign, then digits. No digits give 0. Fields are at most four characters.
long FieldValue(const std::string& strField) {
    std::string::size_type i = 0;
    while (i < strField.size() &&
           (strField[i] == ' ' || (strField[i] >= '\t' && strField[i] <= '\r'))) {
        ++i;
    }
    bool bNegative = false;
    if (i < strField.size() && (strField[i] == '+' || strField[i] == '-')) {
        bNegative = strField[i] == '-';
        ++i;
    }
    long nValue = 0;
    while (i < strField.size() && strField[i] >= '0' && strField[i] <= '9') {
        nValue = nValue * 10 + (strField[i] - '0');
        ++i;
    }
    return bNegative ? -nValue : nValue;
}

// The field at 1-based position nFirst of nLength characters, cut short at the end.
std::string Field(const std::string& strText, std::string::size_type nFirst,
                  std::string::size_type nLength) {
    if (nFirst - 1 >= strText.size()) {
        return std::string();
    }
    return strText.substr(nFirst - 1, nLength);
}

// The signature of the manifest open as nManifestFd: fetched into memory from strLatestFile +
// ".minisig" and checked (CSignedManifest). "" when accepted (*pFetched then holds the key ID
// and the expiry), otherwise what was wrong.
std::string CheckManifestSignature(CLauncherEnv* pEnv, const Publisher& publisher,
                                   const std::string& strLatestFile, int nManifestFd,
                                   FetchedManifest* pFetched) {
    const std::string strSignature = strLatestFile + kSignatureSuffix;
    const platform::posix::CUniqueFd signatureFd(::memfd_create(kSignatureSuffix, MFD_CLOEXEC));
    if (!signatureFd.IsOpen()) {
        return "its signature " + strSignature + " cannot be stored";
    }
    const int nStatus = pEnv->Download(publisher.strUpdateServer, publisher.strUpdateCAFile,
                                       strSignature, signatureFd.Get(), kMaxSignatureBytes);
    if (nStatus != 200) {
        return "its signature " + strSignature + " cannot be fetched (result " +
               std::to_string(nStatus) + ")";
    }
    const CSignedManifest::Verdict verdict = CSignedManifest::Check(
        nManifestFd, signatureFd.Get(), publisher.Keys(), strLatestFile, pEnv->Now());
    pFetched->strKeyId = verdict.strKeyId;
    pFetched->nExpires = verdict.nExpires;
    return verdict.bAccepted ? std::string() : verdict.strWhy;
}

}  // namespace

std::string Manifest::TrustedComment(const std::string& strVersion, const std::string& strAppFile) {
    return "version:" + strVersion + " file:" + strAppFile;
}

bool Manifest::ParseTrustedComment(const std::string& strComment, std::string* pstrVersion,
                                   std::string* pstrAppFile) {
    const std::string strVersionTag = "version:";
    const std::string strFileTag = " file:";
    const std::string::size_type nFile = strComment.find(strFileTag);
    if (strComment.rfind(strVersionTag, 0) != 0 || nFile == std::string::npos) {
        return false;
    }
    *pstrVersion = strComment.substr(strVersionTag.size(), nFile - strVersionTag.size());
    *pstrAppFile = strComment.substr(nFile + strFileTag.size());
    return true;
}

FetchedManifest FetchManifest(CLauncherEnv* pEnv, const Publisher& publisher,
                              const std::string& strLatestFile, CDownloadsFolder* pKeepIn) {
    FetchedManifest fetched;
    auto notFetched = [&fetched](const std::string& strWhy) {
        fetched.outcome = FetchedManifest::Outcome::kNotFetched;
        fetched.strWhy = strWhy;
        return fetched;
    };
    // No update server configured counts as one that cannot be reached.
    if (publisher.strUpdateServer.empty()) {
        return notFetched("no update server is set");
    }
    std::string strTemporary;
    platform::posix::CUniqueFd fd;
    if (pKeepIn != nullptr) {
        pKeepIn->RemoveStaleTemporaries();
        fd.Reset(pKeepIn->CreateTemporary(kManifestFile, &strTemporary));
        if (!fd.IsOpen()) {
            return notFetched("no file can be created in the Downloads folder");
        }
    } else {
        fd.Reset(::memfd_create(kManifestFile, MFD_CLOEXEC));
        if (!fd.IsOpen()) {
            return notFetched("the copy cannot be read");
        }
    }
    const int nStatus = pEnv->Download(publisher.strUpdateServer, publisher.strUpdateCAFile,
                                       strLatestFile, fd.Get(), kMaxManifestBytes);
    fetched.nStatus = nStatus;
    std::string strText;
    const bool bRead = nStatus == 200 && ReadFromStart(fd.Get(), kMaxManifestBytes, &strText);
    // Signed manifests: the bytes just read are checked, and only a manifest whose
    // signature, comment and expiry are accepted is read or kept.
    std::string strRefused;
    if (bRead && publisher.bManifestSignature) {
        strRefused = CheckManifestSignature(pEnv, publisher, strLatestFile, fd.Get(), &fetched);
    }
    if (pKeepIn != nullptr) {
        // The text read is that of the file created here, whatever its name holds by now;
        // the copy is kept only when the name still holds that file.
        const bool bOurs = pKeepIn->IsSameFile(strTemporary, fd.Get());
        fd.Reset();
        if (bOurs &&
            (!bRead || !strRefused.empty() || pKeepIn->Rename(strTemporary, kManifestFile) != 0)) {
            pKeepIn->Remove(strTemporary);
        }
    }
    if (!bRead) {
        fetched.proxyFailure = pEnv->TakeProxyFailure();
        return notFetched(nStatus == 200 ? "the copy cannot be read" : std::to_string(nStatus));
    }
    if (!strRefused.empty()) {
        fetched.outcome = FetchedManifest::Outcome::kRefused;
        fetched.strWhy = strRefused;
        return fetched;
    }
    fetched.strWhy = ReadManifest(std::move(strText), &fetched.manifest);
    fetched.outcome = fetched.strWhy.empty() ? FetchedManifest::Outcome::kRead
                                             : FetchedManifest::Outcome::kUnusable;
    return fetched;
}

void ReportManifest(CLauncherEnv* pEnv, const FetchedManifest& fetched,
                    const std::string& strLatestFile, const Publisher& publisher) {
    switch (fetched.outcome) {
        case FetchedManifest::Outcome::kRead:
            return;
        case FetchedManifest::Outcome::kNotFetched:
            if (fetched.proxyFailure.size() == 3) {
                pEnv->Report(
                    CLauncherEvents::kProxyFailed,
                    {fetched.proxyFailure[0], fetched.proxyFailure[1], fetched.proxyFailure[2]});
                return;
            }
            pEnv->Report(CLauncherEvents::kManifestNotFetched,
                         {strLatestFile, publisher.strUpdateServer, fetched.strWhy});
            return;
        case FetchedManifest::Outcome::kUnusable:
            pEnv->Report(CLauncherEvents::kManifestUnusable,
                         {strLatestFile, publisher.strUpdateServer, fetched.strWhy});
            return;
        case FetchedManifest::Outcome::kRefused:
            pEnv->Report(CLauncherEvents::kManifestRefused, {strLatestFile, fetched.strWhy});
            return;
    }
}

std::string ReadManifest(std::string strText, Manifest* pManifest) {
    const std::string::size_type nNul = strText.find('\0');
    if (nNul != std::string::npos) {
        strText.erase(nNul);
    }
    if (!TakeLine(&strText, false, &pManifest->strVersion) ||
        !TakeLine(&strText, false, &pManifest->strAppPath) ||
        !TakeLine(&strText, true, &pManifest->strAppFile)) {
        return "fewer than three lines";
    }
    const std::string& strFile = pManifest->strAppFile;
    if (!IsUsableInFileName(pManifest->strVersion) || !IsUsableInFileName(strFile) ||
        strFile.empty() || strFile == "." || strFile == "..") {
        return "the stamp or the file name cannot be part of a file name";
    }
    if (pManifest->strAppPath.empty() || !IsUsableRequestPath(pManifest->strAppPath)) {
        return "the request path is empty or holds a space or a control character";
    }
    return std::string();
}

std::string UnrecordableWhy(const Manifest& latest, const std::string& strFolder) {
    // What is recorded must be readable back: the file name in "AppFile", and once this
    // front-end is replaced, its previous-copy path in "OldFile1".
    if (latest.strAppFile.size() > kMaxRecordedLength ||
        (strFolder + PreviousCopyName(latest.strAppFile, latest.strVersion)).size() >
            kMaxRecordedLength) {
        return "the file name, or the previous-copy path it leads to, is longer than " +
               std::to_string(kMaxRecordedLength) + " characters";
    }
    return std::string();
}

std::string UpdateRefusedWhy(const Manifest& latest, const Installed& installed,
                             const Publisher& publisher) {
    if (JudgeOffer(latest.strVersion, installed.strCurrentVersion, publisher.strPinVersion) ==
        EOffer::kKeepOnly) {
        if (!publisher.strPinVersion.empty()) {
            return "it offers version \"" + latest.strVersion + "\", not the pinned version \"" +
                   publisher.strPinVersion + "\", which alone is installed";
        }
        return "its stamp \"" + latest.strVersion + "\" is older than the installed version \"" +
               installed.strCurrentVersion + "\", which is never replaced by an older one";
    }
    return UnrecordableWhy(latest, installed.Folder());
}

std::int32_t VersionToNumber(const std::string& strVersion) {
    const auto nYear = static_cast<std::uint32_t>(FieldValue(Field(strVersion, 1, 4)));
    const auto nMonth = static_cast<std::uint32_t>(FieldValue(Field(strVersion, 6, 2)));
    const auto nDay = static_cast<std::uint32_t>(FieldValue(Field(strVersion, 9, 2)));
    const auto nHour = static_cast<std::uint32_t>(FieldValue(Field(strVersion, 12, 2)));
    const auto nMinute = static_cast<std::uint32_t>(FieldValue(Field(strVersion, 14, 2)));
    const std::uint32_t nSum =
        nMinute + 64U * nHour + 2048U * nDay + 65536U * nMonth + 1048576U * nYear;
    return static_cast<std::int32_t>(nSum);
}

bool IsDue(const Manifest& latest, const Installed& installed, const Publisher& publisher) {
    return JudgeOffer(latest.strVersion, installed.strCurrentVersion, publisher.strPinVersion) ==
           EOffer::kInstall;
}

bool FetchedManifest::IsOffline() const {
    return outcome == Outcome::kNotFetched && IsOfflineResult(nStatus);
}

bool IsNewer(const Manifest& latest, const Installed& installed) {
    if (installed.strCurrentVersion.empty()) {
        return true;
    }
    return VersionToNumber(latest.strVersion) > VersionToNumber(installed.strCurrentVersion);
}

std::string PreviousCopyName(const std::string& strAppFile, const std::string& strStamp) {
    const std::string::size_type nDot = strAppFile.rfind('.');
    if (nDot == std::string::npos) {
        return "-" + strStamp + strAppFile;
    }
    return strAppFile.substr(0, nDot) + "-" + strStamp + strAppFile.substr(nDot);
}

}  // namespace launcher

int CVardex_LoaderApp::CheckForUpdate() {
    CDownloadsFolder folder(m_pEnv);
    launcher::FetchedManifest fetched;
    if (m_publisher.strUpdateServer.empty()) {
        fetched = launcher::FetchManifest(m_pEnv, m_publisher, m_strLatestFile, nullptr);
    } else if (!folder.Open(FolderPrefix())) {
        fetched.strWhy = "the Downloads folder cannot be opened";
    } else {
        fetched = launcher::FetchManifest(m_pEnv, m_publisher, m_strLatestFile, &folder);
    }
    SetLatest(fetched.manifest);
    launcher::ReportManifest(m_pEnv, fetched, m_strLatestFile, m_publisher);
    m_fetched = fetched;
    return fetched.outcome == launcher::FetchedManifest::Outcome::kRead ? 1 : 0;
}

std::string CVardex_LoaderApp::ReadManifest(std::string strText) {
    launcher::Manifest manifest;
    std::string strWhy = launcher::ReadManifest(std::move(strText), &manifest);
    SetLatest(manifest);
    return strWhy;
}

// The stamp is taken by value, as callers pass members they go on using.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::int32_t CVardex_LoaderApp::VersionToNumber(std::string strVersion) {
    return launcher::VersionToNumber(strVersion);
}

std::string CVardex_LoaderApp::PreviousCopyName(const std::string& strAppFile,
                                                const std::string& strStamp) {
    return launcher::PreviousCopyName(strAppFile, strStamp);
}
