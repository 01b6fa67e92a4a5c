/*
 * Runs a TLS client session over a CTcpSocket by giving OpenSSL a custom BIO on the socket's
 * descriptor. Handshake gets the context, joins session and BIO, sets the name to verify and
 * drives SSL_connect; SendAll and Receive then work on that session. When OpenSSL cannot go on,
 * WaitAsAsked turns its error code into a poll on the socket, and the same call is repeated. The
 * context outlives a session and is reused by the next one, while Close frees only the session.
 * OpenSSL's error queue is emptied around calls because SSL_get_error also looks at it.
 */
#include "platform/TlsStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/TcpSocket.h"

namespace platform {

namespace {

// The socket under a TLS session, as the BIO sees it.
struct SocketBioState {
    // A copy of the descriptor set by Handshake, not owned. The socket must keep that same
    // descriptor open while the session lasts.
    int nSocket = -1;
    bool bEnded = false;  // the peer closed its side (recv gave 0)
};

SocketBioState* StateOf(BIO* pBio) {
    return static_cast<SocketBioState*>(BIO_get_data(pBio));
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the peer has gone;
// this one sends with MSG_NOSIGNAL and otherwise behaves the same on a non-blocking socket.
int BioWrite(BIO* pBio, const char* pData, int nSize) {
    // A retry flag left from an earlier call would make a real failure look like a wait.
    BIO_clear_retry_flags(pBio);
    const ssize_t nSent =
        ::send(StateOf(pBio)->nSocket, pData, static_cast<std::size_t>(nSize), MSG_NOSIGNAL);
    if (nSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // This flag is what turns the -1 into SSL_ERROR_WANT_WRITE; without it OpenSSL reports a
        // failed system call.
        BIO_set_retry_write(pBio);
    }
    return static_cast<int>(nSent);
}

int BioRead(BIO* pBio, char* pBuffer, int nSize) {
    BIO_clear_retry_flags(pBio);
    SocketBioState* pState = StateOf(pBio);
    const ssize_t nReceived = ::recv(pState->nSocket, pBuffer, static_cast<std::size_t>(nSize), 0);
    if (nReceived == 0) {
        pState->bEnded = true;
    } else if (nReceived < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(pBio);
    }
    return static_cast<int>(nReceived);
}

// OpenSSL flushes the BIO during the handshake and takes a result of 0 or less as failure, so the
// flush must give 1 although nothing is buffered here.
long BioControl(BIO* pBio, int nCommand, long /*nArg*/, void* /*pArg*/) {
    switch (nCommand) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:  // lets OpenSSL tell an unexpected end from a stalled read
            return StateOf(pBio)->bEnded ? 1 : 0;
        default:
            return 0;
    }
}

// Called from within BIO_new, before the descriptor is known; Handshake fills that in afterwards.
// A failed allocation returns 0, which makes BIO_new give null.
int BioCreate(BIO* pBio) {
    BIO_set_data(pBio, new (std::nothrow) SocketBioState);
    BIO_set_init(pBio, StateOf(pBio) != nullptr ? 1 : 0);
    return StateOf(pBio) != nullptr ? 1 : 0;
}

// Runs when SSL_free drops the last reference to the BIO. Only the state is deleted; the
// descriptor stays open for its CTcpSocket.
int BioDestroy(BIO* pBio) {
    delete StateOf(pBio);
    BIO_set_data(pBio, nullptr);
    return 1;
}

// The method table is made on the first call and shared by all sessions of the process. If that
// fails, the null is kept, and Handshake checks for it.
BIO_METHOD* SocketBioMethod() {
    static BIO_METHOD* const s_pMethod = []() {
        BIO_METHOD* pMethod =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrin socket");
        if (pMethod != nullptr) {
            BIO_meth_set_write(pMethod, BioWrite);
            BIO_meth_set_read(pMethod, BioRead);
            BIO_meth_set_ctrl(pMethod, BioControl);
            BIO_meth_set_create(pMethod, BioCreate);
            BIO_meth_set_destroy(pMethod, BioDestroy);
        }
        return pMethod;
    }();
    return s_pMethod;
}

// The reason for the failure of the last TLS call: OpenSSL's reason text, with the
// certificate check's own text after it when the chain or the name was refused.
std::string FailureReason(SSL* pSsl, int nError, int nSavedErrno) {
    std::string strReason;
    // Takes the newest entry of the queue without removing it; the queue is emptied at the end, so
    // one failure's text cannot show up in the next.
    const unsigned long nCode = ERR_peek_last_error();
    if (nCode != 0) {
        const char* pszReason = ERR_reason_error_string(nCode);
        strReason = pszReason != nullptr ? pszReason : "error " + std::to_string(nCode);
    }
    if (pSsl != nullptr) {
        const long nVerify = SSL_get_verify_result(pSsl);
        if (nVerify != X509_V_OK) {
            strReason = (strReason.empty() ? std::string("certificate verify failed") : strReason) +
                        ": " + X509_verify_cert_error_string(nVerify);
        }
    }
    // Reached when neither OpenSSL nor the certificate check gave a reason. errno is used only for
    // a system call error, and a saved 0 means that no call set it.
    if (strReason.empty()) {
        strReason = nError == SSL_ERROR_SYSCALL && nSavedErrno != 0
                        ? std::strerror(nSavedErrno)
                        : "the server ended the connection during the handshake";
    }
    ERR_clear_error();
    return strReason;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

CTlsStream::CTlsStream() : m_pSocket(nullptr), m_pContext(nullptr), m_pSsl(nullptr) {}

CTlsStream::~CTlsStream() {
    Close();
    SSL_CTX_free(m_pContext);
}

ssl_ctx_st* CTlsStream::Context(const std::string& strCAFile, std::string* pstrReason) {
    // The cache key is the file name alone, so a CA file changed under the same name is not read
    // again by this object.
    if (m_pContext != nullptr && m_strContextCAFile == strCAFile) {
        return m_pContext;
    }
    SSL_CTX_free(m_pContext);
    m_pContext = nullptr;
    ERR_clear_error();
    SSL_CTX* pContext = SSL_CTX_new(TLS_client_method());
    if (pContext == nullptr) {
        *pstrReason = FailureReason(nullptr, SSL_ERROR_SSL, 0);
        return nullptr;
    }
    // With no callback OpenSSL's own verdict stands, and a chain that does not verify ends the
    // handshake.
    SSL_CTX_set_verify(pContext, SSL_VERIFY_PEER, nullptr);
    // Fewer, larger reads from the socket: the record layer takes what has arrived.
    SSL_CTX_set_read_ahead(pContext, 1);
    bool bTrust = false;
    // Only one source is loaded: naming a CA file leaves the system's store out.
    if (strCAFile.empty()) {
        bTrust = SSL_CTX_set_default_verify_paths(pContext) == 1;
    } else {
        // Cleared so that an errno reported below comes from loading this file and not from an
        // earlier call.
        errno = 0;
        bTrust = SSL_CTX_load_verify_file(pContext, strCAFile.c_str()) == 1;
    }
    if (SSL_CTX_set_min_proto_version(pContext, TLS1_2_VERSION) != 1 || !bTrust) {
        const int nSavedErrno = errno;
        std::string strReason = FailureReason(nullptr, SSL_ERROR_SYSCALL, nSavedErrno);
        if (!strCAFile.empty()) {
            strReason = "the CA file " + strCAFile + " cannot be used: " + strReason;
        }
        *pstrReason = strReason;
        SSL_CTX_free(pContext);
        return nullptr;
    }
    // Stored only once fully set up; after a failure m_pContext stays null and the next call
    // starts over.
    m_pContext = pContext;
    m_strContextCAFile = strCAFile;
    return m_pContext;
}

long CTlsStream::Handshake(CTcpSocket& socket, const std::string& strHost,
                           const std::string& strCAFile, int nTimeoutMs, std::string* pstrReason) {
    Close();
    // Set before the context is made, so loading the trust store counts against the time limit
    // too.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
    SSL_CTX* pContext = Context(strCAFile, pstrReason);
    if (pContext == nullptr) {
        return kFailed;
    }
    ERR_clear_error();
    m_pSsl = SSL_new(pContext);
    BIO* pBio = SocketBioMethod() != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
    if (m_pSsl == nullptr || pBio == nullptr) {
        // The BIO is not yet the session's, so it is freed here. After SSL_set_bio the session
        // owns it, and SSL_free releases it once although it serves both directions.
        BIO_free(pBio);
        *pstrReason = FailureReason(nullptr, SSL_ERROR_SSL, 0);
        Close();
        return kFailed;
    }
    StateOf(pBio)->nSocket = socket.Descriptor();
    SSL_set_bio(m_pSsl, pBio, pBio);
    m_pSocket = &socket;

    in_addr address{};
    in6_addr address6{};
    bool bNamed = false;
    // An address is checked against the certificate's IP entries, a name against its DNS entries.
    // Either must be set before SSL_connect, because the check is part of the handshake.
    if (::inet_pton(AF_INET, strHost.c_str(), &address) == 1 ||
        ::inet_pton(AF_INET6, strHost.c_str(), &address6) == 1) {
        bNamed = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_pSsl), strHost.c_str()) == 1;
    } else {
        // A wildcard must be the whole label: *.example.com can match, w*.example.com cannot.
        SSL_set_hostflags(m_pSsl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        bNamed = SSL_set_tlsext_host_name(m_pSsl, strHost.c_str()) == 1 &&
                 SSL_set1_host(m_pSsl, strHost.c_str()) == 1;
    }
    if (!bNamed) {
        *pstrReason = FailureReason(nullptr, SSL_ERROR_SSL, 0);
        Close();
        return kFailed;
    }
    for (;;) {
        errno = 0;
        const int nResult = SSL_connect(m_pSsl);
        if (nResult == 1) {
            return 0;
        }
        // Saved at once, since the calls that follow, poll among them, may change errno before the
        // reason is built.
        const int nSavedErrno = errno;
        const int nError = SSL_get_error(m_pSsl, nResult);
        // Each wait gets only what is left of the one deadline: of 30000 ms, a first wait of 12000
        // leaves at most 18000 for the rest.
        const long nWait = WaitAsAsked(nError, RemainingMs(deadline));
        if (nWait == kTimedOut) {
            *pstrReason = "the handshake did not complete in time";
            Close();
            return kTimedOut;
        }
        // The reason is read from the session, so it must be built before SSL_free.
        if (nWait != 0) {
            *pstrReason = FailureReason(m_pSsl, nError, nSavedErrno);
            // The session is not usable, so nothing is sent on closing it.
            SSL_free(m_pSsl);
            m_pSsl = nullptr;
            m_pSocket = nullptr;
            return kFailed;
        }
    }
}

// The direction comes from the error code and not from the caller, because a TLS write may have to
// wait for input and a read for room to send.
long CTlsStream::WaitAsAsked(int nError, int nTimeoutMs) const {
    if (m_pSocket == nullptr) {
        return kFailed;
    }
    if (nError == SSL_ERROR_WANT_READ) {
        return m_pSocket->WaitFor(POLLIN, nTimeoutMs);
    }
    if (nError == SSL_ERROR_WANT_WRITE) {
        return m_pSocket->WaitFor(POLLOUT, nTimeoutMs);
    }
    return kFailed;
}

long CTlsStream::SendAll(const void* pData, std::size_t nSize, int nTimeoutMs) {
    if (m_pSsl == nullptr) {
        return kFailed;
    }
    const char* pNext = static_cast<const char*>(pData);
    while (nSize > 0) {
        ERR_clear_error();
        std::size_t nWritten = 0;
        // OpenSSL requires a write that had to wait to be repeated with the same arguments. That
        // holds here, as pNext and nSize change only after a success.
        const int nResult = SSL_write_ex(m_pSsl, pNext, nSize, &nWritten);
        if (nResult == 1) {
            pNext += nWritten;
            nSize -= nWritten;
            continue;
        }
        const long nWait = WaitAsAsked(SSL_get_error(m_pSsl, nResult), nTimeoutMs);
        if (nWait != 0) {
            ERR_clear_error();
            return nWait;
        }
    }
    return 0;
}

long CTlsStream::Receive(void* pBuffer, std::size_t nSize, int nTimeoutMs) {
    if (m_pSsl == nullptr || nSize == 0) {
        return kFailed;
    }
    // The count is returned as a long, so a larger buffer is used only up to LONG_MAX.
    nSize = nSize > static_cast<std::size_t>(LONG_MAX) ? static_cast<std::size_t>(LONG_MAX) : nSize;
    char* pOut = static_cast<char*>(pBuffer);
    std::size_t nTotal = 0;
    for (;;) {
        ERR_clear_error();
        std::size_t nRead = 0;
        // Reads before polling, because decrypted or read-ahead bytes may sit inside OpenSSL where
        // poll cannot see them. With records of 1000 and 500 bytes at hand and a larger buffer,
        // two reads succeed, the third wants to wait, and 1500 is returned.
        const int nResult = SSL_read_ex(m_pSsl, pOut + nTotal, nSize - nTotal, &nRead);
        if (nResult == 1) {
            nTotal += nRead;
            if (nTotal == nSize) {
                return static_cast<long>(nTotal);
            }
            continue;  // take what more is there without waiting
        }
        const int nError = SSL_get_error(m_pSsl, nResult);
        if (nTotal > 0) {
            // Whatever stopped the filling (no more bytes yet, the end, a failure) shows
            // again on the next call.
            ERR_clear_error();
            return static_cast<long>(nTotal);
        }
        if (nError == SSL_ERROR_ZERO_RETURN) {
            return 0;  // close_notify: the peer ended the stream in order
        }
        const long nWait = WaitAsAsked(nError, nTimeoutMs);
        if (nWait != 0) {
            // A failure, or the connection ended without close_notify.
            ERR_clear_error();
            return nWait;
        }
    }
}

// Call it while the socket is still open, since the close_notify goes out through its descriptor.
void CTlsStream::Close() {
    if (m_pSsl != nullptr) {
        // A session still in its handshake has nothing to end in order, and SSL_shutdown would
        // only report an error.
        if (SSL_is_init_finished(m_pSsl) == 1) {
            static_cast<void>(SSL_shutdown(m_pSsl));  // one try; it never waits
        }
        SSL_free(m_pSsl);
        m_pSsl = nullptr;
    }
    m_pSocket = nullptr;
    ERR_clear_error();
}

}  // namespace platform
