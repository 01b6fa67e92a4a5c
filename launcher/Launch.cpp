// Starting the installed front-end with the program registered for ".mde" files, and making
// sure the bytes started are the ones verified.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/CommandLine.h"
#include "launcher/DownloadsFolder.h"
#include "launcher/LauncherEnv.h"
#include "launcher/LauncherEvents.h"
#include "launcher/LauncherSteps.h"
#include "launcher/Vardex_Loader.h"
#include "platform/PathTrust.h"
#include "platform/PosixFile.h"

namespace launcher {

namespace {

// Copies the file open as nFrom (from its start) into a new file strPath (replacing one
// there), mode 0600. true when all of it is on disk.
bool CopyFile(int nFrom, const std::string& strPath) {
    // A name of this process's own: another start of the same account copying at the same
    // moment neither removes nor renames this one's half-written file.
    const std::string strTemporary = strPath + "." + std::to_string(::getpid()) + ".part";
    ::unlink(strTemporary.c_str());
    platform::posix::CUniqueFd to(
        ::open(strTemporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.IsOpen() || ::lseek(nFrom, 0, SEEK_SET) != 0) {
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(nFrom, buffer, sizeof(buffer));
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        if (!platform::posix::WriteAll(to.Get(), buffer, static_cast<std::size_t>(n))) {
            return false;
        }
    }
    if (::fsync(to.Get()) != 0) {
        return false;
    }
    to.Reset();
    return ::rename(strTemporary.c_str(), strPath.c_str()) == 0;
}

}  // namespace

bool CopyPrivately(int nFrom, const std::string& strPath) {
    return CopyFile(nFrom, strPath);
}

std::string FolderDigest(const std::string& strFolder) {
    // 64-bit FNV-1a: stable from build to build, which std::hash does not promise.
    std::uint64_t nHash = 0xcbf29ce484222325ULL;
    for (const char c : strFolder) {
        nHash ^= static_cast<unsigned char>(c);
        nHash *= 0x100000001b3ULL;
    }
    char szDigest[17];
    std::snprintf(szDigest, sizeof(szDigest), "%016llx", static_cast<unsigned long long>(nHash));
    return szDigest;
}

std::string ChangeableByOthers(CLauncherEnv* pEnv, const std::string& strPath) {
    std::vector<CLauncherEnv::PathAccess> chain;
    std::string strFailed;
    if (!pEnv->GetPathWriters(strPath, &chain, &strFailed)) {
        return strFailed;
    }
    const uid_t nAccount = pEnv->AccountId();
    // Outside the store a sticky folder shields what a trusted account owns in it.
    const platform::TrustVerdict verdict =
        platform::CPathTrust(pEnv->TrustedAccounts())
            .Evaluate(chain, [pEnv, nAccount](gid_t nGroup) {
                return pEnv->GroupHasOtherMembers(nGroup, nAccount);
            });
    if (!verdict.bTrusted) {
        return verdict.strPath;
    }
    // The opener follows a link to a file this chain does not hold.
    for (const CLauncherEnv::PathAccess& entry : chain) {
        if (S_ISLNK(entry.nMode)) {
            return entry.strPath;
        }
    }
    return std::string();
}

}  // namespace launcher

int CVardex_LoaderApp::ReadOpenCommand(const std::string& strPath, std::vector<std::string>* pArgv,
                                       bool* pbPlaced) {
    // Whoever may change either key chooses the program every user starts: such a key is
    // not used. A missing key is left to its read, which fails.
    auto trusted = [this](const std::string& strKey) {
        platform::TrustVerdict verdict;
        const long nResult = m_pEnv->CheckKeyTrust(strKey, &verdict);
        if (nResult == store::CSettingsStore::kErrNotFound ||
            (nResult == store::CSettingsStore::kOk && verdict.bTrusted)) {
            return true;
        }
        m_pEnv->Report(CLauncherEvents::kOpenerKeyUntrusted, {strKey});
        return false;
    };
    std::string strClass;
    if (!trusted(kMdeClassKey) || ReadRegString(kMdeClassKey, "(Default)", strClass) != 0) {
        ShowMessage(kMsgNotRegistered);
        return 1;
    }
    std::string strTemplate;
    const std::string strCommandKey = "SOFTWARE\\Classes\\" + strClass + "\\Shell\\Open\\Command";
    if (!trusted(strCommandKey) || ReadRegString(strCommandKey, "(Default)", strTemplate) != 0) {
        ShowMessage(kMsgNotRegistered);
        return 1;
    }
    *pbPlaced = CCommandLine::Substitute(strTemplate, strPath, pArgv);
    return 0;
}

std::string CVardex_LoaderApp::PathToStart() {
    std::string strInstalled = FolderPrefix() + m_strAppFile;
    if (launcher::ChangeableByOthers(m_pEnv, strInstalled).empty()) {
        return strInstalled;  // no other account can change what was verified
    }
    // Another account may change the copy or a folder above it after it was verified: a
    // private copy of the very bytes is verified again and started instead.
    // NOLINTBEGIN(concurrency-mt-unsafe): the launcher has one thread
    const char* pszRuntime = std::getenv("XDG_RUNTIME_DIR");
    const char* pszHome = std::getenv("HOME");
    // NOLINTEND(concurrency-mt-unsafe)
    std::string strPrivate;
    if (pszRuntime != nullptr && pszRuntime[0] == '/') {
        strPrivate = std::string(pszRuntime) + "/Vardex_Loader";
    } else if (pszHome != nullptr && pszHome[0] == '/') {
        strPrivate = std::string(pszHome) + "/.cache/Vardex_Loader";
    } else {
        return std::string();
    }
    // One folder per installation (named by a digest of its folder), so that starts of two
    // installations by one account never copy over each other's front-end.
    for (const std::string& strFolder :
         {strPrivate, strPrivate + "/" + launcher::FolderDigest(FolderPrefix())}) {
        ::mkdir(strFolder.c_str(), 0700);
        struct stat st {};
        if (::lstat(strFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != m_pEnv->AccountId() || (st.st_mode & 077) != 0) {
            return std::string();
        }
        strPrivate = strFolder;
    }
    CDownloadsFolder folder(m_pEnv);
    if (!folder.Open(FolderPrefix())) {
        return std::string();
    }
    std::string strCopy = strPrivate + "/" + m_strAppFile;
    const platform::posix::CUniqueFd fd(folder.OpenForReading(m_strAppFile));
    const platform::posix::CUniqueFd signatureFd(
        folder.OpenForReading(m_strAppFile + kSignatureSuffix));
    if (!fd.IsOpen() || !signatureFd.IsOpen() || !launcher::CopyPrivately(fd.Get(), strCopy) ||
        !launcher::CopyPrivately(signatureFd.Get(), strCopy + kSignatureSuffix)) {
        return std::string();
    }
    const platform::posix::CUniqueFd copyFd(
        ::open(strCopy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const platform::posix::CUniqueFd copySignatureFd(
        ::open((strCopy + kSignatureSuffix).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const launcher::CFrontEndCheck check(m_publisher);
    const CMinisignVerifier::Result result =
        check.Open(copyFd.Get(), copySignatureFd.Get(),
                   launcher::Manifest::TrustedComment(m_strCurrentVersion, m_strAppFile));
    m_installedCheck = check.Last();
    if (result != CMinisignVerifier::kOk) {
        ReportInstalledRefused(result);
        return std::string();
    }
    return strCopy;
}

void CVardex_LoaderApp::LaunchFrontEnd() {
    std::vector<std::string> argv;
    bool bPlaced = false;
    if (ReadOpenCommand(FolderPrefix() + m_strAppFile, &argv, &bPlaced) != 0) {
        return;
    }
    const std::string strStart = PathToStart();
    if (strStart.empty()) {
        ShowMessage(kMsgLaunchFailed);
        return;
    }
    if (strStart != FolderPrefix() + m_strAppFile) {
        argv.clear();
        static_cast<void>(ReadOpenCommand(strStart, &argv, &bPlaced));
    }
    if (m_pEnv->StartProgram(argv) != 0) {
        ShowMessage(kMsgLaunchFailed);
    }
}
