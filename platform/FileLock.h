// An advisory, exclusive lock on a file, held by one process at a time.
//
// The lock file is created when missing (mode 0644) and never removed: removing it would
// let two processes lock two different files of the same name. It is opened for reading
// only, so every account that may read it can take the lock, whoever created it. The lock is tied
// to the open descriptor (opened with close-on-exec, so a started program never inherits it) and
// ends with Unlock(), the object's destruction, or the end of the process, however it
// ends, so a killed holder never leaves the lock taken.
#pragma once

#include <string>

namespace platform {

class CFileLock {
public:
    CFileLock();
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;
    ~CFileLock();

    // What Lock() achieved.
    enum ELockResult : int {
        kLocked = 0,      // the lock is held
        kCannotOpen = 1,  // the lock file cannot be opened or created (or not be locked)
        kTimedOut = 2,    // another holder kept it for the whole wait
    };

    // Takes the lock on strPath, waiting at most nTimeoutMs (0: one attempt). *pbWaited (when
    // not null) tells whether another holder was met first. Locking an object that already
    // holds a lock releases the old one first.
    ELockResult Lock(const std::string& strPath, int nTimeoutMs, bool* pbWaited = nullptr);
    // Releases the lock; harmless when none is held.
    void Unlock();

private:
    int m_nFd;
};

}  // namespace platform
