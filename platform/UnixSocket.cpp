/*
 * Creates and uses local stream sockets as plain descriptors that the caller owns and must close.
 * A server takes its listener from TakeActivatedListener or Listen and passes it to Accept; a
 * client starts with Connect. Both ends then use SetTimeouts, PeerCredentials, ReadLine and
 * SendAll on the connection. Those connections are in blocking mode, so the limits set by
 * SetTimeouts are what ends a stalled read or send.
 */
#include "platform/UnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// The first descriptor systemd passes.
constexpr int kFirstActivatedFd = 3;

bool MakeAddress(const std::string& strPath, sockaddr_un* pAddress) {
    std::memset(pAddress, 0, sizeof(*pAddress));
    pAddress->sun_family = AF_UNIX;
    // The path needs room for its terminating NUL: where sun_path has 108 bytes, 107 characters
    // fit. An embedded NUL is refused because the system would see a shorter path than the caller
    // gave.
    if (strPath.empty() || strPath.size() >= sizeof(pAddress->sun_path) ||
        strPath.find('\0') != std::string::npos) {
        return false;
    }
    std::memcpy(pAddress->sun_path, strPath.c_str(), strPath.size() + 1);
    return true;
}

}  // namespace

// Gives the listener only once: the variables are removed whatever the outcome, so a later call
// returns -1 and child processes do not inherit them.
int CUnixSocket::TakeActivatedListener() {
    // NOLINTBEGIN(concurrency-mt-unsafe): read once, before any thread is started
    const char* pszPid = std::getenv("LISTEN_PID");
    const char* pszFds = std::getenv("LISTEN_FDS");
    const bool bOurs = pszPid != nullptr && pszFds != nullptr &&
                       std::strtol(pszPid, nullptr, 10) == static_cast<long>(::getpid()) &&
                       std::strtol(pszFds, nullptr, 10) >= 1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // NOLINTEND(concurrency-mt-unsafe)
    if (!bOurs) {
        return -1;
    }
    // The variables only announce a descriptor; this checks that number 3 is open and a socket
    // before it is handed out.
    struct stat st {};
    if (::fstat(kFirstActivatedFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return -1;
    }
    // The descriptor arrives open across exec, so the flag is set here to keep it from programs
    // started later.
    static_cast<void>(::fcntl(kFirstActivatedFd, F_SETFD, FD_CLOEXEC));
    return kFirstActivatedFd;
}

int CUnixSocket::Listen(const std::string& strPath, mode_t nMode, int* pnErrno) {
    sockaddr_un address{};
    if (!MakeAddress(strPath, &address)) {
        *pnErrno = ENAMETOOLONG;
        return -1;
    }
    struct stat st {};
    // bind fails on an existing path, so a socket found there is removed first. lstat does not
    // follow links, so a symbolic link counts as a non-socket and is refused like a regular file.
    if (::lstat(strPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *pnErrno = EEXIST;
            return -1;
        }
        ::unlink(strPath.c_str());
    }
    const int nFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nFd < 0) {
        *pnErrno = errno;
        return -1;
    }
    // Made with no rights at all, then given nMode: never reachable with wider rights.
    const mode_t nOldMask = ::umask(0777);
    const int nBound = ::bind(nFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // Kept apart because the calls after bind could replace errno. The mask belongs to the whole
    // process, so it is put back before the result is looked at, on failure too.
    const int nBindErrno = errno;
    ::umask(nOldMask);
    // Stops at the first step that fails, so errno belongs to that step. The mode is set before
    // listen, so no connection is accepted under other rights.
    if (nBound != 0 || ::chmod(strPath.c_str(), nMode) != 0 || ::listen(nFd, 64) != 0) {
        *pnErrno = nBound != 0 ? nBindErrno : errno;
        ::close(nFd);
        return -1;
    }
    return nFd;
}

int CUnixSocket::Connect(const std::string& strPath, int nTimeoutMs, int* pnErrno) {
    sockaddr_un address{};
    if (!MakeAddress(strPath, &address)) {
        *pnErrno = ENAMETOOLONG;
        return -1;
    }
    const int nFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nFd < 0) {
        *pnErrno = errno;
        return -1;
    }
    if (::connect(nFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // A full backlog makes a local connect wait (EAGAIN with a non-blocking socket).
        if (errno != EAGAIN && errno != EINPROGRESS) {
            *pnErrno = errno;
            ::close(nFd);
            return -1;
        }
        pollfd pfd{nFd, POLLOUT, 0};
        int nError = 0;
        socklen_t nLength = sizeof(nError);
        if (::poll(&pfd, 1, nTimeoutMs) != 1 ||
            ::getsockopt(nFd, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0 || nError != 0) {
            *pnErrno = nError != 0 ? nError : ETIMEDOUT;
            ::close(nFd);
            return -1;
        }
    }
    // Non-blocking mode serves only the connect; it is cleared here because ReadLine and SendAll
    // treat EAGAIN as a failure.
    const int nFlags = ::fcntl(nFd, F_GETFL);
    if (nFlags < 0 || ::fcntl(nFd, F_SETFL, nFlags & ~O_NONBLOCK) != 0) {
        *pnErrno = errno;
        ::close(nFd);
        return -1;
    }
    return nFd;
}

// A result of -1 with *pnErrno 0 means that no connection came this time, through a time-out, a
// signal or a caller that left, and the server may simply call again. A nonzero *pnErrno is a
// failure of the listener.
int CUnixSocket::Accept(int nListenFd, int nTimeoutMs, int* pnErrno) {
    *pnErrno = 0;
    pollfd pfd{nListenFd, POLLIN, 0};
    const int nReady = ::poll(&pfd, 1, nTimeoutMs);
    if (nReady <= 0) {
        *pnErrno = nReady < 0 && errno != EINTR ? errno : 0;
        return -1;
    }
    const int nFd = ::accept4(nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (nFd < 0) {
        // A caller that went away before it was accepted is no failure of the listener.
        *pnErrno = errno == ECONNABORTED || errno == EAGAIN || errno == EINTR ? 0 : errno;
    }
    return nFd;
}

// The kernel recorded these values when the connection was made, so they do not follow later
// changes in the peer, and its process may have ended since.
bool CUnixSocket::PeerCredentials(int nFd, uid_t* pnUid, pid_t* pnPid) {
    ucred credentials{};
    socklen_t nLength = sizeof(credentials);
    if (::getsockopt(nFd, SOL_SOCKET, SO_PEERCRED, &credentials, &nLength) != 0 ||
        nLength != sizeof(credentials)) {
        return false;
    }
    *pnUid = credentials.uid;
    *pnPid = credentials.pid;
    return true;
}

bool CUnixSocket::SetTimeouts(int nFd, int nReceiveTimeoutMs, int nSendTimeoutMs) {
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us. A value of
    // 0 means no limit to the system, not an immediate return.
    auto toTimeval = [](int nMs) {
        timeval tv{};
        tv.tv_sec = nMs / 1000;
        tv.tv_usec = static_cast<suseconds_t>(nMs % 1000) * 1000;
        return tv;
    };
    const timeval receive = toTimeval(nReceiveTimeoutMs);
    const timeval send = toTimeval(nSendTimeoutMs);
    return ::setsockopt(nFd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof(receive)) == 0 &&
           ::setsockopt(nFd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof(send)) == 0;
}

// pstrPending carries bytes received beyond the line into the next call, so each connection needs
// its own string, kept between calls. The line is returned without its LF; a CR before it stays.
bool CUnixSocket::ReadLine(int nFd, std::size_t nMaxBytes, std::string* pstrPending,
                           std::string* pstrLine) {
    for (;;) {
        const std::string::size_type nLf = pstrPending->find('\n');
        if (nLf != std::string::npos) {
            // The limit counts the LF: with nMaxBytes 8, seven characters and an LF pass, while
            // eight characters fail with or without one.
            if (nLf + 1 > nMaxBytes) {
                return false;
            }
            *pstrLine = pstrPending->substr(0, nLf);
            pstrPending->erase(0, nLf + 1);
            return true;
        }
        if (pstrPending->size() >= nMaxBytes) {
            return false;
        }
        char buffer[512];
        const ssize_t nRead = ::recv(nFd, buffer, sizeof(buffer), 0);
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        // The end of the stream, a reached receive limit and an error all give false; an
        // unfinished line stays in pstrPending.
        if (nRead <= 0) {
            return false;
        }
        pstrPending->append(buffer, static_cast<std::size_t>(nRead));
    }
}

bool CUnixSocket::SendAll(int nFd, const std::string& strText) {
    std::size_t nSent = 0;
    while (nSent < strText.size()) {
        const ssize_t n = ::send(nFd, strText.data() + nSent, strText.size() - nSent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A reached send limit shows as -1 with EAGAIN and ends here too; part of the text may
        // already have gone out.
        if (n <= 0) {
            return false;
        }
        nSent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace platform
