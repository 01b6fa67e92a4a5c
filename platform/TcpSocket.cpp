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

namespace platform {

namespace {

// Milliseconds left until deadline, never negative.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string DottedText(const in_addr& address) {
    char szText[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, szText, sizeof(szText)) == nullptr) {
        return std::string();
    }
    return szText;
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
        m_nSocket = -1;
    }
}

long CTcpSocket::WaitFor(short nEvents, int nTimeoutMs) const {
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
    if (::inet_pton(AF_INET, strAddress.c_str(), &address.sin_addr) != 1) {
        return kFailed;
    }
    if (::connect(m_nSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        return kFailed;
    }
    const long nWait = WaitFor(POLLOUT, nTimeoutMs);
    if (nWait != 0) {
        return nWait;
    }
    int nError = 0;
    socklen_t nLength = sizeof(nError);
    if (::getsockopt(m_nSocket, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0 || nError != 0) {
        return kFailed;
    }
    return 0;
}

long CTcpSocket::SendAll(const void* pData, std::size_t nSize, int nTimeoutMs) {
    if (m_nSocket < 0) {
        return kFailed;
    }
    const char* pNext = static_cast<const char*>(pData);
    while (nSize > 0) {
        const ssize_t nSent = ::send(m_nSocket, pNext, nSize, MSG_NOSIGNAL);
        if (nSent > 0) {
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

bool CTcpSocket::ParseDottedAddress(const std::string& strHost, std::string* pstrDotted) {
    in_addr address{};
    if (::inet_pton(AF_INET, strHost.c_str(), &address) != 1) {
        return false;
    }
    *pstrDotted = DottedText(address);
    return !pstrDotted->empty();
}

bool CTcpSocket::ResolveIPv4(const std::string& strHost, std::string* pstrDotted) {
    if (strHost.empty()) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    if (::getaddrinfo(strHost.c_str(), nullptr, &hints, &pResult) != 0 || pResult == nullptr) {
        return false;
    }
    bool bFound = false;
    for (const addrinfo* pEntry = pResult; pEntry != nullptr; pEntry = pEntry->ai_next) {
        if (pEntry->ai_family == AF_INET && pEntry->ai_addr != nullptr) {
            const auto* pAddress = reinterpret_cast<const sockaddr_in*>(pEntry->ai_addr);
            *pstrDotted = DottedText(pAddress->sin_addr);
            bFound = !pstrDotted->empty();
            break;
        }
    }
    ::freeaddrinfo(pResult);
    return bFound;
}

}  // namespace platform
