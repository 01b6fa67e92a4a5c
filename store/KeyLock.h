// The writers' lock of one key of the settings store, and a set of such locks held together.
//
// Who locks. Only writers lock; readers never do. Every change replaces the key's value file
// by a rename (see store/SettingsStore.h), so a reader always finds a whole file, old or new,
// and no account that can merely read a key can make anyone wait.
//
// The lock file. Each key folder holds the lock file ".~lock" (a reserved name, so never a
// key). It is made by the first writer, with the key's owner and group and read and write
// bits for exactly the classes (owner, group, others) that may write the key's value file.
// A writer opens it for writing, so an account that may only read the key cannot open it and
// so cannot hold its lock. When the key's rights change (CSettingsStore::SetKeyAccess) the
// lock file is replaced by a new one with the new rights, so that an account that could
// write the key before, and kept the old file open, locks nothing. A lock counts only while
// the lock file's name still holds the very file locked: Acquire() checks that after the
// lock is had and otherwise locks the file now at that name, so two writers never hold two
// different files. The name is never left without a file while the key exists.
//
// Safe opening. The folder and the lock file are opened without following a link and without
// blocking (O_NOFOLLOW | O_NONBLOCK); anything but a regular file at the lock name (a
// folder, a FIFO, a device, a link) is refused with kErrInvalidData, at once.
//
// Acquire() opens the folder, opens (or makes) its lock file, waits at most nTimeoutMs for
// the lock, and checks that the path still names the folder it locked (a key deleted
// meanwhile is reported as missing). Unless bFollowLink is set, a folder that is a symbolic
// link is refused (kErrNotFound): key folders below the root are always real folders. The
// lock is released by Release() or the destructor. Not copyable.
//
// Several keys at once. CKeyWriteLocks holds the locks of several key folders for one
// thread (an import that must change all its keys or none). While it holds a folder's lock,
// a CKeyLock of the same thread on that folder borrows it instead of waiting for itself;
// another thread or process still waits. Locks are taken in the order of the folders' paths,
// so two holders of overlapping sets cannot wait for each other forever.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace store {

class CKeyLock {
public:
    static constexpr int kDefaultTimeoutMs = 10000;
    // The name of the lock file in every key folder.
    static constexpr const char* kLockFileName = ".~lock";

    CKeyLock() = default;
    CKeyLock(const CKeyLock&) = delete;
    CKeyLock& operator=(const CKeyLock&) = delete;
    ~CKeyLock();

    // Returns a settings-store result: kOk; kErrNotFound when the folder does not exist (or
    // went away); kErrAccessDenied when the folder may not be opened or the lock file not be
    // opened for writing or made; kErrInvalidData when something other than a regular file
    // stands at the lock name; kErrIo when the lock could not be had in time. On failure
    // nothing is held.
    //
    // bTakeOver (for a change of the key's rights by root): a lock held for the whole wait is
    // not a writer at work (a write holds it for a moment) but someone keeping writers out,
    // so the lock file is then replaced by a new one and that one is locked (waiting once
    // more); the holder of the old one holds nothing from then on.
    long Acquire(const std::string& strFolder, bool bFollowLink = false,
                 int nTimeoutMs = kDefaultTimeoutMs, bool bTakeOver = false);
    void Release();

    // The open folder (valid while held), for *at() calls and fsync.
    int Fd() const { return m_nFd; }
    // The open lock file (valid while held).
    int LockFd() const { return m_nLockFd; }

    // While held (not borrowed): puts a new lock file in place of the held one, with the
    // rights LockModeFor(nKeyMode) and the owner and group given (-1: unchanged, as far as
    // this account may give it away). Whoever still has the old one open, even one who was
    // a writer before and is not any more, holds nothing: a lock counts only while the name
    // holds the file locked. The lock held here stays until Release(). A settings-store
    // result.
    long ReplaceLockFile(mode_t nKeyMode, uid_t nOwner, gid_t nGroup);

    // The rights a lock file gets for a key whose value file (or, without one, folder) has
    // mode nKeyMode: read and write for each class that may write, nothing else.
    static mode_t LockModeFor(mode_t nKeyMode);

private:
    friend class CKeyWriteLocks;

    int m_nFd = -1;
    int m_nLockFd = -1;
    bool m_bBorrowed = false;  // the lock is held by this thread's CKeyWriteLocks
};

class CKeyWriteLocks {
public:
    CKeyWriteLocks() = default;
    CKeyWriteLocks(const CKeyWriteLocks&) = delete;
    CKeyWriteLocks& operator=(const CKeyWriteLocks&) = delete;
    ~CKeyWriteLocks();

    // Takes the lock of every folder in strFolders (absolute key folders; duplicates are
    // taken once), in path order, each waiting at most nTimeoutMs. kOk, or the first
    // failure as CKeyLock::Acquire() gives it, with nothing held and the failing folder in
    // *pstrFailed (when not null). Locking again releases what was held first.
    long Acquire(std::vector<std::string> strFolders, std::string* pstrFailed = nullptr,
                 int nTimeoutMs = CKeyLock::kDefaultTimeoutMs);
    void Release();
    std::size_t Count() const { return m_locks.size(); }

private:
    std::vector<std::unique_ptr<CKeyLock>> m_locks;
    std::vector<std::pair<dev_t, ino_t>> m_folders;
};

}  // namespace store
