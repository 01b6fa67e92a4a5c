/*
 * Opens TCP connections and moves bytes over non-blocking sockets, so that a stalled peer ends a
 * wait with kTimedOut. Connect works on the descriptor made by Create, while ConnectToAny makes
 * its own sockets, races them and stores only the winner in m_nSocket. SendAll and Receive try the
 * system call first and poll through WaitFor only when it would block. The methods share just
 * m_nSocket, where -1 means closed; Create and ConnectToAny close the earlier descriptor before
 * anything else.
 */
#include "platform/TcpSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

// Milliseconds left until deadline, never negative.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    // The cast drops fractions: 1.9 ms left gives 1, and 0.9 ms gives 0, which makes poll check
    // once without waiting.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // poll takes a negative time as no limit, so a deadline already passed must become 0.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

CTcpSocket::CTcpSocket() : m_nSocket(-1) {}

CTcpSocket::~CTcpSocket() {
    Close();
}

bool CTcpSocket::Create() {
    Close();
    m_nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return m_nSocket >= 0;
}

void CTcpSocket::Close() {
    if (m_nSocket >= 0) {
        ::close(m_nSocket);
        // Forgetting the number keeps a second Close from closing an unrelated descriptor that has
        // since been given the same number.
        m_nSocket = -1;
    }
}

// Callers check for an open socket first: poll ignores a negative descriptor, so a closed socket
// would just use up the time.
long CTcpSocket::WaitFor(short nEvents, int nTimeoutMs) const {
    // Fixed once before the loop, so a signal does not restart the limit: with 1000 ms and an
    // interruption after 400, the next poll gets 600.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
    for (;;) {
        pollfd entry{};
        entry.fd = m_nSocket;
        entry.events = nEvents;
        const int nReady = ::poll(&entry, 1, RemainingMs(deadline));
        if (nReady > 0) {
            return 0;  // ready, or an error/hang-up that the next call reports
        }
        if (nReady == 0) {
            return kTimedOut;
        }
        if (errno != EINTR) {
            return kFailed;
        }
    }
}

