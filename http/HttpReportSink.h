// Where a download's outcomes go. The HTTP client knows nothing of its owner: it hands each
// outcome worth reporting, with the facts the owner needs to word it, to the sink the owner
// supplied, or drops it when there is none. The owner decides what becomes of it (the
// importer makes one system-log report of each; the launcher passes no sink).
#pragma once

#include <cstdint>
#include <string>

// What happened. Every outcome but kBodyStored ends the download unsuccessfully.
enum class EHttpOutcome {
    kAuthNoChallenge,    // 401 without a WWW-Authenticate value
    kAuthRefused,        // 401 and no user name, or 401 again after the credentials were sent
    kAuthNoScheme,       // the challenge has no space after its scheme
    kAuthNotBasic,       // the challenge scheme is not Basic
    kRequestUnsafe,      // the host or the request target holds a space or a control character
    kLookupFailed,       // the host cannot be resolved
    kConnectFailed,      // the connection cannot be made (strAddress: the address tried)
    kHeadBroken,         // the connection ended, failed or stalled while the head was read
    kHeadMalformed,      // the status line is malformed, or the head is too long
    kOutputNotCreated,   // the output file cannot be created or is held by another download
    kBodyStored,         // the body is stored in strOutputFile (strBodySize: its size)
    kBodyFailed,         // receiving the body failed
    kOutputWriteFailed,  // writing the output file failed
    kStatusNotOk,        // a status other than 200 and 401 (nStatus)
    kTlsFailed,          // the TLS handshake failed (strTlsReason: why)
    kNotModified,        // 304 to a conditional request (strValidator: the one sent)
    kBodyNotDecoded,     // the body's content coding is refused or broken (strReason: why)
    kBodyTooLarge,       // the body passes a bound of CBodyLimit (strBound: which, its size)
    kProxyFailed,        // the proxy cannot be used, reached or passed (strProxy, strProxyFailure)
};

// One outcome and its facts. Host, port and URL are always set; the other members only for
// the outcomes named beside them. No member ever holds a credential.
struct HttpReport {
    EHttpOutcome eOutcome;
    std::string strHost;          // the server host ("[v6]" for an IPv6 address), "?" for controls
    std::int32_t nPort = 0;       // the server port
    std::string strUrl;           // http(s)://host:port/path, no credentials
    std::string strAddress;       // kConnectFailed: the address last tried (IPv4 or IPv6)
    std::string strOutputFile;    // kOutputNotCreated, kBodyStored, kOutputWriteFailed
    std::string strBodySize;      // kBodyStored: the Content-Length text, else the bytes stored
    int nStatus = 0;              // kStatusNotOk: the status code
    std::string strTlsReason;     // kTlsFailed: the TLS library's reason, printable
    std::string strProxy;         // kProxyFailed: the proxy as host:port, never its credentials
    std::string strProxyFailure;  // kProxyFailed: what failed ("status 407", ...)
    std::string strValidator;     // kNotModified: the entity tag or date that matched
    std::string strReason;        // kBodyNotDecoded: what is wrong, printable
    std::string strBound;         // kBodyTooLarge: the bound's name and size in bytes
};

class CHttpReportSink {
public:
    virtual ~CHttpReportSink() = default;

    // One outcome, at the moment it is met (at most one ends a download).
    virtual void Report(const HttpReport& report) = 0;

    // Progress of a body download: bytes stored so far, and the announced total (0 when not
    // known). Called at most a few times a second. Default: nothing.
    virtual void Progress(std::uint64_t /*nBytes*/, std::uint64_t /*nTotal*/) {}
};
