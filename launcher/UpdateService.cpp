// The update service and its callers' side of the exchange (launcher/UpdateService.h).
#include "launcher/UpdateService.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "launcher/PlatformLauncherEnv.h"
#include "launcher/Vardex_Loader.h"
#include "platform/PosixFile.h"
#include "platform/UnixSocket.h"

namespace launcher {

namespace {

// Lets one process do the update work for several launchers at once, over a line protocol on a
// Unix socket. AskUpdateService sends "update" and decodes lines until a final one; on the other
// side Run accepts connections and gives each a thread in Serve, which enters a round through
// JoinRound. The first caller's thread runs the round, and callers arriving meanwhile wait for it
// and get the stored answer. m_mutex guards the caller count, the round numbers, m_bRunning and
// m_lastAnswer, and m_changed announces their changes. CPrivateLock separately holds an exclusive
// lock on a file.
constexpr int kConnectTimeoutMs = 2000;
// The service sends a line at least every kWaitIntervalMs while it works.
constexpr int kLineTimeoutMs = 30000;
// One hour for the whole exchange. The line timeout starts anew with each line, so without this
// bound a service repeating "wait" could hold its caller forever.
constexpr int kAnswerTimeoutMs = 60 * 60 * 1000;
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} * 1024;
constexpr std::size_t kMaxLineBytes = std::size_t{16} * 1024;
constexpr int kLockPollMs = 50;

using Clock = std::chrono::steady_clock;

// A round's environment: everything goes to the service's, but the messages are kept for
// the callers instead of shown.
class CRoundEnv : public CForwardingLauncherEnv {
public:
    explicit CRoundEnv(CLauncherEnv* pTarget) : CForwardingLauncherEnv(pTarget) {}
    // Called while the round runs; the texts leave with the round's answer, so each caller that
    // shares the round receives them.
    void ShowMessage(const std::string& strText) override {
        try {
            m_messages.push_back(strText);
        } catch (...) {
            // Out of memory: the message is lost, the round goes on.
        }
    }
    // A round that asked the service would join itself and wait for an end that only it can bring
    // about. kNoService is therefore returned without connecting.
    ServiceCall AskUpdateService(ServiceAnswer* /*pAnswer*/, std::string* pstrWhy) override {
        *pstrWhy = "the update service does not ask itself";
        return ServiceCall::kNoService;
    }
    // Moves the messages out, so it is meant to be called once, after the round's work is done.
    std::vector<std::string> TakeMessages() { return std::move(m_messages); }

private:
    std::vector<std::string> m_messages;
};

}  // namespace

// A variable that is set but empty counts as unset and gives the default.
std::string UpdateServiceSocket() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread is started
    const char* pszPath = std::getenv(kSocketVariable);
    return pszPath != nullptr && pszPath[0] != '\0' ? std::string(pszPath) : kDefaultSocket;
}

std::string ServiceAccountName() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread is started
    const char* pszName = std::getenv(kServiceAccountVariable);
    return pszName != nullptr && pszName[0] != '\0' ? std::string(pszName) : kServiceAccount;
}

