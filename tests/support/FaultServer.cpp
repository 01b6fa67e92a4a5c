#include "tests/support/FaultServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace testsupport {

namespace {
constexpr int kRequestWaitMs = 2000;
constexpr int kSendWaitMs = 2000;
}  // namespace

FaultStep Send(std::string strData) {
    return FaultStep{FaultStep::EKind::Send, std::move(strData), 0};
}
FaultStep Stall(int nMs) {
    return FaultStep{FaultStep::EKind::Stall, std::string(), nMs};
}
FaultStep Reset() {
    return FaultStep{FaultStep::EKind::Reset, std::string(), 0};
}

CFaultServer::CFaultServer()
    : m_nListen(-1), m_nPort(-1), m_stopPipe{-1, -1}, m_bStop(false), m_nAccepted(0) {}

CFaultServer::~CFaultServer() {
    Stop();
}

void CFaultServer::AddConnection(FaultScript script) {
    m_scripts.push_back(std::move(script));
}

std::string CFaultServer::Address() const {
    return "127.0.0.1:" + std::to_string(m_nPort);
}

bool CFaultServer::Start() {
    if (::pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(addr);
    if (m_nListen < 0 || ::bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_nListen, 16) != 0 ||
        ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        return false;
    }
    m_nPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void CFaultServer::Stop() {
    m_bStop = true;
    if (m_stopPipe[1] >= 0) {
        static_cast<void>(::write(m_stopPipe[1], "x", 1));
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    const auto closeFd = [](int& nFd) {
        if (nFd >= 0) {
            ::close(nFd);
            nFd = -1;
        }
    };
    closeFd(m_nListen);
    closeFd(m_stopPipe[0]);
    closeFd(m_stopPipe[1]);
}

bool CFaultServer::WaitReady(int nFd, short nEvents, int nTimeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        if (m_bStop) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entries[2] = {{nFd, nEvents, 0}, {m_stopPipe[0], POLLIN, 0}};
        const int nReady = ::poll(entries, 2, static_cast<int>(left.count()));
        if (nReady < 0 && errno != EINTR) {
            return false;
        }
        if (nReady > 0) {
            return (entries[1].revents & POLLIN) == 0;
        }
    }
}

void CFaultServer::Serve() {
    std::size_t nNext = 0;
    while (!m_bStop) {
        if (!WaitReady(m_nListen, POLLIN, 1000)) {
            continue;
        }
        const int nConnection =
            ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (nConnection < 0) {
            continue;
        }
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            ++m_nAccepted;
        }
        const FaultScript* pScript = nNext < m_scripts.size() ? &m_scripts[nNext] : nullptr;
        ++nNext;
        Handle(nConnection, pScript);
        ::close(nConnection);
    }
}

void CFaultServer::Handle(int nConnection, const FaultScript* pScript) {
    std::string strRequest;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    while (strRequest.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitReady(nConnection, POLLIN, static_cast<int>(left.count()))) {
            break;
        }
        char buffer[4096];
        const ssize_t nRead = ::recv(nConnection, buffer, sizeof(buffer), 0);
        if (nRead <= 0) {
            if (nRead < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            break;
        }
        strRequest.append(buffer, static_cast<std::size_t>(nRead));
    }
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(strRequest);
    }
    if (pScript == nullptr) {
        return;
    }
    for (const FaultStep& step : *pScript) {
        if (m_bStop) {
            return;
        }
        switch (step.kind) {
            case FaultStep::EKind::Send: {
                std::size_t nDone = 0;
                while (nDone < step.strData.size()) {
                    const ssize_t nSent = ::send(nConnection, step.strData.data() + nDone,
                                                 step.strData.size() - nDone, MSG_NOSIGNAL);
                    if (nSent > 0) {
                        nDone += static_cast<std::size_t>(nSent);
                    } else if (nSent < 0 && (errno == EAGAIN || errno == EINTR)) {
                        if (!WaitReady(nConnection, POLLOUT, kSendWaitMs)) {
                            return;
                        }
                    } else {
                        return;  // the client has gone
                    }
                }
                break;
            }
            case FaultStep::EKind::Stall:
                static_cast<void>(WaitReady(m_stopPipe[0], POLLIN, step.nMs));
                break;
            case FaultStep::EKind::Reset: {
                const linger option{1, 0};
                ::setsockopt(nConnection, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
                return;
            }
        }
    }
}

bool CFaultServer::WaitForConnections(std::size_t nCount, int nTimeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (Requests().size() < nCount) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::size_t CFaultServer::ConnectionCount() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_nAccepted;
}

std::vector<std::string> CFaultServer::Requests() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

}  // namespace testsupport
