// Feeds arbitrary bytes to the HTTP client as a server's response: the real client, through
// its own socket, against a peer in this process that answers every request with the input
// (or, when the input's first byte is odd, with its first part up to "<<>>" and then its
// second part, so that a 401 and the answer to the retry are both fuzzed). Besides the
// sanitizers' checks it asserts that the output file exists when the result says a body was
// written to it, and never after any other result but a failed body. It also feeds
// the body part (after the first empty line) to the chunked decoder whole and in pieces split
// at arbitrary places, which must decode alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/ChunkedDecoder.h"
#include "http/HttpGet.h"

namespace {

void Check(bool bCondition) {
    if (!bCondition) {
        std::abort();
    }
}

// Answers each connection with the next response of the current input, then closes it.
class CPeer {
public:
    CPeer() {
        m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof(address);
        Check(m_nListen >= 0 &&
              ::bind(m_nListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(m_nListen, 8) == 0 &&
              ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&address), &nLength) == 0);
        m_nPort = ntohs(address.sin_port);
        std::thread([this] { Serve(); }).detach();
    }

    int Port() const { return m_nPort; }

    void SetResponses(std::vector<std::string> responses) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_responses = std::move(responses);
        m_nServed = 0;
    }

private:
    void Serve() {
        for (;;) {
            const int nConnection = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (nConnection < 0) {
                continue;
            }
            // The request head, up to its empty line.
            std::string strRequest;
            char buffer[4096];
            while (strRequest.find("\r\n\r\n") == std::string::npos && strRequest.size() < 65536) {
                const ssize_t n = ::recv(nConnection, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    break;
                }
                strRequest.append(buffer, static_cast<std::size_t>(n));
            }
            std::string strResponse;
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                if (!m_responses.empty()) {
                    strResponse = m_responses[std::min(m_nServed, m_responses.size() - 1)];
                }
                ++m_nServed;
            }
            std::size_t nDone = 0;
            while (nDone < strResponse.size()) {
                const ssize_t n = ::send(nConnection, strResponse.data() + nDone,
                                         strResponse.size() - nDone, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                nDone += static_cast<std::size_t>(n);
            }
            ::shutdown(nConnection, SHUT_WR);
            ::close(nConnection);
        }
    }

    int m_nListen = -1;
    int m_nPort = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_responses;
    std::size_t m_nServed = 0;
};

CPeer* g_pPeer = nullptr;
std::string g_strOutput;

void CheckChunkedDecoder(const std::string& strBody) {
    std::string strWhole = strBody;
    std::size_t nWhole = 0;
    CChunkedDecoder whole;
    const int nWholeResult = whole.Decode(strWhole.data(), strWhole.size(), &nWhole);
    strWhole.resize(nWhole);
    // Bad framing makes the whole body unusable: what a failing call decoded is not handed back.
    Check(nWholeResult == CChunkedDecoder::kBad || whole.DecodedSize() == nWhole);

    // The same bytes in pieces whose sizes come from the bytes themselves.
    CChunkedDecoder pieces;
    std::string strPieces;
    int nPiecesResult = CChunkedDecoder::kMore;
    std::size_t nPos = 0;
    std::uint32_t nState = static_cast<std::uint32_t>(strBody.size()) * 2654435761U + 1;
    while (nPos < strBody.size()) {
        nState = nState * 1103515245U + 12345U;
        const std::size_t nPiece =
            std::min<std::size_t>(1 + (nState >> 16) % 7, strBody.size() - nPos);
        std::string strPiece = strBody.substr(nPos, nPiece);
        std::size_t nData = 0;
        nPiecesResult = pieces.Decode(strPiece.data(), strPiece.size(), &nData);
        Check(nData <= nPiece);
        strPieces.append(strPiece.data(), nData);
        nPos += nPiece;
    }
    if (strBody.empty()) {
        return;
    }
    Check(nPiecesResult == nWholeResult);
    if (nWholeResult != CChunkedDecoder::kBad) {
        Check(strPieces == strWhole);
    }
    // Once done or bad, the decoder stays so and hands back nothing more.
    char extra[4] = {'1', '\r', '\n', 'x'};
    std::size_t nExtra = 1;
    if (nWholeResult != CChunkedDecoder::kMore) {
        Check(whole.Decode(extra, sizeof(extra), &nExtra) == nWholeResult && nExtra == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    static CPeer s_peer;
    g_pPeer = &s_peer;
    const char* pszTmp = std::getenv("TMPDIR");
    std::string strTemplate =
        std::string(pszTmp != nullptr && pszTmp[0] != '\0' ? pszTmp : "/tmp") + "/http-fuzz-XXXXXX";
    std::vector<char> name(strTemplate.begin(), strTemplate.end());
    name.push_back('\0');
    Check(::mkdtemp(name.data()) != nullptr);
    g_strOutput = std::string(name.data()) + "/out";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    const std::string strInput(reinterpret_cast<const char*>(pData), nSize);
    std::vector<std::string> responses;
    if (!strInput.empty() && (static_cast<unsigned char>(strInput[0]) & 1) != 0) {
        const std::size_t nSplit = strInput.find("<<>>", 1);
        responses.push_back(strInput.substr(1, nSplit == std::string::npos ? nSplit : nSplit - 1));
        responses.push_back(nSplit == std::string::npos ? std::string()
                                                        : strInput.substr(nSplit + 4));
    } else {
        responses.push_back(strInput.empty() ? strInput : strInput.substr(1));
    }
    g_pPeer->SetResponses(responses);
    ::unlink(g_strOutput.c_str());

    int nResult = 0;
    {
        CHttpGet get;
        get.SetTimeouts(2000, 2000);
        get.SetMaxBodySize(1 << 20);
        // Bit 1 of the first byte asks for gzip; the bound holds inflated bodies to 1 MiB too.
        HttpRequestOptions options;
        options.bAcceptGzip =
            !strInput.empty() && (static_cast<unsigned char>(strInput[0]) & 2) != 0;
        get.SetRequestOptions(options);
        CBodyLimit limit;
        limit.Add(1 << 20, "the fuzz bound", true);
        get.SetBodyLimit(limit);
        nResult = get.Get("127.0.0.1:" + std::to_string(g_pPeer->Port()), "/fuzz", g_strOutput,
                          "user", "password");
    }
    // The result is whatever number the status line starts with, so any value may come back;
    // only 200 leaves a body behind, and only a failed body (-5) may leave part of one.
    struct stat st {};
    const bool bOutputExists = ::stat(g_strOutput.c_str(), &st) == 0;
    if (nResult == 200) {
        Check(bOutputExists && st.st_size <= (1 << 20));
    } else if (nResult != CHttpGet::kErrBody) {
        Check(!bOutputExists);
    }

    const std::string& strFirst = responses.front();
    const std::size_t nHeadEnd = strFirst.find("\r\n\r\n");
    CheckChunkedDecoder(nHeadEnd == std::string::npos ? strFirst : strFirst.substr(nHeadEnd + 4));
    return 0;
}
