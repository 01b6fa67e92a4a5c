// One blocking HTTP/1.1 GET of one resource into a local file, answering one Basic
// authentication challenge. Construct one object per download, call Get() once, destroy it.
//
// The server is "host[:port]" (plain HTTP, port 80) or "https://host[:port]" (TLS, port 443;
// see platform/TlsStream.h for what the handshake accepts); "http://" may be written too.
// The host is a name, a dotted IPv4 address or an IPv6 address in brackets ("[2001:db8::1]").
// A name is resolved to all its addresses, which are tried in turn (see
// CTcpSocket::ConnectToAny). Past the handshake both behave alike: the same requests, limits,
// results and reports.
//
// Proxies come from the environment as curl reads them (http/Proxy.h): through one, plain
// HTTP sends the request in absolute form to the proxy, and https opens a tunnel to the
// origin (CONNECT) in which TLS runs as on a direct connection. Each connection, the one of
// the Basic retry included, is a new one to the proxy. Without a proxy variable the bytes
// sent are those of a direct download.
//
// Download states (each arrow is made by the function named on it):
//
//   Idle --OpenConnection()--> Connected --SendRequest()--> HeadRead
//        (through a proxy, Connected means connected to it, and for https tunnelled and secured)
//   HeadRead(401) --OpenConnection()--> Reconnected --SendAuthorizedRequest()--> HeadRead
//   HeadRead(200) --ReceiveToFile()--> Stored (or body failed: -5)
//   HeadRead(304, conditional request) --Get() returns 304--> NotModified (nothing stored)
//   any other status, or a failure --Get() returns--> Done
//
// Ownership: the object owns its socket and buffers. The connection last opened stays open
// until the object is destroyed. Get() never throws. On failure the output file is left as
// follows: not touched when the response was not a 200 or the request never went out;
// emptied or partly written when the body failed (the result then says it is unusable);
// removed when the body passed a bound (SetBodyLimit) or its content coding was refused or
// broken. A content coding other than identity is refused unless it is gzip and was asked
// for (HttpRequestOptions::bAcceptGzip).
//
// Outcomes go to the sink given at construction (HttpReportSink.h; see docs/http-client.md);
// a null sink makes a silent client with the same results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/BodyLimit.h"
#include "http/HttpReportSink.h"
#include "http/LowSpeedBound.h"
#include "http/Proxy.h"
#include "http/RequestOptions.h"
#include "platform/TcpSocket.h"
#include "platform/TlsStream.h"

class CHttpGet {
public:
    // Results of Get() besides the HTTP status code.
    static constexpr int kErrConnect = -1;    // lookup/connect failed, or the head broke off
    static constexpr int kErrMalformed = -2;  // status line, head or challenge malformed
    static constexpr int kErrScheme = -3;     // challenge scheme is not Basic
    static constexpr int kErrRequest = -4;    // request target or host unusable, nothing sent
    static constexpr int kErrBody = -5;       // the body could not be stored

    static constexpr int kDefaultConnectTimeoutMs = 30000;
    // When an address has not connected within this, the next one is tried beside it.
    static constexpr int kNextAddressDelayMs = 250;
    static constexpr int kDefaultReceiveTimeoutMs = 120000;

    // Bounds of the response head: one line (a longer one is taken as several lines), and
    // the whole head (a longer head is a malformed response).
    static constexpr std::size_t kMaxLine = 4095;
    static constexpr std::size_t kMaxHead = 65536;
    // Bytes asked for by one receive of the body.
    static constexpr std::size_t kBodyBuffer = 65536;

    // pSink receives the reports (and progress); null makes a silent client. Not owned.
    explicit CHttpGet(CHttpReportSink* pSink = nullptr);
    CHttpGet(const CHttpGet&) = delete;
    CHttpGet& operator=(const CHttpGet&) = delete;
    virtual ~CHttpGet();

    // Downloads path from server ("host", "host:port", "https://host" or
    // "https://host:port"; host a name, a dotted IPv4 address or "[IPv6]") into outputFile. Returns
    // the final HTTP status (200: body stored) or one of the negative results above. A 401 is
    // answered once with user and password (Basic).
    int Get(const std::string& server, const std::string& path, const std::string& outputFile,
            const std::string& user, const std::string& password);
    int Get(const std::string& server, const std::string& path, const std::string& outputFile);

