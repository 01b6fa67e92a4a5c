// The client through a real forward proxy (tinyproxy) named by the environment: plain HTTP in
// absolute form and https through a CONNECT tunnel, with and without proxy credentials, the
// origin's Basic retry on a new tunnel, the bypass list, and the proxy failures (none
// listening, 407, wrong credentials, a scheme that is not http).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/HttpGet.h"
#include "tests/http/RecordingHttpSink.h"
#include "tests/support/FaultServer.h"
#include "tests/support/Isolation.h"
#include "tests/support/NginxServer.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TinyProxy.h"

namespace {

using testsupport::CNginxServer;
using testsupport::CScopedEnv;
using testsupport::CTempDir;
using testsupport::CTestCertificates;
using testsupport::CTinyProxy;

constexpr const char* kUser = "kestrin";
constexpr const char* kPassword = "origin pw:1";
constexpr const char* kProxyUser = "alice";
constexpr const char* kProxyPassword = "Pr0xy-secret";
const std::string kSnapshot = "ID,Title\r\n1,\"through the proxy\"\r\n";

struct Fetched {
    int nResult = 0;
    std::string strBody;
    CRecordingHttpSink sink;
};

Fetched Fetch(const std::string& strServer, const std::string& strPath,
              const std::string& strCAFile, const std::string& strUser = std::string(),
              const std::string& strPassword = std::string()) {
    CTempDir dir;
    Fetched fetched;
    CHttpGet http(&fetched.sink);
    http.SetTimeouts(5000, 10000);
    http.SetCAFile(strCAFile);
    fetched.nResult = http.Get(strServer, strPath, dir.File("out"), strUser, strPassword);
    fetched.strBody = testsupport::ReadFile(dir.File("out"));
    return fetched;
}

// No report field holds a password or a credential's Base64 text.
void ExpectNoSecret(const CRecordingHttpSink& sink) {
    for (const HttpReport& report : sink.Reports()) {
        for (const std::string* pField :
             {&report.strHost, &report.strUrl, &report.strProxy, &report.strProxyFailure,
              &report.strAddress, &report.strTlsReason}) {
            EXPECT_EQ(pField->find(kProxyPassword), std::string::npos) << *pField;
            EXPECT_EQ(pField->find(kPassword), std::string::npos) << *pField;
            EXPECT_EQ(pField->find("YWxpY2"), std::string::npos) << *pField;  // "alic" in Base64
        }
    }
}

class HttpProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!CTinyProxy::Available()) {
            s_strSetUpError = "tinyproxy is not installed";
            return;
        }
        s_pCerts = std::make_unique<CTestCertificates>();
        if (!s_pCerts->Make()) {
            s_strSetUpError = s_pCerts->Error();
            return;
        }
        for (int i = 0; i < 2; ++i) {
            auto pServer = std::make_unique<CNginxServer>();
            pServer->WriteDocument("snap.csv", kSnapshot);
            pServer->WriteDocument("auth/snap.csv", kSnapshot);
            pServer->RequireBasicAuth("/auth/", kUser, kPassword);
            if (i == 1) {
                pServer->EnableTls(s_pCerts->Good().strCertFile, s_pCerts->Good().strKeyFile);
            }
            if (!pServer->Start()) {
                s_strSetUpError = "nginx did not start";
                return;
            }
            s_servers.push_back(std::move(pServer));
        }
        s_pOpen = std::make_unique<CTinyProxy>();
        s_pGuarded = std::make_unique<CTinyProxy>();
        s_pGuarded->RequireBasicAuth(kProxyUser, kProxyPassword);
        if (!s_pOpen->Start() || !s_pGuarded->Start()) {
            s_strSetUpError = "tinyproxy did not start";
        }
    }
    static void TearDownTestSuite() {
        s_pOpen.reset();
        s_pGuarded.reset();
        s_servers.clear();
        s_pCerts.reset();
    }
    void SetUp() override {
        if (!s_strSetUpError.empty()) {
            GTEST_SKIP() << s_strSetUpError;
        }
    }

    static std::string Plain() { return s_servers[0]->Address(); }
    static std::string Secure() { return "https://" + s_servers[1]->Address(); }
    static std::string ProxyUrl(const CTinyProxy& proxy, const std::string& strCredentials = "") {
        return "http://" + strCredentials + proxy.Address();
    }
    // The proxy's request lines logged since nBefore of them.
    static std::vector<std::string> NewRequests(const CTinyProxy& proxy, std::size_t nBefore) {
        std::vector<std::string> requests = proxy.Requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                nBefore, requests.size())));
        return requests;
    }

    static inline std::unique_ptr<CTestCertificates> s_pCerts;
    static inline std::vector<std::unique_ptr<CNginxServer>> s_servers;
    static inline std::unique_ptr<CTinyProxy> s_pOpen;
    static inline std::unique_ptr<CTinyProxy> s_pGuarded;
    static inline std::string s_strSetUpError;
};

