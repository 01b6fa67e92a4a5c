// One blocking HTTP/1.1 GET of one resource into a local file, answering one Basic
// authentication challenge. Construct one object per download, call Get() once, destroy it.
#pragma once

#include <cstdint>
#include <string>

class CHttpReportSink;

class CHttpGet {
public:
    // Results of Get() besides the HTTP status code.
    static constexpr int kErrConnect = -1;    // lookup/connect failed, or the head broke off
    static constexpr int kErrMalformed = -2;  // status line or challenge malformed
    static constexpr int kErrScheme = -3;     // challenge scheme is not Basic
    static constexpr int kErrRequest = -4;    // request target or host unusable, nothing sent
    static constexpr int kErrBody = -5;       // the body could not be stored

    static constexpr int kDefaultConnectTimeoutMs = 30000;
    static constexpr int kDefaultReceiveTimeoutMs = 120000;

    // pSink receives the reports (and progress); null makes a silent client. Not owned.
    explicit CHttpGet(CHttpReportSink* pSink = nullptr);
    CHttpGet(const CHttpGet&) = delete;
    CHttpGet& operator=(const CHttpGet&) = delete;
    virtual ~CHttpGet();

    int Get(const std::string& server, const std::string& path, const std::string& outputFile,
            const std::string& user, const std::string& password);
    int Get(const std::string& server, const std::string& path, const std::string& outputFile);

    // Bounds on the waits: connecting, and any single wait for bytes while sending or
    // receiving. Call before Get().
    void SetTimeouts(int nConnectMs, int nReceiveMs);
    // Largest body accepted (0: no limit). A larger body fails as a failed receive (-5).
    void SetMaxBodySize(std::uint64_t nMaxBytes);

private:
    CHttpReportSink* m_pSink;
    int m_nConnectTimeoutMs;
    int m_nReceiveTimeoutMs;
    std::uint64_t m_nMaxBodySize;
};
