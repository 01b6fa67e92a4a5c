#include "store/KeyLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>

#include "platform/PosixFile.h"
#include "store/SettingsStore.h"

namespace store {

namespace {

// The folders whose locks this thread's CKeyWriteLocks hold, with the lock file open.
struct BorrowedLock {
    dev_t nDev;
    ino_t nIno;
    int nLockFd;
};
thread_local std::vector<BorrowedLock> t_borrowable;

long OpenErrorResult(int nErrno) {
    if (nErrno == EACCES || nErrno == EPERM) {
        return CSettingsStore::kErrAccessDenied;
    }
    return nErrno == ENOENT || nErrno == ENOTDIR || nErrno == ELOOP ? CSettingsStore::kErrNotFound
                                                                    : CSettingsStore::kErrIo;
}

// Makes the lock file of the folder nDirFd when it has none (or, bReplace, in place of the
// one there): built under a temporary name with its final rights and linked (renamed) into
// place, so no writer ever finds it with rights it was not meant to have. Without bReplace
// a lock file another writer made meanwhile is kept.
int MakeLockFile(int nDirFd, bool bReplace = false) {
    struct stat st {};
    if (::fstatat(nDirFd, "values.reg", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        if (::fstat(nDirFd, &st) != 0) {
            return errno;
        }
        st.st_mode &= ~static_cast<mode_t>(0111);
    }
    platform::posix::ReplaceOptions options;
    options.nMode = CKeyLock::LockModeFor(st.st_mode);
    options.bReplace = bReplace;
    options.strTempPrefix = std::string(CKeyLock::kLockFileName) + ".~";
    const uid_t nOwner = st.st_uid;
    const gid_t nGroup = st.st_gid;
    options.prepare = [nOwner, nGroup](int nFd) {
        if (::fchown(nFd, nOwner, nGroup) != 0) {
            static_cast<void>(::fchown(nFd, static_cast<uid_t>(-1), nGroup));
        }
    };
    const int nErrno =
        platform::posix::ReplaceFileDurably(nDirFd, CKeyLock::kLockFileName, "", options);
    return nErrno == EEXIST ? 0 : nErrno;
}

// Opens the lock file of the folder nDirFd for writing, making it when missing. The open
// neither follows a link nor waits for a FIFO's other end; only a regular file is kept.
long OpenLockFile(int nDirFd, int* pnFd) {
    for (int nTry = 0; nTry < 2; ++nTry) {
        platform::posix::CUniqueFd lockFile(::openat(nDirFd, CKeyLock::kLockFileName,
                                                     O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!lockFile.IsOpen()) {
            if (errno == ENOENT && nTry == 0) {
                const int nErrno = MakeLockFile(nDirFd);
                if (nErrno != 0) {
                    return OpenErrorResult(nErrno) == CSettingsStore::kErrNotFound
                               ? CSettingsStore::kErrIo
                               : OpenErrorResult(nErrno);
                }
                continue;
            }
            if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
                return CSettingsStore::kErrInvalidData;  // a link, a folder, a lone socket
            }
            return OpenErrorResult(errno) == CSettingsStore::kErrNotFound ? CSettingsStore::kErrIo
                                                                          : OpenErrorResult(errno);
        }
        struct stat st {};
        if (::fstat(lockFile.Get(), &st) != 0) {
            return CSettingsStore::kErrIo;
        }
        if (!S_ISREG(st.st_mode)) {
            return CSettingsStore::kErrInvalidData;
        }
        *pnFd = lockFile.Release();
        return CSettingsStore::kOk;
    }
    return CSettingsStore::kErrIo;
}

}  // namespace

long CKeyLock::ReplaceLockFile(mode_t nKeyMode, uid_t nOwner, gid_t nGroup) {
    if (m_nFd < 0) {
        return CSettingsStore::kErrInvalidHandle;
    }
    assert(m_nLockFd >= 0);
    if (m_bBorrowed) {
        // Held by this thread's CKeyWriteLocks, which must keep holding what it locked.
        return ::fchown(m_nLockFd, nOwner, nGroup) == 0 &&
                       ::fchmod(m_nLockFd, LockModeFor(nKeyMode)) == 0
                   ? CSettingsStore::kOk
                   : OpenErrorResult(errno);
    }
    platform::posix::ReplaceOptions options;
    options.nMode = LockModeFor(nKeyMode);
    options.strTempPrefix = std::string(kLockFileName) + ".~";
    options.prepare = [nOwner, nGroup](int nFd) {
        if (::fchown(nFd, nOwner, nGroup) != 0) {
            static_cast<void>(::fchown(nFd, static_cast<uid_t>(-1), nGroup));
        }
    };
    const int nErrno = platform::posix::ReplaceFileDurably(m_nFd, kLockFileName, "", options);
    return nErrno == 0 ? CSettingsStore::kOk : OpenErrorResult(nErrno);
}

mode_t CKeyLock::LockModeFor(mode_t nKeyMode) {
    mode_t nMode = 0;
    for (const mode_t nWrite : {S_IWUSR, S_IWGRP, S_IWOTH}) {
        if ((nKeyMode & nWrite) != 0) {
            nMode |= nWrite | (nWrite << 1);  // the class's write and read bits
        }
    }
    return nMode;
}

CKeyLock::~CKeyLock() {
    Release();
}

void CKeyLock::Release() {
    // Held means both the folder and the lock file open; only a held lock is borrowed.
    assert((m_nFd >= 0) == (m_nLockFd >= 0));
    assert(!m_bBorrowed || m_nFd >= 0);
    if (m_nLockFd >= 0 && !m_bBorrowed) {
        ::close(m_nLockFd);  // drops the lock
    }
    if (m_nFd >= 0) {
        ::close(m_nFd);
    }
    m_nLockFd = -1;
    m_nFd = -1;
    m_bBorrowed = false;
}

long CKeyLock::Acquire(const std::string& strFolder, bool bFollowLink, int nTimeoutMs,
                       bool bTakeOver) {
    Release();
    platform::posix::CUniqueFd folder(
        ::open(strFolder.c_str(),
               O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (bFollowLink ? 0 : O_NOFOLLOW)));
    if (!folder.IsOpen()) {
        return OpenErrorResult(errno);
    }
    struct stat stLocked {};
    if (::fstat(folder.Get(), &stLocked) != 0) {
        return CSettingsStore::kErrIo;
    }
    const auto borrowed = std::find_if(
        t_borrowable.begin(), t_borrowable.end(),
        [&](const auto& b) { return b.nDev == stLocked.st_dev && b.nIno == stLocked.st_ino; });
    if (borrowed != t_borrowable.end()) {
        m_nLockFd = borrowed->nLockFd;
        m_bBorrowed = true;
        m_nFd = folder.Release();
        return CSettingsStore::kOk;
    }
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(nTimeoutMs, 0));
    platform::posix::CUniqueFd lockFile;
    for (;;) {
        int nLockFd = -1;
        const long nOpened = OpenLockFile(folder.Get(), &nLockFd);
        if (nOpened != CSettingsStore::kOk) {
            return nOpened;
        }
        lockFile.Reset(nLockFd);
        const auto nLeftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())
                                 .count();
        const platform::posix::FlockOutcome outcome = platform::posix::WaitForFlock(
            lockFile.Get(), LOCK_EX, static_cast<int>(std::max<long long>(nLeftMs, 0)));
        if (outcome == platform::posix::FlockOutcome::kTimedOut && bTakeOver) {
            bTakeOver = false;  // once
            const int nErrno = MakeLockFile(folder.Get(), true);
            if (nErrno != 0) {
                return OpenErrorResult(nErrno);
            }
            deadline = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::max(nTimeoutMs, 0));
            continue;
        }
        if (outcome != platform::posix::FlockOutcome::kLocked) {
            return CSettingsStore::kErrIo;
        }
        // A change of the key's rights replaces the lock file (so that a descriptor opened
        // while others could still write the key locks nothing any more): the lock counts
        // only while the name still holds the file locked.
        struct stat stHeld {};
        struct stat stNamed {};
        if (::fstat(lockFile.Get(), &stHeld) == 0 &&
            ::fstatat(folder.Get(), kLockFileName, &stNamed, AT_SYMLINK_NOFOLLOW) == 0 &&
            stHeld.st_ino == stNamed.st_ino && stHeld.st_dev == stNamed.st_dev) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return CSettingsStore::kErrIo;
        }
    }
    // The key may have been deleted (its folder moved away) while we waited.
    struct stat stNow {};
    const int nStat =
        bFollowLink ? ::stat(strFolder.c_str(), &stNow) : ::lstat(strFolder.c_str(), &stNow);
    if (nStat != 0 || stLocked.st_ino != stNow.st_ino || stLocked.st_dev != stNow.st_dev) {
        return CSettingsStore::kErrNotFound;
    }
    m_nFd = folder.Release();
    m_nLockFd = lockFile.Release();
    return CSettingsStore::kOk;
}

