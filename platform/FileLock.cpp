#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace platform {

CFileLock::CFileLock() : m_nFd(-1) {}

CFileLock::~CFileLock() {
    Unlock();
}

int CFileLock::Lock(const std::string& strPath, int nTimeoutMs, bool* pbWaited) {
    Unlock();
    if (pbWaited != nullptr) {
        *pbWaited = false;
    }
    const int nFd = ::open(strPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (nFd < 0) {
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        if (::flock(nFd, LOCK_EX | LOCK_NB) == 0) {
            m_nFd = nFd;
            return 0;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(nFd);
            return 1;
        }
        if (pbWaited != nullptr) {
            *pbWaited = true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(nFd);
            return 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void CFileLock::Unlock() {
    if (m_nFd >= 0) {
        ::flock(m_nFd, LOCK_UN);
        ::close(m_nFd);
        m_nFd = -1;
    }
}

}  // namespace platform