// Plain and https, with and without proxy credentials, with and without the origin's Basic
// exchange: the body arrives and the proxy saw the absolute form or the tunnel, once per
// connection.
TEST_F(HttpProxyTest, DownloadsGoThroughTheProxyTheEnvironmentNames) {
    const std::string strCredentials = std::string(kProxyUser) + ":" + kProxyPassword + "@";
    const struct {
        const char* pszName;
        bool bSecure;
        bool bGuarded;
        bool bOriginAuth;
    } cases[] = {
        {"plain", false, false, false},
        {"plain, proxy credentials", false, true, false},
        {"plain, origin Basic retry", false, true, true},
        {"https", true, false, false},
        {"https, proxy credentials", true, true, false},
        {"https, origin Basic retry", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const CTinyProxy& proxy = c.bGuarded ? *s_pGuarded : *s_pOpen;
        const CScopedEnv variable(c.bSecure ? "https_proxy" : "http_proxy",
                                  ProxyUrl(proxy, c.bGuarded ? strCredentials : ""));
        const CScopedEnv bypass("no_proxy", "");
        const std::size_t nBefore = proxy.Requests().size();
        const std::string strPath = c.bOriginAuth ? "/auth/snap.csv" : "/snap.csv";
        const Fetched fetched =
            Fetch(c.bSecure ? Secure() : Plain(), strPath, s_pCerts->CAFile(), kUser, kPassword);
        EXPECT_EQ(fetched.nResult, 200);
        EXPECT_EQ(fetched.strBody, kSnapshot);
        ExpectNoSecret(fetched.sink);
        const std::string strOrigin = s_servers[c.bSecure ? 1 : 0]->Address();
        std::string strLine = c.bSecure ? "CONNECT " + strOrigin : "GET http://" + strOrigin;
        strLine += c.bSecure ? std::string() : strPath;
        strLine += " HTTP/1.1";
        const std::vector<std::string> expected(c.bOriginAuth ? 2 : 1, strLine);
        EXPECT_EQ(NewRequests(proxy, nBefore), expected);
    }
}

TEST_F(HttpProxyTest, ProxyFailuresGiveOneReportNamingTheProxy) {
    const std::string strDead = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
    const std::string strGuarded = s_pGuarded->Address();
    const struct {
        const char* pszName;
        bool bSecure;
        std::string strProxyUrl;
        std::string strProxy;  // as the report names it
        std::string strWhat;
    } cases[] = {
        {"nothing listens", true, "http://" + strDead, strDead,
         "connection refused (address 127.0.0.1)"},
        {"nothing listens, plain", false, "http://" + strDead, strDead,
         "connection refused (address 127.0.0.1)"},
        {"no credentials", true, "http://" + strGuarded, strGuarded, "status 407"},
        {"no credentials, plain", false, "http://" + strGuarded, strGuarded, "status 407"},
        // tinyproxy refuses wrong credentials with a 401 of its own (not 407); through a
        // plain proxy that answer cannot be told from the origin's, see the next test.
        {"wrong password", true,
         "http://" + std::string(kProxyUser) + ":" + kProxyPassword + "x@" + strGuarded, strGuarded,
         "status 401"},
        {"socks", true,
         "socks5://" + std::string(kProxyUser) + ":" + kProxyPassword + "@" + strGuarded,
         "socks5://" + strGuarded,
         "https_proxy: the proxy scheme socks5:// is not supported (only http://)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const CScopedEnv variable(c.bSecure ? "https_proxy" : "http_proxy", c.strProxyUrl);
        const CScopedEnv bypass("no_proxy", "");
        const std::string strServer = c.bSecure ? Secure() : Plain();
        const Fetched fetched = Fetch(strServer, "/snap.csv", s_pCerts->CAFile());
        EXPECT_EQ(fetched.nResult, CHttpGet::kErrConnect);
        ASSERT_EQ(fetched.sink.Reports().size(), 1U);
        const HttpReport& report = fetched.sink.Reports()[0];
        EXPECT_EQ(report.eOutcome, EHttpOutcome::kProxyFailed);
        EXPECT_EQ(report.strProxy, c.strProxy);
        EXPECT_EQ(report.strUrl, (c.bSecure ? Secure() : "http://" + Plain()) + "/snap.csv");
        EXPECT_EQ(report.strProxyFailure, c.strWhat);
        ExpectNoSecret(fetched.sink);
    }
}

// Wrong proxy credentials through a plain proxy: tinyproxy's 401 reads as the origin's
// challenge, so the download fails as one the origin refused, and nothing is stored.
TEST_F(HttpProxyTest, WrongProxyCredentialsThroughAPlainProxyFailTheDownload) {
    const CScopedEnv variable("http_proxy", "http://" + std::string(kProxyUser) + ":" +
                                                kProxyPassword + "x@" + s_pGuarded->Address());
    const CScopedEnv bypass("no_proxy", "");
    const Fetched fetched = Fetch(Plain(), "/snap.csv", "", kUser, kPassword);
    EXPECT_NE(fetched.nResult, 200);
    EXPECT_EQ(fetched.strBody, "");
    ExpectNoSecret(fetched.sink);
}

// no_proxy (or NO_PROXY) naming the host by name, suffix, address or "*" sends the download
// direct, past a proxy that would fail it; names come from a hosts file of the test's own.
TEST_F(HttpProxyTest, BypassListSendsMatchingHostsDirect) {
    const std::string strDead = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
    const std::string strPort = std::to_string(s_servers[1]->Port());
    const std::string strCAFile = s_pCerts->CAFile();
    const struct {
        const char* pszVariable;
        const char* pszList;
        std::string strHost;
        bool bDirect;
    } cases[] = {
        {"no_proxy", "localhost", "localhost", true},
        {"no_proxy", "snap.corp.test", "snap.corp.test", true},
        {"no_proxy", "corp.test", "snap.corp.test", true},
        {"no_proxy", ".corp.test", "snap.corp.test", true},
        {"NO_PROXY", "other.test, .corp.test", "snap.corp.test", true},
        {"no_proxy", "127.0.0.1", "127.0.0.1", true},
        {"no_proxy", "127.0.0.0/8", "127.0.0.1", true},
        {"no_proxy", "::1", "[::1]", true},
        {"no_proxy", "*", "snap.corp.test", true},
        {"no_proxy", "orp.test", "snap.corp.test", false},
        {"no_proxy", "127.0.0.2", "127.0.0.1", false},
    };
    testsupport::IsolationOptions options;
    options.strHosts = "127.0.0.1 localhost\n127.0.0.1 snap.corp.test\n";
    const std::string strResult = testsupport::RunIsolated(options, [&]() -> std::string {
        for (const auto& c : cases) {
            const CScopedEnv variable("https_proxy", "http://" + strDead);
            const CScopedEnv bypass(c.pszVariable, c.pszList);
            // A certificate for the name is not needed to tell the routes apart: the direct
            // route fails at the name check (or passes), the proxy route at the proxy.
            const Fetched fetched =
                Fetch("https://" + c.strHost + ":" + strPort, "/snap.csv", strCAFile);
            const bool bProxied = !fetched.sink.Of(EHttpOutcome::kProxyFailed).empty();
            if (bProxied == c.bDirect) {
                return std::string(c.pszList) + " for " + c.strHost + ": " +
                       (bProxied ? "went to the proxy" : "went direct");
            }
        }
        return "";
    });
    if (strResult.rfind(testsupport::kIsolationUnavailable, 0) == 0) {
        GTEST_SKIP() << strResult;
    }
    EXPECT_EQ(strResult, "");
}

// Inside the tunnel the origin's certificate is checked as on a direct connection: a CA that
// did not sign it fails the handshake, after the proxy has opened the tunnel.
TEST_F(HttpProxyTest, TheOriginsCertificateIsCheckedInsideTheTunnel) {
    const CScopedEnv variable("https_proxy", ProxyUrl(*s_pOpen));
    const CScopedEnv bypass("no_proxy", "");
    const std::size_t nBefore = s_pOpen->Requests().size();
    const Fetched fetched = Fetch(Secure(), "/snap.csv", s_pCerts->OtherCAFile());
    EXPECT_EQ(fetched.nResult, CHttpGet::kErrConnect);
    const std::vector<HttpReport> tls = fetched.sink.Of(EHttpOutcome::kTlsFailed);
    ASSERT_EQ(tls.size(), 1U);
    EXPECT_NE(tls[0].strTlsReason.find("certificate verify failed"), std::string::npos)
        << tls[0].strTlsReason;
    EXPECT_EQ(NewRequests(*s_pOpen, nBefore).size(), 1U);
}

// A scripted peer in the proxy's place: the exact bytes asked of a proxy, and answers to the
// tunnel request that open no tunnel (each a proxy report, nothing sent to the origin).
TEST(HttpProxyFaultTest, TheProxyGetsExactlyTheseBytesAndAnswersThatOpenNoTunnelFail) {
    const std::string strTooLong = "HTTP/1.1 200 OK\r\n" + std::string(70000, 'x') + "\r\n\r\n";
    const struct {
        const char* pszName;
        bool bSecure;
        testsupport::FaultScript script;
        std::string strRequest;  // what the proxy received
        std::string strWhat;     // "" when the answer is passed on as the response
    } cases[] = {
        {"tunnel request",
         true,
         {testsupport::Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")},
         "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n"
         "Proxy-Authorization: Basic YWxpY2U6cCB3\r\n\r\n",
         "status 403"},
        {"absolute form",
         false,
         {testsupport::Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")},
         "GET http://192.0.2.1:80/s.csv HTTP/1.1\r\nHost: 192.0.2.1:80\r\n"
         "Proxy-Authorization: Basic YWxpY2U6cCB3\r\nConnection: close\r\n\r\n",
         ""},
        {"closed", true, {}, "", "the proxy closed the connection before its answer"},
        {"stalled",
         true,
         {testsupport::Stall(3000)},
         "",
         "the proxy did not answer the tunnel request in time"},
        {"not HTTP",
         true,
         {testsupport::Send("SSH-2.0-OpenSSH_9.2\r\n\r\n")},
         "",
         "the proxy's answer is not HTTP"},
        {"answer too long",
         true,
         {testsupport::Send(strTooLong)},
         "",
         "the proxy's answer is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        testsupport::CFaultServer proxy;
        proxy.AddConnection(c.script);
        ASSERT_TRUE(proxy.Start());
        const CScopedEnv variable(c.bSecure ? "https_proxy" : "http_proxy",
                                  "http://alice:p%20w@" + proxy.Address());
        const CScopedEnv bypass("no_proxy", "");
        CTempDir dir;
        CRecordingHttpSink sink;
        CHttpGet http(&sink);
        http.SetTimeouts(800, 2000);
        const int nResult = http.Get(std::string(c.bSecure ? "https://" : "") + "192.0.2.1",
                                     "/s.csv", dir.File("out"));
        ASSERT_TRUE(proxy.WaitForConnections(1, 2000));
        if (!c.strRequest.empty()) {
            EXPECT_EQ(proxy.Requests()[0], c.strRequest);
        }
        if (c.strWhat.empty()) {
            EXPECT_EQ(nResult, 404);
            EXPECT_TRUE(sink.Of(EHttpOutcome::kProxyFailed).empty());
            continue;
        }
        EXPECT_EQ(nResult, CHttpGet::kErrConnect);
        ASSERT_EQ(sink.Reports().size(), 1U);
        EXPECT_EQ(sink.Reports()[0].eOutcome, EHttpOutcome::kProxyFailed);
        EXPECT_EQ(sink.Reports()[0].strProxyFailure, c.strWhat);
        EXPECT_EQ(sink.Reports()[0].strProxy, proxy.Address());
    }
}

// HTTP_PROXY in upper case is not read for plain http (in CGI a request header sets it).
TEST_F(HttpProxyTest, UpperCaseHttpProxyIsIgnored) {
    const CScopedEnv variable(
        "HTTP_PROXY", "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()));
    const Fetched fetched = Fetch(Plain(), "/snap.csv", "");
    EXPECT_EQ(fetched.nResult, 200);
    EXPECT_EQ(fetched.strBody, kSnapshot);
}

}  // namespace
