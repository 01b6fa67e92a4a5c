// The client side of TLS (OpenSSL) over a connected CTcpSocket, with every wait bounded.
//
//   CTcpSocket socket;  ... socket.Connect(...) ...
//   CTlsStream tls;
//   std::string strReason;
//   if (tls.Handshake(socket, "snap.example.com", "", 30000, &strReason) != 0) { ...report... }
//   tls.SendAll(...); tls.Receive(...);
//   tls.Close(); socket.Close();
//
// What a handshake accepts: TLS 1.2 or newer; a certificate chain that verifies against the
// trust store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply, or, when a
// CA file is given, only the certificates of that file); and a certificate that names the
// host: its DNS name, or for an address (dotted IPv4, or IPv6 without brackets) that address
// among its IP addresses. A host name is also sent as the server name (SNI); an address is
// not, as TLS forbids. There is no way to accept less.
//
// After the handshake the stream reads and writes the application bytes. The peer's orderly
// end (close_notify) reads as 0; a connection that ends without it reads as kFailed, so a
// body cut off by an attacker is never taken for a whole one.
//
// Ownership: the object owns its TLS state (freed by Close() or the destructor), not the
// socket, which must outlive it and stays open after Close(). Sends never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <string>

#include "platform/ByteStream.h"

struct ssl_ctx_st;
struct ssl_st;

namespace platform {

class CTcpSocket;

class CTlsStream : public CByteStream {
public:
    CTlsStream();
    CTlsStream(const CTlsStream&) = delete;
    CTlsStream& operator=(const CTlsStream&) = delete;
    ~CTlsStream() override;

    // Runs the handshake with strHost over the connected socket, within nTimeoutMs in all.
    // strCAFile: a PEM file of the only CAs to trust, or "" for the system's trust store.
    // Returns 0 when the connection is secured; otherwise kFailed or kTimedOut with the
    // reason in *pstrReason (OpenSSL's own reason text where it gives one, for example
    // "certificate verify failed: unable to get local issuer certificate"), and the stream
    // unusable until the next Handshake(). The trust store is loaded once per object.
    long Handshake(CTcpSocket& socket, const std::string& strHost, const std::string& strCAFile,
                   int nTimeoutMs, std::string* pstrReason);

    long SendAll(const void* pData, std::size_t nSize, int nTimeoutMs) override;
    // Fills the buffer with what is already decrypted or readable without waiting, after
    // waiting at most nTimeoutMs for the first byte.
    long Receive(void* pBuffer, std::size_t nSize, int nTimeoutMs) override;

    // Ends the TLS session (a close_notify is sent when it can go out at once) and frees it.
    // Harmless when there is none. The socket stays open.
    void Close();

    bool IsOpen() const { return m_pSsl != nullptr; }

private:
    // The context for strCAFile, made on first use; null with *pstrReason on failure.
    ssl_ctx_st* Context(const std::string& strCAFile, std::string* pstrReason);
    // Waits as the last TLS call's error code nError asks (read or write readiness) for at
    // most nTimeoutMs. 0 when ready, kFailed when nError is not a wait, or kTimedOut.
    long WaitAsAsked(int nError, int nTimeoutMs) const;

    CTcpSocket* m_pSocket;
    ssl_ctx_st* m_pContext;
    std::string m_strContextCAFile;
    ssl_st* m_pSsl;
};

}  // namespace platform
