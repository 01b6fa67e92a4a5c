// Bounds a blocking database call on the importer's side, whatever the server does.
//
// A server enforces a query timeout only while it runs: a stopped server process, a dead
// network or a half-open connection never answers, and the driver waits on its socket for
// as long as the kernel keeps it. The watchdog is one helper thread per session. Arm() starts
// a bound for the call that follows; should Disarm() not come in time, the watchdog ends the
// call: it shuts down the connection's sockets (the blocked read or write then fails at once,
// so the driver returns an error and the connection is lost), or, for a connection without
// sockets (the SQLite driver works on a file), calls SQLCancel on the statement.
//
//   idle --Arm(statement, bound)--> armed --Disarm() in time--> idle (false)
//   armed --bound passed--> ended (sockets shut, or SQLCancel) --Disarm()--> idle (true)
//
// The sockets are those the driver opened while the session connected (see
// ConnectionSockets); each is remembered with its device and inode and shut only while the
// descriptor still names that socket. Arm() and Disarm() are called by the session's thread;
// the helper thread only waits, shuts and cancels.
#pragma once

#include <sql.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class CStatementWatchdog {
public:
    struct Socket {
        int nFd;
        dev_t nDevice;
        ino_t nInode;
    };

    CStatementWatchdog() = default;
    CStatementWatchdog(const CStatementWatchdog&) = delete;
    CStatementWatchdog& operator=(const CStatementWatchdog&) = delete;
    // Stops the helper thread (after ending an armed bound's wait, without acting on it).
    ~CStatementWatchdog();

    // The open descriptors of the process that are sockets.
    static std::vector<Socket> OpenSockets();
    // The sockets in after that were not in before: those a connect opened.
    static std::vector<Socket> NewSockets(const std::vector<Socket>& before,
                                          const std::vector<Socket>& after);

    // The sockets to shut when a bound passes (none: SQLCancel instead).
    void SetSockets(std::vector<Socket> sockets);
    // Starts the bound for the call about to be made on hStmt (SQL_NULL_HSTMT for a call on
    // the connection).
    void Arm(SQLHSTMT hStmt, std::chrono::milliseconds bound);
    // Ends the bound. True when it had passed and the watchdog ended the call.
    bool Disarm();
    // Whether the watchdog has shut the connection's sockets since SetSockets().
    bool ConnectionShut() const;

private:
    void Run();
    // Ends the call of the armed bound. Called with m_mutex held by lock.
    void EndCall(const std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
    bool m_bStop = false;
    bool m_bArmed = false;
    bool m_bFired = false;
    bool m_bShut = false;
    std::uint64_t m_nGeneration = 0;
    SQLHSTMT m_hStmt = SQL_NULL_HSTMT;
    std::chrono::steady_clock::time_point m_deadline;
    std::vector<Socket> m_sockets;
};
