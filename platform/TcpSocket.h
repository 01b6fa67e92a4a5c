// A blocking-style TCP stream socket over IPv4 whose every wait is bounded.
//
// The descriptor is non-blocking and close-on-exec underneath; each operation that would
// wait polls with the time limit its caller gives, so a silent or stalled peer ends the
// wait instead of holding the thread. Sends use MSG_NOSIGNAL: a peer that has gone away
// gives a failed send, never SIGPIPE.
//
// Ownership: the object owns its descriptor and closes it in Close() or its destructor.
// Nothing of a failed operation is left to undo beyond what Close() releases.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

class CTcpSocket {
public:
    // Results of Connect(), Receive() and SendAll() besides success.
    static constexpr long kFailed = -1;    // refused, reset, or another socket error
    static constexpr long kTimedOut = -2;  // the time limit was reached

    CTcpSocket();
    CTcpSocket(const CTcpSocket&) = delete;
    CTcpSocket& operator=(const CTcpSocket&) = delete;
    ~CTcpSocket();

    // Creates the stream socket (closing any earlier one). Returns false when the system
    // refuses; the object then stays closed.
    bool Create();

    // Connects to the dotted IPv4 address strAddress, port nPort (1..65535), waiting at most
    // nTimeoutMs. Returns 0 when connected, kFailed or kTimedOut otherwise; the socket stays
    // created but unusable after a failure, so close it.
    long Connect(const std::string& strAddress, int nPort, int nTimeoutMs);

    // Sends all nSize bytes, waiting at most nTimeoutMs for room each time the send buffer
    // is full. Returns 0 when every byte is out, kFailed or kTimedOut otherwise.
    long SendAll(const void* pData, std::size_t nSize, int nTimeoutMs);

    // Receives up to nSize bytes (at least one), waiting at most nTimeoutMs for the first.
    // Returns the number received, 0 when the peer has closed, kFailed or kTimedOut.
    long Receive(void* pBuffer, std::size_t nSize, int nTimeoutMs);

    // Closes the socket. Harmless when closed.
    void Close();

    bool IsOpen() const { return m_nSocket >= 0; }

    // True when strHost is a dotted IPv4 address ("192.0.2.7"); its canonical text then goes
    // to *pstrDotted. No lookup is made.
    static bool ParseDottedAddress(const std::string& strHost, std::string* pstrDotted);
    // Resolves strHost to its first IPv4 address (getaddrinfo, AF_INET only) and gives its
    // dotted text in *pstrDotted. Returns false when the name cannot be resolved. The wait is
    // bounded by the resolver's own time limits (resolv.conf).
    static bool ResolveIPv4(const std::string& strHost, std::string* pstrDotted);

private:
    // Polls for nEvents (POLLIN or POLLOUT) for at most nTimeoutMs. Returns 0 when ready,
    // kFailed or kTimedOut.
    long WaitFor(short nEvents, int nTimeoutMs) const;

    int m_nSocket;
};

}  // namespace platform
