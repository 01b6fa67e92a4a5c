// A blocking-style TCP stream socket (IPv4 or IPv6) whose every wait is bounded.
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
#include <vector>

#include "platform/ByteStream.h"
#include "platform/NetAddress.h"

namespace platform {

class CTcpSocket : public CByteStream {
public:
    // Results of Connect(), Receive() and SendAll() besides success: kFailed (refused, reset,
    // or another socket error) and kTimedOut (the time limit was reached).

    CTcpSocket();
    CTcpSocket(const CTcpSocket&) = delete;
    CTcpSocket& operator=(const CTcpSocket&) = delete;
    ~CTcpSocket() override;

    // Creates an IPv4 stream socket (closing any earlier one), for Connect(). Returns false
    // when the system refuses; the object then stays closed.
    bool Create();

    // Connects to the dotted IPv4 address strAddress, port nPort (1..65535), waiting at most
    // nTimeoutMs. Returns 0 when connected, kFailed or kTimedOut otherwise; the socket stays
    // created but unusable after a failure, so close it.
    long Connect(const std::string& strAddress, int nPort, int nTimeoutMs);

    // Sends all nSize bytes, waiting at most nTimeoutMs for room each time the send buffer
    // is full. Returns 0 when every byte is out, kFailed or kTimedOut otherwise.
    long SendAll(const void* pData, std::size_t nSize, int nTimeoutMs) override;

    // Receives up to nSize bytes (at least one), waiting at most nTimeoutMs for the first.
    // Returns the number received, 0 when the peer has closed, kFailed or kTimedOut.
    long Receive(void* pBuffer, std::size_t nSize, int nTimeoutMs) override;

    // Closes the socket. Harmless when closed.
    void Close();

    bool IsOpen() const { return m_nSocket >= 0; }
    // The descriptor (-1 when closed), for a layer that runs its own protocol over it.
    int Descriptor() const { return m_nSocket; }

    // Polls for nEvents (POLLIN or POLLOUT) for at most nTimeoutMs. Returns 0 when ready (or
    // when an error or hang-up is pending, which the next operation reports), kFailed or
    // kTimedOut.
    long WaitFor(short nEvents, int nTimeoutMs) const;

    // Connects to the first of addresses (in their order) that accepts on port nPort, closing
    // any earlier socket. An attempt starts on the first address; the next one starts as soon
    // as the one before has failed, or when it has not connected within nStaggerMs (it stays
    // in the race: whichever connects first wins, the others are closed). The whole phase
    // takes at most nTimeoutMs. Returns 0 when connected, with *pnUsed the index of the
    // address used; otherwise kFailed (every address failed) or kTimedOut, with *pnUsed the
    // index of the last address tried and *pnError the errno of the last failure (ETIMEDOUT
    // for the time limit). An empty list or a port outside 1..65535 fails without an attempt.
    long ConnectToAny(const std::vector<NetAddress>& addresses, int nPort, int nTimeoutMs,
                      int nStaggerMs, std::size_t* pnUsed, int* pnError);

private:
    int m_nSocket;
};

}  // namespace platform
