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

    // Takes the lock on strPath, waiting at most nTimeoutMs (0: one attempt). Returns 0 when
    // held, 1 when the file cannot be opened or created, 2 when the wait ran out. *pbWaited
    // (when not null) tells whether another holder was met first. Locking an object that
    // already holds a lock releases the old one first.
    int Lock(const std::string& strPath, int nTimeoutMs, bool* pbWaited = nullptr);
    // Releases the lock; harmless when none is held.
    void Unlock();
    bool IsLocked() const { return m_nFd >= 0; }

private:
    int m_nFd;
};

}  // namespace platform
