// A local stream socket (AF_UNIX) between a service and its callers on the same machine.
//
// The listening side is either handed over by systemd's socket activation (the first passed
// descriptor, LISTEN_PID/LISTEN_FDS) or made here at a path. Every call on a connection is
// bounded: a connection gets a receive and a send time limit, a line is read up to a limit of
// bytes. The peer's account comes from the kernel (SO_PEERCRED), never from what it sends.
// Descriptors are close-on-exec. Nothing here knows what is said over the socket.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

class CUnixSocket {
public:
    // The listening socket systemd passed to this process, or -1 when it passed none. The
    // variables are taken out of the environment so a started program does not see them.
    static int TakeActivatedListener();
    // A new listening socket at strPath with mode nMode (the folder must exist). A socket
    // left at the path by an earlier listener is replaced; any other kind of file is not
    // (-1, *pnErrno EEXIST). -1 with *pnErrno on failure.
    static int Listen(const std::string& strPath, mode_t nMode, int* pnErrno);
    // Connects to the socket at strPath, waiting at most nTimeoutMs. The descriptor, or -1
    // with *pnErrno (ENOENT and ECONNREFUSED: nobody listens there).
    static int Connect(const std::string& strPath, int nTimeoutMs, int* pnErrno);
    // Waits at most nTimeoutMs for a connection on nListenFd: the new connection's
    // descriptor, -1 when none came in time (*pnErrno 0) or on failure (*pnErrno set).
    static int Accept(int nListenFd, int nTimeoutMs, int* pnErrno);
    // The account and process of the peer of nFd. false when the kernel cannot tell.
    static bool PeerCredentials(int nFd, uid_t* pnUid, pid_t* pnPid);
    // Limits every later receive and send on nFd to nTimeoutMs each.
    static bool SetTimeouts(int nFd, int nReceiveTimeoutMs, int nSendTimeoutMs);
    // Reads up to and including the next LF into *pstrLine (without the LF), at most
    // nMaxBytes; bytes after the LF are kept in *pstrPending for the next call. false when
    // the peer closed, a receive timed out or failed, or no LF came within nMaxBytes.
    static bool ReadLine(int nFd, std::size_t nMaxBytes, std::string* pstrPending,
                         std::string* pstrLine);
    // Sends all of strText (no SIGPIPE). false when the peer is gone or a send timed out.
    static bool SendAll(int nFd, const std::string& strText);
};

}  // namespace platform