    // Bounds on the waits: connecting (every address of the host, or of the proxy and its
    // tunnel, in all; for https also the whole TLS handshake), any single wait for bytes
    // while sending or receiving, and the window of the low-speed bound
    // (fewer than 1024 bytes of a response in any such window fail it; a test shortens it).
    // Call before Get().
    void SetTimeouts(int nConnectMs, int nReceiveMs,
                     int nLowSpeedWindowMs = CLowSpeedBound::kDefaultWindowMs);
    // For https: a PEM file holding the only CA certificates to trust; "" (the default)
    // trusts the system's store. Call before Get().
    void SetCAFile(const std::string& strCAFile) { m_strCAFile = strCAFile; }
    // Largest body accepted (0: no limit). A larger body fails as a failed receive (-5).
    void SetMaxBodySize(std::uint64_t nMaxBytes);
    // With bStop, Get() ends after the response head of a 200 and returns 200: the body is
    // not read and the output file is not touched (a preflight check of the request).
    // Everything up to the head, the Basic retry included, is as in a download.
    void SetStopAfterHead(bool bStop);
    // The output file is never opened through a symbolic link of its name: such a link fails
    // as an output that cannot be created. With bFollow the name is followed, for a caller
    // that names a descriptor it holds open ("/proc/self/fd/N", itself a link).
    void SetFollowOutputLink(bool bFollow) { m_bFollowOutputLink = bFollow; }
    // A relative output file is made in strFolder (the current folder while it is empty, as
    // at first); reports name the output file as Get() was given it.
    void SetOutputFolder(const std::string& strFolder) { m_strOutputFolder = strFolder; }
    // After Get(): whether the last response head gives the body an end, a Content-Length
    // or the chunked coding. Without either the body runs to the close, and one the server
    // (or anything between) cuts short cannot be told from a whole one.
    bool HeadDelimitsBody() const;
    // Headers the requests add (conditional GET, Accept-Encoding). A validator that could not
    // be sent safely (IsSendableValidator) fails the download before anything is sent, as an
    // unsafe request. Call before Get().
    void SetRequestOptions(const HttpRequestOptions& options) { m_requestOptions = options; }
    // Bounds on the body as stored; a body that passes one fails with kBodyTooLarge (or,
    // inflating past a bound so marked, kBodyNotDecoded). Call before Get().
    void SetBodyLimit(const CBodyLimit& limit) { m_bodyLimit = limit; }
    // The validators of the last 200 response (after Get() returned 200).
    const HttpValidators& ResponseValidators() const { return m_responseValidators; }

    // The route a download from server would take, from the environment as it is now, in
    // one line for a check's output: "through the proxy 127.0.0.1:3128 (https_proxy)",
    // "direct: no_proxy names the host", ... (never a credential).
    // *pbUsable is false when the proxy the environment names cannot be used.
    static std::string DescribeRoute(const std::string& server, bool* pbUsable);

private:
    // The download states of the diagram above, up to Stored (the others end Get()).
    enum class EStage { kIdle, kConnected, kHeadRead, kReconnected, kStored };
    // Moves to eNext along one of the diagram's arrows (checked in debug builds).
    void MoveTo(EStage eNext);