CKeyWriteLocks::~CKeyWriteLocks() {
    Release();
}

void CKeyWriteLocks::Release() {
    for (const std::pair<dev_t, ino_t>& folder : m_folders) {
        std::erase_if(t_borrowable, [&folder](const BorrowedLock& b) {
            return b.nDev == folder.first && b.nIno == folder.second;
        });
    }
    m_folders.clear();
    m_locks.clear();
}

long CKeyWriteLocks::Acquire(std::vector<std::string> strFolders, std::string* pstrFailed,
                             int nTimeoutMs) {
    Release();
    std::sort(strFolders.begin(), strFolders.end());
    strFolders.erase(std::unique(strFolders.begin(), strFolders.end()), strFolders.end());
    for (const std::string& strFolder : strFolders) {
        auto lock = std::make_unique<CKeyLock>();
        const long nResult = lock->Acquire(strFolder, false, nTimeoutMs);
        if (nResult != CSettingsStore::kOk) {
            if (pstrFailed != nullptr) {
                *pstrFailed = strFolder;
            }
            Release();
            return nResult;
        }
        struct stat st {};
        if (::fstat(lock->Fd(), &st) != 0) {
            Release();
            return CSettingsStore::kErrIo;
        }
        if (lock->m_bBorrowed) {
            continue;  // the same folder under another name: already held
        }
        t_borrowable.push_back({st.st_dev, st.st_ino, lock->LockFd()});
        m_folders.emplace_back(st.st_dev, st.st_ino);
        m_locks.push_back(std::move(lock));
    }
    // One lock per distinct folder, each lendable to this thread's CKeyLocks.
    assert(m_locks.size() == m_folders.size());
    return CSettingsStore::kOk;
}

}  // namespace store
