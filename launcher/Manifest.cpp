// The update check: fetching and reading the manifest, and the stamp arithmetic.
#include <unistd.h>

#include "launcher/DownloadsFolder.h"
#include "launcher/LauncherEnv.h"
#include "launcher/LauncherEvents.h"
#include "launcher/Vardex_Loader.h"
#include "platform/PosixFile.h"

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

}  // namespace

int CVardex_LoaderApp::CheckForUpdate() {
    auto notFetched = [this](const std::string& strWhy) {
        Report(CLauncherEvents::kManifestNotFetched, {m_strLatestFile, m_strUpdateServer, strWhy});
        return 0;
    };
    auto unusable = [this](const std::string& strWhy) {
        Report(CLauncherEvents::kManifestUnusable, {m_strLatestFile, m_strUpdateServer, strWhy});
        return 0;
    };
    // No update server configured counts as one that cannot be reached.
    if (m_strUpdateServer.empty()) {
        return notFetched("no update server is set");
    }
    CDownloadsFolder folder(m_pEnv);
    if (!folder.Open(FolderPrefix())) {
        return notFetched("the Downloads folder cannot be opened");
    }
    folder.RemoveStaleTemporaries();
    // Each launcher fetches into a new file of its own, so two launchers never read each
    // other's half-written copy; the finished copy then replaces Latest.txt in one step.
    std::string strTemporary;
    const int nFd = folder.CreateTemporary(kManifestFile, &strTemporary);
    if (nFd < 0) {
        return notFetched("no file can be created in the Downloads folder");
    }
    const int nStatus = m_pEnv->Download(m_strUpdateServer, m_strUpdateCAFile, m_strLatestFile, nFd,
                                         kMaxManifestBytes);
    std::string strText;
    const bool bRead = nStatus == 200 && ReadFromStart(nFd, kMaxManifestBytes, &strText);
    // The text read is that of the file created here, whatever its name holds by now; the
    // copy is kept only when the name still holds that file.
    const bool bOurs = folder.IsSameFile(strTemporary, nFd);
    ::close(nFd);
    if (bOurs && (!bRead || folder.Rename(strTemporary, kManifestFile) != 0)) {
        folder.Remove(strTemporary);
    }
    if (!bRead) {
        const std::vector<std::string> proxyFailure = m_pEnv->TakeProxyFailure();
        if (proxyFailure.size() == 3) {
            Report(CLauncherEvents::kProxyFailed,
                   {proxyFailure[0], proxyFailure[1], proxyFailure[2]});
            return 0;
        }
        return notFetched(nStatus == 200 ? "the copy cannot be read" : std::to_string(nStatus));
    }

    const std::string strWhy = ReadManifest(std::move(strText));
    return strWhy.empty() ? 1 : unusable(strWhy);
}

std::string CVardex_LoaderApp::ReadManifest(std::string strText) {
    const std::string::size_type nNul = strText.find('\0');
    if (nNul != std::string::npos) {
        strText.erase(nNul);
    }
    if (!TakeLine(&strText, false, &m_strLatestVersion) ||
        !TakeLine(&strText, false, &m_strLatestAppPath) ||
        !TakeLine(&strText, true, &m_strLatestAppFile)) {
        return "fewer than three lines";
    }
    if (!IsUsableInFileName(m_strLatestVersion) || !IsUsableInFileName(m_strLatestAppFile) ||
        m_strLatestAppFile.empty() || m_strLatestAppFile == "." || m_strLatestAppFile == "..") {
        return "the stamp or the file name cannot be part of a file name";
    }
    if (m_strLatestAppPath.empty() || !IsUsableRequestPath(m_strLatestAppPath)) {
        return "the request path is empty or holds a space or a control character";
    }
    // What is recorded must be readable back: the file name in "AppFile", and once this
    // front-end is replaced, its previous-copy path in "OldFile1".
    if (m_strLatestAppFile.size() > kMaxRecordedLength ||
        (FolderPrefix() + PreviousCopyName(m_strLatestAppFile, m_strLatestVersion)).size() >
            kMaxRecordedLength) {
        return "the file name, or the previous-copy path it leads to, is longer than " +
               std::to_string(kMaxRecordedLength) + " characters";
    }
    return std::string();
}

// The stamp is taken by value, as callers pass members they go on using.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::int32_t CVardex_LoaderApp::VersionToNumber(std::string strVersion) {
    const auto nYear = static_cast<std::uint32_t>(FieldValue(Field(strVersion, 1, 4)));
    const auto nMonth = static_cast<std::uint32_t>(FieldValue(Field(strVersion, 6, 2)));
    const auto nDay = static_cast<std::uint32_t>(FieldValue(Field(strVersion, 9, 2)));
    const auto nHour = static_cast<std::uint32_t>(FieldValue(Field(strVersion, 12, 2)));
    const auto nMinute = static_cast<std::uint32_t>(FieldValue(Field(strVersion, 14, 2)));
    const std::uint32_t nSum =
        nMinute + 64U * nHour + 2048U * nDay + 65536U * nMonth + 1048576U * nYear;
    return static_cast<std::int32_t>(nSum);
}

std::string CVardex_LoaderApp::PreviousCopyName(const std::string& strAppFile,
                                                const std::string& strStamp) {
    const std::string::size_type nDot = strAppFile.rfind('.');
    if (nDot == std::string::npos) {
        return "-" + strStamp + strAppFile;
    }
    return strAppFile.substr(0, nDot) + "-" + strStamp + strAppFile.substr(nDot);
}