    // 0 when connected to m_strServer:m_nPort (through the proxy when there is one, and for
    // https with TLS up), 1 after its report otherwise.
    int OpenConnection();
    // Connects the socket to one of the addresses of strHost. 0 when connected; otherwise 1
    // with *pbResolved false when the name cannot be resolved, or with *pnErrno. Sets
    // m_strAddress to the address used, or the last one tried.
    int ConnectSocket(const std::string& strHost, std::int32_t nPort, int nTimeoutMs,
                      bool* pbResolved, int* pnErrno);
    // Through the proxy: connected to it, and for https with the tunnel open; 1 after the
    // proxy report otherwise.
    int ConnectThroughProxy();
    // "host:port" as the Host header and the URL carry it ("[v6]:port" for an IPv6 address).
    std::string HostPort() const;
    // The request line and Host header (with Proxy-Authorization through a plain proxy).
    std::string RequestStart(const std::string& path) const;
    bool ThroughPlainProxy() const;
    void ReportProxyFailure(const std::string& strProxy, const std::string& strWhat) const;
    // Ends the connection (TLS session and socket). Harmless when there is none.
    void CloseConnection();
    // One receive on the connection, its wait cut short by the low-speed bound: the
    // stream's result, kTimedOut once the bound is reached.
    long ReceiveSome(void* pBuffer, std::size_t nSize);
    // Send one request and read the response head; the result of ReadResponseHead().
    int SendRequest(const std::string& path);
    int SendAuthorizedRequest(const std::string& path, const std::string& user,
                              const std::string& password);
    int SendAndReadHead(const std::string& strRequest);
    // Reads the status line and headers into m_strHeaders; the status code, -1 or -2.
    int ReadResponseHead();
    // Reads one head line into strLine (at most kMaxLine bytes); 0, or -1/-2 after a report.
    // bCut carries from line to line whether the last one was cut at kMaxLine; a line end
    // right after such a cut closes that line and is not taken as an empty line.
    int ReadLine(std::string& strLine, std::size_t& nHeadBytes, bool& bCut);
    // The trimmed value of the first header called name ("" when absent or empty).
    std::string GetHeaderValue(const std::string& name) const;
    // The non-empty trimmed values of every header called name, in order.
    std::vector<std::string> GetHeaderValues(const std::string& name) const;
    // The trimmed value of each header line called name, in order (only the first when
    // bFirstOnly), empty values included.
    std::vector<std::string> HeaderLineValues(const std::string& name, bool bFirstOnly) const;
    // 0 when the 200 response's body was stored in outputFile, 1 after its report.
    int ReceiveToFile(const std::string& outputFile);
    // How the body of a 200 response is delimited, read from its head.
    struct BodyFraming {
        bool bChunked = false;      // Transfer-Encoding: chunked
        bool bLength = false;       // a Content-Length was given (and bChunked is false)
        std::uint64_t nLength = 0;  // its value
        std::string strLengthText;  // its text as sent, for the stored-body report
        bool bGzip = false;         // Content-Encoding: gzip, to be inflated while stored
    };
    // Receives the body into nFile in three steps: its transfer coding, its length, then the
    // copy. 0 with the size text of the stored-body report, or 1 after its report.
    int ReceiveBody(int nFile, const std::string& outputFile, std::string* pstrSizeText);
    // Sets bChunked; false when the transfer coding is one that cannot be decoded.
    bool ReadTransferCoding(BodyFraming* pFraming) const;
    // Sets bLength, nLength and strLengthText; false when the values are malformed, differ,
    // or announce more than the largest body accepted.
    bool ReadContentLength(BodyFraming* pFraming) const;
    // Copies the body as framed into nFile, reporting progress; 0 with *pnStored, or 1 after
    // its report.
    int CopyBody(int nFile, const std::string& outputFile, const BodyFraming& framing,
                 std::uint64_t* pnStored);
    void ReportProgress(std::uint64_t nBytes, std::uint64_t nTotal, bool bFinal);
    // The header lines the request options add, each ending in CR LF ("" without options).
    std::string OptionHeaders() const;
    // Sets bGzip from Content-Encoding; false (after its report) when the coding is refused.
    bool ReadContentCoding(bool* pbGzip) const;
    // Whether nStored bytes stored pass a bound; when they do, reports it (as a malformed
    // body when bDecoded and the bound says so) and returns true.
    bool PassesBodyLimit(std::uint64_t nStored, bool bDecoded, bool bAnnounced) const;
    // Writes stored bytes to nFile; false after the report of a failed write.
    bool StoreBytes(int nFile, const std::string& outputFile, const char* pData, std::size_t nSize);
    // An outcome with the download's host, port and URL (and strOutputFile) filled in.
    HttpReport Outcome(EHttpOutcome eOutcome, const std::string& strOutputFile = {}) const;
    // Hands an outcome to the sink, when there is one.
    void Report(const HttpReport& report) const;
    void Report(EHttpOutcome eOutcome) const;

    platform::CTcpSocket m_socket;
    platform::CTlsStream m_tls;
    platform::CByteStream* m_pStream;  // m_socket, or m_tls over it for https
    std::string m_strCAFile;
    CLowSpeedBound m_lowSpeed;
    std::string m_strServer;  // without brackets for an IPv6 address
    ProxyChoice m_proxy;
    std::string m_strAddress;
    std::string m_strHeaders;

    CHttpReportSink* m_pSink;
    std::uint64_t m_nMaxBodySize;
    bool m_bFollowOutputLink;
    std::string m_strOutputFolder;
    std::string m_strUrl;
    std::int64_t m_nLastProgressMs;
    HttpRequestOptions m_requestOptions;
    CBodyLimit m_bodyLimit;
    HttpValidators m_responseValidators;
    std::int32_t m_nPort;
    int m_nConnectTimeoutMs;
    int m_nReceiveTimeoutMs;
    bool m_bSecure;
    bool m_bIPv6Literal;
    bool m_bStopAfterHead;
    bool m_bRemovePartial;  // the stored part of the body is to be removed
    EStage m_eStage;
};