long CTcpSocket::Connect(const std::string& strAddress, int nPort, int nTimeoutMs) {
    if (m_nSocket < 0 || nPort < 1 || nPort > 65535) {
        return kFailed;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(nPort));
    // Accepts numeric dotted addresses only; a host name gives 0 here and fails without a lookup.
    if (::inet_pton(AF_INET, strAddress.c_str(), &address.sin_addr) != 1) {
        return kFailed;
    }
    if (::connect(m_nSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return 0;
    }
    // After EINTR the connect goes on in the background just as with EINPROGRESS, so both wait for
    // its end instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) {
        return kFailed;
    }
    const long nWait = WaitFor(POLLOUT, nTimeoutMs);
    if (nWait != 0) {
        return nWait;
    }
    int nError = 0;
    socklen_t nLength = sizeof(nError);
    // Writable only means that the attempt is over. SO_ERROR tells how: 0 for connected, otherwise
    // the errno of the refusal.
    if (::getsockopt(m_nSocket, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0 || nError != 0) {
        return kFailed;
    }
    return 0;
}

// After a failure or time-out part of the data may already be out and the amount is not reported,
// so the caller cannot resume or repeat the send on this connection.
long CTcpSocket::SendAll(const void* pData, std::size_t nSize, int nTimeoutMs) {
    if (m_nSocket < 0) {
        return kFailed;
    }
    const char* pNext = static_cast<const char*>(pData);
    while (nSize > 0) {
        const ssize_t nSent = ::send(m_nSocket, pNext, nSize, MSG_NOSIGNAL);
        if (nSent > 0) {
            // send may take only part: of 10000 bytes with 4096 taken, the next round sends the
            // remaining 5904.
            pNext += nSent;
            nSize -= static_cast<std::size_t>(nSent);
            continue;
        }
        if (nSent < 0 && errno == EINTR) {
            continue;
        }
        if (nSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const long nWait = WaitFor(POLLOUT, nTimeoutMs);
            if (nWait != 0) {
                return nWait;
            }
            continue;
        }
        return kFailed;
    }
    return 0;
}

long CTcpSocket::Receive(void* pBuffer, std::size_t nSize, int nTimeoutMs) {
    // A zero size is refused because recv would return 0 for it, which callers read as the peer
    // having closed.
    if (m_nSocket < 0 || nSize == 0) {
        return kFailed;
    }
    for (;;) {
        const ssize_t nReceived = ::recv(m_nSocket, pBuffer, nSize, 0);
        if (nReceived >= 0) {
            return static_cast<long>(nReceived);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return kFailed;
        }
        const long nWait = WaitFor(POLLIN, nTimeoutMs);
        if (nWait != 0) {
            return nWait;
        }
    }
}

namespace {

// One attempt of ConnectToAny: a socket whose connect is in progress.
struct PendingConnect {
    int nSocket;
    // Position in the caller's address list, kept here because positions in the pending list shift
    // as attempts fail.
    std::size_t nIndex;
};

// Starts a non-blocking connect to address, port nPort. The socket, or -1 with *pnError when
// the attempt failed at once.
int StartConnect(const NetAddress& address, int nPort, bool* pbConnected, int* pnError) {
    // Large and aligned enough for both families, and zeroed so that fields not set below, such as
    // the IPv6 scope, are 0.
    sockaddr_storage storage{};
    socklen_t nLength = 0;
    if (address.nFamily == AF_INET6) {
        auto* pAddress = reinterpret_cast<sockaddr_in6*>(&storage);
        pAddress->sin6_family = AF_INET6;
        pAddress->sin6_port = htons(static_cast<std::uint16_t>(nPort));
        // Copied without byte swapping, so the bytes must already be in network order; IPv4 uses
        // the first 4.
        std::memcpy(&pAddress->sin6_addr, address.bytes.data(), 16);
        nLength = sizeof(sockaddr_in6);
    } else {
        auto* pAddress = reinterpret_cast<sockaddr_in*>(&storage);
        pAddress->sin_family = AF_INET;
        pAddress->sin_port = htons(static_cast<std::uint16_t>(nPort));
        std::memcpy(&pAddress->sin_addr, address.bytes.data(), 4);
        nLength = sizeof(sockaddr_in);
    }
    const int nSocket = ::socket(address.nFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nSocket < 0) {
        *pnError = errno;
        return -1;
    }
    *pbConnected = ::connect(nSocket, reinterpret_cast<const sockaddr*>(&storage), nLength) == 0;
    if (*pbConnected || errno == EINPROGRESS || errno == EINTR) {
        return nSocket;
    }
    *pnError = errno;
    ::close(nSocket);
    return -1;
}

}  // namespace

// Each round either starts one attempt or polls those pending. With a stagger of 250 ms and a
// silent first address, the second starts at 250; if it connects at 300 it wins and the first is
// closed. *pnError has a meaning only when the result is not 0, since it is preset and keeps
// earlier failures.
long CTcpSocket::ConnectToAny(const std::vector<NetAddress>& addresses, int nPort, int nTimeoutMs,
                              int nStaggerMs, std::size_t* pnUsed, int* pnError) {
    Close();
    *pnUsed = 0;
    *pnError = ECONNREFUSED;
    if (addresses.empty() || nPort < 1 || nPort > 65535) {
        return kFailed;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
    std::vector<PendingConnect> pending;
    std::size_t nNext = 0;
    auto nextStart = Clock::now();
    auto closeAll = [&pending]() {
        for (const PendingConnect& attempt : pending) {
            ::close(attempt.nSocket);
        }
        pending.clear();
    };
    for (;;) {
        const auto now = Clock::now();
        // Comes before the deadline check, so the first address gets its attempt even with a time
        // limit of 0.
        if (nNext < addresses.size() && (pending.empty() || now >= nextStart)) {
            bool bConnected = false;
            *pnUsed = nNext;
            const int nSocket = StartConnect(addresses[nNext], nPort, &bConnected, pnError);
            ++nNext;
            if (nSocket >= 0 && bConnected) {
                closeAll();
                m_nSocket = nSocket;
                return 0;
            }
            if (nSocket >= 0) {
                pending.push_back({nSocket, nNext - 1});
                nextStart = now + std::chrono::milliseconds(nStaggerMs);
            }
            continue;  // a failed start goes on with the next address at once
        }
        if (pending.empty()) {
            return kFailed;  // every address failed
        }
        if (now >= deadline) {
            closeAll();
            *pnError = ETIMEDOUT;
            return kTimedOut;
        }
        // Sleeps until the deadline or the next start, whichever is earlier; once no address is
        // left to start, only the deadline counts.
        auto waitUntil = deadline;
        if (nNext < addresses.size() && nextStart < waitUntil) {
            waitUntil = nextStart;
        }
        // Built in the order of pending, so index i means the same attempt in both lists.
        std::vector<pollfd> entries;
        entries.reserve(pending.size());
        for (const PendingConnect& attempt : pending) {
            entries.push_back({attempt.nSocket, POLLOUT, 0});
        }
        const int nReady = ::poll(entries.data(), entries.size(), RemainingMs(waitUntil));
        // After EINTR the revents are still the 0 set above, so the loop below skips every entry
        // and the next round computes its times anew.
        if (nReady < 0 && errno != EINTR) {
            *pnError = errno;
            closeAll();
            return kFailed;
        }
        // Runs backwards because failed attempts are erased on the way: removing index 1 of 3
        // shifts only index 2, already handled, and index 0 still matches.
        for (std::size_t i = entries.size(); i-- > 0;) {
            if (entries[i].revents == 0) {
                continue;
            }
            int nError = 0;
            socklen_t nLength = sizeof(nError);
            if (::getsockopt(entries[i].fd, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0) {
                nError = errno;
            }
            if (nError == 0) {
                *pnUsed = pending[i].nIndex;
                m_nSocket = pending[i].nSocket;
                // The winner leaves the list before closeAll, which would otherwise close the
                // descriptor that m_nSocket now holds.
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                closeAll();
                return 0;
            }
            *pnError = nError;
            ::close(pending[i].nSocket);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
            nextStart = Clock::now();  // a failure starts the next address at once
        }
    }
}

}  // namespace platform
