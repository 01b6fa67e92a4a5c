#include "store/KeyFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "platform/AsciiCase.h"
#include "store/SettingsStore.h"

namespace store {

namespace {

constexpr mode_t kAncestorFolderMode = 0755;
// Room a key folder's path must leave below PATH_MAX for the store's own names: its value
// file's temporary name inside it, a new key's temporary folder or a deleted key's name
// beside it.
constexpr std::size_t kPathReserve = 32;

using platform::LowerAscii;

bool LessNoCase(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char ca = LowerAscii(a[i]);
        const char cb = LowerAscii(b[i]);
        if (ca != cb) {
            return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
        }
    }
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// A real folder (a symbolic link is not followed).
bool IsRealFolder(const std::string& strPath) {
    struct stat st {};
    return ::lstat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The root folder may be reached through a link the admin made.
bool IsFolder(const std::string& strPath) {
    struct stat st {};
    return ::stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Finds the subkey folder of strFolder named strName ignoring letter case. An exact match
// wins; otherwise the first match in sorted order.
long FindChild(const std::string& strFolder, const std::string& strName, std::string* pstrActual) {
    const std::string strExact = strFolder + "/" + strName;
    struct stat st {};
    if (::lstat(strExact.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *pstrActual = strName;
            return CSettingsStore::kOk;
        }
    } else if (errno == EACCES) {
        return CSettingsStore::kErrAccessDenied;
    }
    std::vector<std::string> names;
    const long nResult = ListSubFolders(strFolder, &names);
    if (nResult != CSettingsStore::kOk) {
        return nResult;
    }
    for (const std::string& strCandidate : names) {
        if (platform::EqualsIgnoringAsciiCase(strCandidate, strName)) {
            *pstrActual = strCandidate;
            return CSettingsStore::kOk;
        }
    }
    return CSettingsStore::kErrNotFound;
}

std::string JoinPath(const std::string& strBase, const std::string& strPart) {
    return strBase.empty() ? strPart : strBase + "\\" + strPart;
}

// Makes the new key folder strName in strParent together with its value file (no values,
// mode nMode): both are built under a reserved name and then renamed into place in one step,
// so that no one ever finds the new key without its rights, and a writer racing to make the
// same key cannot leave it with a value file of other rights. kOk with *pbExisted set when
// the key appeared meanwhile (then nothing of this call stays); kOk with it clear when the
// key was made here.
long MakeKeyFolder(const std::string& strParent, const std::string& strName,
                   const std::string& strKeyPath, mode_t nMode, bool* pbExisted) {
    *pbExisted = false;
    std::string strTemplate = strParent + "/" + kReservedPrefix + "new-XXXXXX";
    std::vector<char> name(strTemplate.begin(), strTemplate.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        return ErrnoResult(errno);
    }
    const std::string strTemp = name.data();
    auto discard = [&strTemp] {
        std::error_code ec;
        std::filesystem::remove_all(strTemp, ec);
    };
    const int nFd = ::open(strTemp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (nFd < 0) {
        const int nErrno = errno;
        discard();
        return ErrnoResult(nErrno);
    }
    long nResult =
        ::fchmod(nFd, FolderModeFor(nMode)) == 0 ? CSettingsStore::kOk : ErrnoResult(errno);
    if (nResult == CSettingsStore::kOk) {
        nResult = WriteValues(nFd, strKeyPath, {}, nMode & 0777, false, 0, 0);
    }
    ::close(nFd);
    if (nResult != CSettingsStore::kOk) {
        discard();
        return nResult;
    }
    const std::string strFinal = strParent + "/" + strName;
    int nRenamed =
        ::renameat2(AT_FDCWD, strTemp.c_str(), AT_FDCWD, strFinal.c_str(), RENAME_NOREPLACE);
    if (nRenamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: rename() replaces at most an empty
        // folder made at the very same moment.
        struct stat st {};
        nRenamed = ::lstat(strFinal.c_str(), &st) == 0
                       ? (errno = EEXIST, -1)
                       : ::rename(strTemp.c_str(), strFinal.c_str());
    }
    if (nRenamed != 0) {
        const int nErrno = errno;
        discard();
        if (nErrno == EEXIST || nErrno == ENOTEMPTY) {
            *pbExisted = true;
            return CSettingsStore::kOk;
        }
        return ErrnoResult(nErrno);
    }
    SyncFolder(strParent);
    return CSettingsStore::kOk;
}

// Whether the caller may make entries in strFolder, or, when it does not exist yet, in the
// nearest folder above it that does.
long MayCreateIn(std::string strFolder) {
    struct stat st {};
    while (::stat(strFolder.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return ErrnoResult(errno);
        }
        const std::size_t nSlash = strFolder.find_last_of('/');
        if (nSlash == std::string::npos || nSlash == 0) {
            strFolder = nSlash == 0 ? "/" : ".";
            break;
        }
        strFolder.erase(nSlash);
    }
    return ::faccessat(AT_FDCWD, strFolder.c_str(), W_OK | X_OK, AT_EACCESS) == 0
               ? CSettingsStore::kOk
               : CSettingsStore::kErrAccessDenied;
}

}  // namespace

long ErrnoResult(int nErrno) {
    switch (nErrno) {
        case EACCES:
        case EPERM:
        case EROFS:
            return CSettingsStore::kErrAccessDenied;
        case ENOENT:
        case ENOTDIR:
            return CSettingsStore::kErrNotFound;
        default:
            return CSettingsStore::kErrIo;
    }
}

mode_t FolderModeFor(mode_t nFileMode) {
    const mode_t nBits = nFileMode & 0777;
    return nBits | ((nBits & 0444) >> 2) | 0700;
}

bool IsReservedName(const std::string& strName) {
    return strName.compare(0, 2, kReservedPrefix) == 0 ||
           platform::EqualsIgnoringAsciiCase(strName, kValueFile);
}

long SplitPath(const std::string& strPath, std::vector<std::string>* pParts) {
    pParts->clear();
    if (strPath.empty()) {
        return CSettingsStore::kOk;
    }
    std::size_t nPos = 0;
    for (;;) {
        const std::size_t nSep = strPath.find('\\', nPos);
        std::string strPart = strPath.substr(nPos, nSep == std::string::npos ? nSep : nSep - nPos);
        if (CSettingsStore::CheckKeyName(strPart) != CSettingsStore::kOk) {
            return CSettingsStore::kErrBadPath;
        }
        pParts->push_back(std::move(strPart));
        if (nSep == std::string::npos) {
            return CSettingsStore::kOk;
        }
        nPos = nSep + 1;
    }
}

// Opens a key folder for reading its value file, without any lock: every change replaces
// the file by a rename, so what is read is a whole file. Only the root folder may be a link.
long OpenKeyFolder(const std::string& strFolder, bool bRoot, platform::posix::CUniqueFd* pFolder) {
    pFolder->Reset(::open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC |
                                                 (bRoot ? 0 : O_NOFOLLOW)));
    if (pFolder->IsOpen()) {
        return CSettingsStore::kOk;
    }
    return errno == ELOOP ? CSettingsStore::kErrNotFound : ErrnoResult(errno);
}

// The subkeys (folder names) of a key folder, sorted ignoring case.
long ListSubFolders(const std::string& strFolder, std::vector<std::string>* pNames) {
    pNames->clear();
    DIR* pDir = ::opendir(strFolder.c_str());
    if (pDir == nullptr) {
        return ErrnoResult(errno);
    }
    while (const dirent* pEntry = ::readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        if (strName == "." || strName == ".." || IsReservedName(strName)) {
            continue;
        }
        if (pEntry->d_type == DT_DIR ||
            (pEntry->d_type == DT_UNKNOWN && IsRealFolder(strFolder + "/" += strName))) {
            pNames->push_back(strName);
        }
    }
    ::closedir(pDir);
    std::sort(pNames->begin(), pNames->end(), LessNoCase);
    return CSettingsStore::kOk;
}

// Reads the value file of a key folder. A missing file is a key without values; its rights
// are then those of the folder. The file is opened without following a link and without
// waiting for a FIFO's other end; anything but a regular file is refused (kErrInvalidData).
long ReadValues(int nDirFd, std::vector<CValueFile::Value>* pValues, struct stat* pStat,
                bool* pbHasFile) {
    pValues->clear();
    *pbHasFile = false;
    platform::posix::CUniqueFd valueFile(
        ::openat(nDirFd, kValueFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!valueFile.IsOpen()) {
        if (errno == ELOOP || errno == ENXIO) {
            return CSettingsStore::kErrInvalidData;  // a link or a socket is not a value file
        }
        if (errno == ENOENT) {
            return ::fstat(nDirFd, pStat) == 0 ? CSettingsStore::kOk : CSettingsStore::kErrIo;
        }
        return ErrnoResult(errno);
    }
    if (::fstat(valueFile.Get(), pStat) != 0) {
        return CSettingsStore::kErrIo;
    }
    if (!S_ISREG(pStat->st_mode) ||
        static_cast<std::uint64_t>(pStat->st_size) > CValueFile::kMaxFileSize) {
        return CSettingsStore::kErrInvalidData;
    }
    std::string strText;
    switch (platform::posix::ReadToEnd(valueFile.Get(), CValueFile::kMaxFileSize, &strText)) {
        case platform::posix::ReadOutcome::kOk:
            break;
        case platform::posix::ReadOutcome::kReadFailed:
            return CSettingsStore::kErrIo;
        case platform::posix::ReadOutcome::kTooLarge:
            return CSettingsStore::kErrInvalidData;
    }
    valueFile.Reset();
    *pbHasFile = true;
    return CValueFile::Parse(strText, pValues);
}

// Replaces the value file of a locked key folder: temporary file, flush, rename, flush of
// the folder. bKeepOwner: give the new file nOwner/nGroup (as far as the caller may). Values
// the file could not carry, or that would make it larger than the store reads, are refused
// before anything is written.
long WriteValues(int nDirFd, const std::string& strKeyPath,
                 const std::vector<CValueFile::Value>& values, mode_t nMode, bool bKeepOwner,
                 uid_t nOwner, gid_t nGroup) {
    std::string strText;
    const long nChecked = CValueFile::FormatChecked(strKeyPath, values, &strText);
    if (nChecked != CSettingsStore::kOk) {
        return nChecked;
    }
    platform::posix::ReplaceOptions options;
    options.nMode = nMode;
    options.strTempPrefix = std::string(kValueFile) + kReservedPrefix;
    if (bKeepOwner) {
        options.prepare = [nOwner, nGroup](int nFd) {
            struct stat st {};
            if (::fstat(nFd, &st) == 0 && (st.st_uid != nOwner || st.st_gid != nGroup)) {
                // Without the right to give the file away, at least keep its group.
                if (::fchown(nFd, nOwner, nGroup) != 0) {
                    static_cast<void>(::fchown(nFd, static_cast<uid_t>(-1), nGroup));
                }
            }
        };
    }
    const int nErrno = platform::posix::ReplaceFileDurably(nDirFd, kValueFile, strText, options);
    return nErrno == 0 ? CSettingsStore::kOk : ErrnoResult(nErrno);
}

void SyncFolder(const std::string& strFolder) {
    const int nFd = ::open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nFd >= 0) {
        static_cast<void>(::fsync(nFd));
        ::close(nFd);
    }
}

// Whether the key folder that parts name below strBase leaves room for the store's names.
bool FitsPathMax(const std::string& strBase, const std::vector<std::string>& parts) {
    std::size_t nLength = strBase.size();
    for (const std::string& strPart : parts) {
        nLength += 1 + strPart.size();
    }
    return nLength + kPathReserve < PATH_MAX;
}

long ResolveKey(const std::string& strBaseFolder, const std::string& strBasePath,
                const std::vector<std::string>& parts, const ResolveOptions& options,
                ResolvedKey* pKey) {
    if (options.bSubkeyOnly && parts.empty()) {
        return CSettingsStore::kErrBadPath;
    }
    const bool bCreate = options.bCreate;
    std::string strFolder = strBaseFolder;
    std::string strPath = strBasePath;
    pKey->bCreated = false;
    if (!FitsPathMax(strFolder, parts)) {
        return CSettingsStore::kErrPathTooLong;
    }
    // Only a root is made on demand; a key deleted under an open handle stays gone.
    if (bCreate && strBasePath.empty() && !IsFolder(strFolder)) {
        std::error_code ec;
        std::filesystem::create_directories(strFolder, ec);
        if (ec) {
            return ErrnoResult(ec.value());
        }
        ::chmod(strFolder.c_str(), kAncestorFolderMode);
        SyncFolder(std::filesystem::path(strFolder).parent_path().string());
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool bLast = i + 1 == parts.size();
        std::string strActual;
        long nResult = FindChild(strFolder, parts[i], &strActual);
        if (nResult == CSettingsStore::kErrNotFound && bCreate && bLast) {
            bool bExisted = false;
            nResult = MakeKeyFolder(strFolder, parts[i], JoinPath(strPath, parts[i]), options.nMode,
                                    &bExisted);
            if (nResult == CSettingsStore::kOk && bExisted) {
                nResult = FindChild(strFolder, parts[i], &strActual);
            } else if (nResult == CSettingsStore::kOk) {
                pKey->bCreated = true;
                strActual = parts[i];
            }
        } else if (nResult == CSettingsStore::kErrNotFound && bCreate) {
            const std::string strNew = strFolder + "/" + parts[i];
            if (::mkdir(strNew.c_str(), 0700) == 0) {
                if (::chmod(strNew.c_str(), kAncestorFolderMode) != 0) {
                    return ErrnoResult(errno);
                }
                SyncFolder(strFolder);  // the new folder's name survives a crash
                strActual = parts[i];
                nResult = CSettingsStore::kOk;
            } else if (errno == EEXIST) {
                nResult = FindChild(strFolder, parts[i], &strActual);
            } else {
                return ErrnoResult(errno);
            }
        }
        if (nResult != CSettingsStore::kOk) {
            return nResult;
        }
        strFolder += "/" + strActual;
        strPath = JoinPath(strPath, strActual);
    }
    if (parts.empty() && !IsFolder(strFolder)) {
        return CSettingsStore::kErrNotFound;
    }
    pKey->strFolder = strFolder;
    pKey->strKeyPath = strPath;
    return CSettingsStore::kOk;
}

long CheckKeyWritable(const std::string& strPath, bool bRecreated) {
    std::vector<std::string> parts;
    long nResult = SplitPath(strPath, &parts);
    if (nResult != CSettingsStore::kOk || parts.empty()) {
        return nResult != CSettingsStore::kOk
                   ? nResult
                   : CSettingsStore::kErrAccessDenied;  // the root holds no values
    }
    std::string strFolder = CSettingsStore::RootFolder();
    if (!FitsPathMax(strFolder, parts)) {
        return CSettingsStore::kErrPathTooLong;
    }
    if (!IsFolder(strFolder)) {
        return MayCreateIn(strFolder);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (bRecreated && i + 1 == parts.size()) {
            return MayCreateIn(strFolder);
        }
        std::string strActual;
        nResult = FindChild(strFolder, parts[i], &strActual);
        if (nResult == CSettingsStore::kErrNotFound) {
            // Something else of that very name (a file, a link) stops the key being made.
            struct stat st {};
            if (::lstat((strFolder + "/" + parts[i]).c_str(), &st) == 0) {
                return CSettingsStore::kErrNotFound;
            }
            return MayCreateIn(strFolder);
        }
        if (nResult != CSettingsStore::kOk) {
            return nResult;
        }
        strFolder += "/" + strActual;
    }
    const std::string strFile = strFolder + "/" + kValueFile;
    struct stat st {};
    if (::lstat(strFile.c_str(), &st) == 0 &&
        ::faccessat(AT_FDCWD, strFile.c_str(), W_OK, AT_EACCESS) != 0) {
        return CSettingsStore::kErrAccessDenied;
    }
    return ::faccessat(AT_FDCWD, strFolder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) == 0
               ? CSettingsStore::kOk
               : CSettingsStore::kErrAccessDenied;
}

long CheckKeyDeletable(const std::string& strPath) {
    std::vector<std::string> parts;
    long nResult = SplitPath(strPath, &parts);
    if (nResult != CSettingsStore::kOk) {
        return nResult;
    }
    ResolvedKey key;
    nResult = ResolveKey(CSettingsStore::RootFolder(), "", parts, {.bSubkeyOnly = true}, &key);
    if (nResult == CSettingsStore::kErrNotFound) {
        return CSettingsStore::kOk;
    }
    if (nResult != CSettingsStore::kOk) {
        return nResult;
    }
    const std::string& strFolder = key.strFolder;
    const std::string strParent = strFolder.substr(0, strFolder.rfind('/'));
    if (::faccessat(AT_FDCWD, strFolder.c_str(), R_OK, AT_EACCESS) != 0) {
        return CSettingsStore::kErrAccessDenied;
    }
    return MayCreateIn(strParent);
}

}  // namespace store
