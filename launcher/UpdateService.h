// The update service (Vardex_Loader --update-service): the one account that makes every
// change to the shared front-end, its Downloads folder and the state key, on behalf of the
// launchers of every user, who only read and start.
//
// It listens on a local stream socket: the one systemd hands over (vardex-update.socket),
// or, started by hand, one it makes at kDefaultSocket or at the path in VARDEX_UPDATE_SOCKET
// (mode 0666: every local account may ask). What a caller can make it do is one update
// round, the same one for every caller:
//
//   caller -> service   "update" LF                      (within kRequestTimeoutMs, at most
//                                                         kMaxRequestBytes; nothing else is
//                                                         understood: no path, no value)
//   service -> caller   "wait" LF                        every kWaitIntervalMs while the
//                                                         round runs
//                       "message " TEXT LF                each message for the user, in order
//                                                         (TEXT: "\\" for a backslash, "\n"
//                                                         for a line feed)
//                       "start" LF | "none" LF            the installed front-end is current
//                                                         and may be started | nothing is to
//                                                         be started (the record is made)
//                       | "offline " TEXT LF              the update server could not be
//                                                         asked (why, escaped as above; the
//                                                         record is made): with
//                                                         StartWhenOffline the caller may
//                                                         start a verified installed copy
//                       "refused" LF                      instead, for a request not
//                                                         understood or when too many callers
//                                                         are connected
//
// Round states (one at a time, made in the thread of the caller that started it; a caller
// arriving while one runs gets that round's answer):
//
//   Idle --first caller--> Running (CVardex_LoaderApp::MakeCurrent() with the service's
//   environment: settings, Publisher key, manifest, decision, update, records) --done-->
//   Idle, answer kept for the callers of that round.
//
// The round is the launcher's own update under a lock only the service's account can open
// (CPrivateLock on Downloads/.Vardex_Loader.lock); its messages (the notice, "Registry
// error") are sent to the callers instead of shown, its records carry the caller's user ID
// (KESTRIN_CALLER_UID, from SO_PEERCRED) besides their text. A caller that sends garbage,
// nothing, or goes away changes nothing and never stops the service. Started by systemd the
// service ends after kIdleExitMs without callers (the socket stays and starts it again).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/LauncherEnv.h"
#include "launcher/LauncherSteps.h"

namespace launcher {

// The account the service runs as (created by the package); VARDEX_SERVICE_ACCOUNT names
// another for a launcher that should trust it as it trusts root and itself.
inline constexpr const char* kServiceAccount = "vardex";
inline constexpr const char* kServiceAccountVariable = "VARDEX_SERVICE_ACCOUNT";
// The name of the service's account: VARDEX_SERVICE_ACCOUNT when set, else kServiceAccount.
std::string ServiceAccountName();
inline constexpr const char* kDefaultSocket = "/run/vardex/update.sock";
inline constexpr const char* kSocketVariable = "VARDEX_UPDATE_SOCKET";

// The service's socket: VARDEX_UPDATE_SOCKET when set and not empty, else kDefaultSocket.
std::string UpdateServiceSocket();

// The answer as sent, and read back: "" when strLine is a line of an answer, and whether it
// ended it.
std::string EncodeServiceMessage(const std::string& strText);
// The answer's last line: "start", "none" or "offline " and why.
std::string EncodeServiceEnd(const CLauncherEnv::ServiceAnswer& answer);
bool DecodeServiceLine(const std::string& strLine, CLauncherEnv::ServiceAnswer* pAnswer,
                       bool* pbFinal);

// Asks the service at strSocket (the client side of the exchange above). Bounded: connecting
// takes at most kConnectTimeoutMs, each wait for a line kLineTimeoutMs, the whole answer
// kAnswerTimeoutMs and kMaxAnswerBytes.
CLauncherEnv::ServiceCall AskUpdateService(const std::string& strSocket,
                                           CLauncherEnv::ServiceAnswer* pAnswer,
                                           std::string* pstrWhy);

// Whether a service listens at strSocket: connects and leaves again without asking (the
// service takes that for an empty request, answers "refused" and does nothing). *pstrWhy
// says why not.
bool ProbeUpdateService(const std::string& strSocket, std::string* pstrWhy);

// An exclusive lock on a regular file that only this account can open (mode 0600, owned by
// it). Anything else at the name (another owner, wider rights, a FIFO, a link) is removed and
// the file made anew, which only the owner of the folder can do. Waits at most nTimeoutMs.
class CPrivateLock {
public:
    CPrivateLock() = default;
    CPrivateLock(const CPrivateLock&) = delete;
    CPrivateLock& operator=(const CPrivateLock&) = delete;
    ~CPrivateLock();

    // 0 when held, ETIMEDOUT when another holder kept it, or the errno of the failure.
    int Lock(const std::string& strPath, int nTimeoutMs);

private:
    int m_nFd = -1;
};

class CUpdateService {
public:
    static constexpr int kRequestTimeoutMs = 5000;
    static constexpr std::size_t kMaxRequestBytes = 64;
    static constexpr int kWaitIntervalMs = 2000;
    static constexpr int kSendTimeoutMs = 5000;
    static constexpr int kIdleExitMs = 60000;
    static constexpr int kMaxCallers = 64;

    // The environment each round forwards to (not owned; the real one by default).
    explicit CUpdateService(CLauncherEnv* pEnv);
    CUpdateService(const CUpdateService&) = delete;
    CUpdateService& operator=(const CUpdateService&) = delete;
    ~CUpdateService();

    // Listens and answers until ended by a signal (by hand) or idle (socket activation).
    // 0 after an idle end, 1 when no socket can be listened on (message on standard error).
    int Run();
    // Makes Run() return 0 within a second, once the connections being served have ended
    // (for a service run inside another program, such as a test).
    void Stop() { m_bStop = true; }

private:
    struct Round;

    void Serve(int nFd, uid_t nCaller);
    // The answer of the round running now, or of a new one started for nCaller; sends "wait"
    // lines to nFd meanwhile.
    CLauncherEnv::ServiceAnswer JoinRound(int nFd, uid_t nCaller);
    // Sends "wait" lines to nFd until round nRound has finished (*pLock held on m_mutex).
    void WaitForRound(std::unique_lock<std::mutex>* pLock, int nFd, std::uint64_t nRound);
    // Makes round nRound for nCaller; its answer, also kept for the round's other callers.
    CLauncherEnv::ServiceAnswer RunRound(std::uint64_t nRound, uid_t nCaller);

    CLauncherEnv* m_pEnv;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bRunning = false;
    std::uint64_t m_nStarted = 0;   // rounds started
    std::uint64_t m_nFinished = 0;  // rounds finished
    CLauncherEnv::ServiceAnswer m_lastAnswer;
    CVerifiedCopy m_verified;  // the installed copy last verified, used by one round at a time
    int m_nCallers = 0;        // connections being served
    std::atomic<bool> m_bStop{false};
};

}  // namespace launcher
