// Placeholder: the client is being written.
#include "http/HttpGet.h"

CHttpGet::CHttpGet(CHttpReportSink* pSink)
    : m_pSink(pSink),
      m_nConnectTimeoutMs(kDefaultConnectTimeoutMs),
      m_nReceiveTimeoutMs(kDefaultReceiveTimeoutMs),
      m_nMaxBodySize(0) {}

CHttpGet::~CHttpGet() = default;

int CHttpGet::Get(const std::string&, const std::string&, const std::string&, const std::string&,
                  const std::string&) {
    return kErrConnect;
}

int CHttpGet::Get(const std::string& server, const std::string& path,
                  const std::string& outputFile) {
    return Get(server, path, outputFile, std::string(), std::string());
}

void CHttpGet::SetTimeouts(int nConnectMs, int nReceiveMs) {
    m_nConnectTimeoutMs = nConnectMs;
    m_nReceiveTimeoutMs = nReceiveMs;
}

void CHttpGet::SetMaxBodySize(std::uint64_t nMaxBytes) { m_nMaxBodySize = nMaxBytes; }