namespace {

// strTag followed by strText escaped ("\\" for a backslash, "\n" for a line feed), and LF.
std::string EscapedLine(const std::string& strTag, const std::string& strText) {
    std::string strLine = strTag;
    for (const char c : strText) {
        if (c == '\\') {
            strLine += "\\\\";
        } else if (c == '\n') {
            strLine += "\\n";
        } else if (c == '\r' || c == '\0') {
            strLine += ' ';
        } else {
            strLine += c;
        }
    }
    return strLine + "\n";
}

// The text of strLine after its first nFrom characters, unescaped; false when malformed.
bool Unescaped(const std::string& strLine, std::size_t nFrom, std::string* pstrText) {
    pstrText->clear();
    for (std::size_t i = nFrom; i < strLine.size(); ++i) {
        if (strLine[i] != '\\') {
            *pstrText += strLine[i];
            continue;
        }
        // Steps onto the character after the backslash. A line ending in a lone backslash has none
        // and is malformed, as is a backslash before anything but n or another backslash;
        // *pstrText then holds the part decoded so far.
        if (++i >= strLine.size()) {
            return false;
        }
        if (strLine[i] == 'n') {
            *pstrText += '\n';
        } else if (strLine[i] == '\\') {
            *pstrText += '\\';
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string EncodeServiceMessage(const std::string& strText) {
    return EscapedLine("message ", strText);
}

// Builds the line that ends an answer, so it has to follow the messages. A start takes precedence:
// the offline reason is sent only when bStart is false.
std::string EncodeServiceEnd(const CLauncherEnv::ServiceAnswer& answer) {
    if (answer.bStart) {
        return "start\n";
    }
    return answer.bOffline ? EscapedLine("offline ", answer.strOfflineWhy) : "none\n";
}

// Takes one line without its line feed and adds what it says to *pAnswer, so one answer is built
// up over several calls. *pbFinal becomes true for "start", "none" and "offline ", after which no
// further line belongs to the answer.
bool DecodeServiceLine(const std::string& strLine, CLauncherEnv::ServiceAnswer* pAnswer,
                       bool* pbFinal) {
    *pbFinal = false;
    if (strLine == "wait") {
        return true;
    }
    if (strLine == "start" || strLine == "none") {
        pAnswer->bStart = strLine == "start";
        *pbFinal = true;
        return true;
    }
    const std::string strOffline = "offline ";
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // The tag is 8 characters long, so the reason is decoded from index 8.
    if (strLine.rfind(strOffline, 0) == 0) {
        pAnswer->bStart = false;
        pAnswer->bOffline = true;
        *pbFinal = true;
        return Unescaped(strLine, strOffline.size(), &pAnswer->strOfflineWhy);
    }
    const std::string strTag = "message ";
    std::string strText;
    // Anything that is not a well-formed message by now is an unknown line, "refused" among them,
    // and fails the decoding.
    if (strLine.rfind(strTag, 0) != 0 || !Unescaped(strLine, strTag.size(), &strText)) {
        return false;
    }
    pAnswer->messages.push_back(strText);
    return true;
}

// kNoService means nothing serves the socket, kBroken that the exchange failed, and kAnswered that
// a final line arrived. After kBroken *pAnswer may still hold messages decoded before the failure,
// so only kAnswered makes it complete.
CLauncherEnv::ServiceCall AskUpdateService(const std::string& strSocket,
                                           CLauncherEnv::ServiceAnswer* pAnswer,
                                           std::string* pstrWhy) {
    using Call = CLauncherEnv::ServiceCall;
    *pAnswer = CLauncherEnv::ServiceAnswer();
    int nErrno = 0;
    const platform::posix::CUniqueFd fd(
        platform::CUnixSocket::Connect(strSocket, kConnectTimeoutMs, &nErrno));
    if (!fd.IsOpen()) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the launcher has one thread
        *pstrWhy = "the update service at " + strSocket + " does not answer (" +
                   std::strerror(nErrno) + ")";
        // No socket at the path, nobody listening on it, or a path component that is not a folder
        // all mean there is no service. Other errors, a timeout for instance, count as a broken
        // one.
        return nErrno == ENOENT || nErrno == ECONNREFUSED || nErrno == ENOTDIR ? Call::kNoService
                                                                               : Call::kBroken;
    }
    auto broken = [&](const char* pszWhat) {
        *pstrWhy = "the update service at " + strSocket + " " + pszWhat;
        return Call::kBroken;
    };
    if (!platform::CUnixSocket::SetTimeouts(fd.Get(), kLineTimeoutMs, kLineTimeoutMs) ||
        !platform::CUnixSocket::SendAll(fd.Get(), "update\n")) {
        return broken("cannot be asked");
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    // Kept across the loop because one receive may bring more than one line; what follows the
    // current line waits here for the next call.
    std::string strPending;
    std::size_t nReceived = 0;
    for (;;) {
        std::string strLine;
        if (Clock::now() > deadline ||
            !platform::CUnixSocket::ReadLine(fd.Get(), kMaxLineBytes, &strPending, &strLine)) {
            return broken("gave no complete answer in time");
        }
        // The added 1 stands for the line feed that ReadLine took off, so "wait" counts as 5
        // bytes. Waiting lines use up the answer's limit too.
        nReceived += strLine.size() + 1;
        bool bFinal = false;
        if (nReceived > kMaxAnswerBytes || !DecodeServiceLine(strLine, pAnswer, &bFinal)) {
            // "refused" is not part of the decoder's language, so it arrives here as a failure and
            // is picked out only to give a clearer reason.
            return broken(strLine == "refused" ? "refused the request"
                                               : "gave an answer not understood");
        }
        if (bFinal) {
            return Call::kAnswered;
        }
    }
}

// Only connects and hangs up again without sending a request, so no round is started.
bool ProbeUpdateService(const std::string& strSocket, std::string* pstrWhy) {
    int nErrno = 0;
    const platform::posix::CUniqueFd fd(
        platform::CUnixSocket::Connect(strSocket, kConnectTimeoutMs, &nErrno));
    if (!fd.IsOpen()) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the launcher has one thread
        *pstrWhy = std::strerror(nErrno);
        return false;
    }
    return true;
}

CPrivateLock::~CPrivateLock() {
    if (m_nFd >= 0) {
        ::close(m_nFd);
    }
}

// Returns 0 with the lock held, or an errno value; ETIMEDOUT means another holder kept it for the
// whole time. With nTimeoutMs 0 the lock is tried once.
int CPrivateLock::Lock(const std::string& strPath, int nTimeoutMs) {
    // Closing the descriptor gives up a lock held from an earlier call, so that one is gone even
    // if the new attempt fails.
    if (m_nFd >= 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
    const uid_t nAccount = ::geteuid();
    int nFd = -1;
    // Two attempts: the first may find something unsuitable and remove it, the second then creates
    // the file afresh. If the second finds an unsuitable one again, it is removed as well and the
    // result is EPERM.
    for (int nAttempt = 0; nAttempt < 2 && nFd < 0; ++nAttempt) {
        // O_NOFOLLOW makes a symbolic link fail with ELOOP instead of opening its target.
        // O_CLOEXEC keeps the descriptor, and the lock with it, from programs executed later.
        nFd = ::open(strPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat st {};
        // Judged on the open descriptor, so the answer is about the very file that gets locked.
        // Mode 0600 passes; 0644 leaves 044 under the mask 077 and does not.
        const bool bPrivate = nFd >= 0 && ::fstat(nFd, &st) == 0 && S_ISREG(st.st_mode) &&
                              st.st_uid == nAccount && (st.st_mode & 077) == 0;
        if (bPrivate) {
            break;
        }
        // Saved before close() can change it, and used only when open() itself failed. A link, a
        // folder, a file without access or a socket goes on to the removal below; any other error,
        // such as a missing parent folder, ends the call.
        const int nOpenErrno = errno;
        if (nFd >= 0) {
            ::close(nFd);
            nFd = -1;
        } else if (nOpenErrno != ELOOP && nOpenErrno != EISDIR && nOpenErrno != EACCES &&
                   nOpenErrno != ENXIO) {
            return nOpenErrno;
        }
        // Not a file only this account can open: whatever it is goes, in a folder only this
        // account may change.
        if (::unlink(strPath.c_str()) != 0 && ::rmdir(strPath.c_str()) != 0) {
            return errno;
        }
    }
    if (nFd < 0) {
        return EPERM;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (::flock(nFd, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means somebody else holds the lock and EINTR that a signal came in; both are
        // retried until the deadline. Any other error is returned at once.
        if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) {
            const int nErrno = errno == EWOULDBLOCK ? ETIMEDOUT : errno;
            ::close(nFd);
            return nErrno;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
    }
    m_nFd = nFd;
    return 0;
}

CUpdateService::CUpdateService(CLauncherEnv* pEnv) : m_pEnv(pEnv) {}

CUpdateService::~CUpdateService() {
    // Connections still being served end within their send limits; the round within its
    // own bounds.
    std::unique_lock<std::mutex> lock(m_mutex);
    // Serve runs in detached threads that use this object, so it must outlive them; there is no
    // thread to join, and the count of callers stands in for that.
    m_changed.wait(lock, [this] { return m_nCallers == 0 && !m_bRunning; });
}

// Accepts until m_bStop is set or, when the listener was handed to the process, until it has been
// idle for longer than kIdleExitMs. Returns 1 only when it cannot listen.
int CUpdateService::Run() {
    int nListenFd = platform::CUnixSocket::TakeActivatedListener();
    const bool bActivated = nListenFd >= 0;
    const std::string strSocket = UpdateServiceSocket();
    if (!bActivated) {
        int nErrno = 0;
        nListenFd = platform::CUnixSocket::Listen(strSocket, 0666, &nErrno);
        if (nListenFd < 0) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): before any thread is started
            std::fprintf(stderr, "Vardex_Loader: cannot listen on %s: %s\n", strSocket.c_str(),
                         std::strerror(nErrno));
            return 1;
        }
    }
    const platform::posix::CUniqueFd listener(nListenFd);
    Clock::time_point lastActive = Clock::now();
    while (!m_bStop) {
        int nErrno = 0;
        const int nFd = platform::CUnixSocket::Accept(listener.Get(), 250, &nErrno);
        if (nFd < 0) {
            if (nErrno != 0 && nErrno != EMFILE && nErrno != ENFILE && nErrno != ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            // Time spent serving does not count as idle: the clock restarts on each pass that
            // finds a caller or a round. A service that opened its own socket never leaves for
            // idleness.
            if (m_nCallers > 0 || m_bRunning) {
                lastActive = Clock::now();
            } else if (bActivated &&
                       Clock::now() - lastActive > std::chrono::milliseconds(kIdleExitMs)) {
                return 0;
            }
            continue;
        }
        platform::posix::CUniqueFd connection(nFd);
        uid_t nCaller = 0;
        pid_t nPid = 0;
        bool bAccepted = false;
        if (platform::CUnixSocket::PeerCredentials(nFd, &nCaller, &nPid) &&
            platform::CUnixSocket::SetTimeouts(nFd, kRequestTimeoutMs, kSendTimeoutMs)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_nCallers < kMaxCallers) {
                // Counted here, before the thread exists, so that the limit holds for connections
                // accepted in quick succession and the destructor cannot miss a thread about to
                // start. Serve takes the count back at its end.
                ++m_nCallers;
                bAccepted = true;
            }
        }
        if (!bAccepted) {
            static_cast<void>(platform::CUnixSocket::SendAll(nFd, "refused\n"));
            continue;
        }
        try {
            std::thread([this, nFd = connection.Release(), nCaller] {
                Serve(nFd, nCaller);
            }).detach();
        } catch (...) {
            // No thread was started, so Serve will not lower the count; it has to be done here or
            // the destructor would wait forever.
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_nCallers;
            m_changed.notify_all();
        }
        lastActive = Clock::now();
    }
    if (!bActivated) {
        ::unlink(strSocket.c_str());
    }
    return 0;
}

// Runs in its own thread, owns nFd and closes it on return. The request must be exactly one
// "update" line; bytes already received behind it get it refused.
void CUpdateService::Serve(int nFd, uid_t nCaller) {
    const platform::posix::CUniqueFd connection(nFd);
    std::string strPending;
    std::string strRequest;
    if (!platform::CUnixSocket::ReadLine(nFd, kMaxRequestBytes, &strPending, &strRequest) ||
        strRequest != "update" || !strPending.empty()) {
        static_cast<void>(platform::CUnixSocket::SendAll(nFd, "refused\n"));
    } else {
        try {
            const CLauncherEnv::ServiceAnswer answer = JoinRound(nFd, nCaller);
            std::string strAnswer;
            // Messages first, the end line last: the caller stops reading at the end line and
            // would lose what follows.
            for (const std::string& strMessage : answer.messages) {
                strAnswer += EncodeServiceMessage(strMessage);
            }
            strAnswer += EncodeServiceEnd(answer);
            static_cast<void>(platform::CUnixSocket::SendAll(nFd, strAnswer));
        } catch (...) {
            // Out of resources: the caller gets no answer and falls back.
        }
    }
    // The last use of the object's members in this thread. Notifying under the lock keeps the
    // destructor from going on before this thread is done with m_changed.
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_nCallers;
    m_changed.notify_all();
}

// A caller that finds the service idle starts a round and runs it in its own thread; one that
// comes during a round shares its result. Rounds therefore never overlap.
CLauncherEnv::ServiceAnswer CUpdateService::JoinRound(int nFd, uid_t nCaller) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_bRunning) {
        // Idle: every round started has finished.
        assert(m_nFinished == m_nStarted);
        // The first caller's thread makes the round; another keeps its caller waiting.
        m_bRunning = true;
        // Set together with m_bRunning in the same locked section as the test above, so two
        // callers arriving at once cannot both start a round. The lock is then dropped, because
        // the round takes long and other callers must be able to join.
        const std::uint64_t nRound = ++m_nStarted;
        lock.unlock();
        std::thread keepWaiting;
        try {
            keepWaiting = std::thread([this, nFd, nRound] {
                std::unique_lock<std::mutex> waitLock(m_mutex);
                WaitForRound(&waitLock, nFd, nRound);
            });
        } catch (...) {
            // No thread: the caller gets no "wait" lines, only the answer.
        }
        CLauncherEnv::ServiceAnswer answer = RunRound(nRound, nCaller);
        // Joined before returning, so that no "wait" line can land in the middle of the answer
        // Serve sends next on the same socket, nor be sent after it is closed.
        if (keepWaiting.joinable()) {
            keepWaiting.join();
        }
        return answer;
    }
    // With round 5 running, m_nStarted is 5 and m_nFinished 4, so this caller waits until
    // m_nFinished reaches 5.
    const std::uint64_t nMine = m_nStarted;
    WaitForRound(&lock, nFd, nMine);
    return m_lastAnswer;
}

void CUpdateService::WaitForRound(std::unique_lock<std::mutex>* pLock, int nFd,
                                  std::uint64_t nRound) {
    assert(pLock->owns_lock() && pLock->mutex() == &m_mutex);
    bool bCallerThere = true;
    // Comparing numbers instead of testing m_bRunning lets a waiter leave even if the next round
    // has begun before it wakes.
    while (m_nFinished < nRound) {
        if (m_changed.wait_for(*pLock, std::chrono::milliseconds(kWaitIntervalMs)) ==
                std::cv_status::timeout &&
            m_nFinished < nRound && bCallerThere) {
            // Sending may block on a slow caller, so the lock is released for it; otherwise the
            // round could not record its end. The loop condition is tested again once the lock is
            // back.
            pLock->unlock();
            // After a failed send no more lines go out, but the wait continues, as JoinRound
            // relies on the round being finished on return.
            bCallerThere = platform::CUnixSocket::SendAll(nFd, "wait\n");
            pLock->lock();
        }
    }
}

// Called without the lock. m_bRunning alone keeps a second round away from m_pEnv and m_verified
// in the meantime.
CLauncherEnv::ServiceAnswer CUpdateService::RunRound(std::uint64_t nRound, uid_t nCaller) {
    CLauncherEnv::ServiceAnswer answer;
    try {
        auto* pPlatform = dynamic_cast<CPlatformLauncherEnv*>(m_pEnv);
        if (pPlatform != nullptr) {
            pPlatform->SetCaller(static_cast<long>(nCaller));
        }
        CRoundEnv env(m_pEnv);
        CVardex_LoaderApp app;
        app.SetEnvironment(&env);
        app.SetServiceRound(true);
        // m_verified belongs to the service and not to the round, so it is still there for the app
        // of the next one.
        app.SetVerifiedCopy(&m_verified);
        answer.bStart = app.MakeCurrent();
        answer.messages = env.TakeMessages();
        // The offline reason is asked for only after MakeCurrent has run and found nothing to
        // start.
        answer.bOffline = !answer.bStart && app.WentOffline(&answer.strOfflineWhy);
        if (pPlatform != nullptr) {
            pPlatform->SetCaller(-1);
        }
    } catch (...) {
        // Drops a half-filled answer and carries on, because the end of the round must be recorded
        // below or everyone waiting for it would stay blocked.
        answer = CLauncherEnv::ServiceAnswer();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Running --done--> Idle: the round ending is the one running, the latest started.
    assert(m_bRunning && nRound == m_nStarted && m_nFinished + 1 == nRound);
    // Answer, number and m_bRunning change in one locked section, so a waiter that sees the round
    // finished also finds its answer in place.
    m_lastAnswer = answer;
    m_nFinished = nRound;
    m_bRunning = false;
    m_changed.notify_all();
    return answer;
}

}  // namespace launcher
