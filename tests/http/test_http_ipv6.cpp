// The client over IPv6 and across every address of a name: nginx on [::1], bracketed
// literals with and without port and scheme, TLS checked against the certificate's IP
// addresses, and names from a hosts file of the test's own (a mount namespace) whose first
// address is refused or drops packets (nftables in a network namespace of the test's own).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/HttpGet.h"
#include "platform/NetAddress.h"
#include "tests/http/RecordingHttpSink.h"
#include "tests/support/FaultServer.h"
#include "tests/support/Isolation.h"
#include "tests/support/NginxServer.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

namespace {

using testsupport::CFaultServer;
using testsupport::CNginxServer;
using testsupport::CTempDir;
using testsupport::CTestCertificates;
using testsupport::IsolationOptions;
using testsupport::RunIsolated;
using testsupport::Send;

// What the servers answer: the Host header, and the server name the client sent (SNI).
constexpr const char* kEchoLocations =
    "location = /host { default_type text/plain; return 200 \"$http_host\"; }\n"
    "location = /sni { default_type text/plain; return 200 \"[$ssl_server_name]\"; }";

// Creating an IPv6 socket can succeed on a kernel where no interface holds ::1, so the address is
// actually bound. The zero-initialised sin6_port lets the kernel pick a free port, so a busy port
// cannot make the check fail.
bool HasIPv6Loopback() {
    const int nSocket = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // A failed socket() short-circuits the bind and gives false; the close below is guarded for
    // the same reason.
    const bool bBound = nSocket >= 0 && ::bind(nSocket, reinterpret_cast<sockaddr*>(&address),
                                               sizeof(address)) == 0;
    if (nSocket >= 0) {
        ::close(nSocket);
    }
    return bBound;
}

// What one request left behind. The sink is kept next to the result so that a test can look at the
// reports after the client itself is gone.
struct Fetched {
    int nResult = 0;
    std::string strBody;
    CRecordingHttpSink sink;
};

// Runs one GET with a client of its own, so no state carries over between cases. nConnectMs limits
// only the connect phase; the second timeout stays at 10000 ms.
Fetched Fetch(const std::string& strServer, const std::string& strPath,
              const std::string& strCAFile = std::string(), int nConnectMs = 5000) {
    CTempDir dir;
    Fetched fetched;
    // The client holds a pointer to fetched.sink, so fetched has to be declared before it: locals
    // are destroyed in reverse order, and the sink then outlives the client.
    CHttpGet http(&fetched.sink);
    http.SetTimeouts(nConnectMs, 10000);
    http.SetCAFile(strCAFile);
    fetched.nResult = http.Get(strServer, strPath, dir.File("out"));
    // The body is copied into memory here because the directory is local to this call.
    fetched.strBody = testsupport::ReadFile(dir.File("out"));
    return fetched;
}

class HttpIpv6Test : public ::testing::Test {
protected:
    // Runs once for the suite. A failure is stored as text instead of asserted, and SetUp() turns
    // it into a skip of each test. A server is appended only once it has started, so its index in
    // s_servers equals i, and the tests rely on that: 0 and 1 are plain, 2 and 3 use TLS.
    static void SetUpTestSuite() {
        if (!HasIPv6Loopback()) {
            s_strSetUpError = "this machine has no IPv6 loopback address (::1)";
            return;
        }
        s_pCerts = std::make_unique<CTestCertificates>();
        if (!s_pCerts->Make()) {
            s_strSetUpError = s_pCerts->Error();
            return;
        }
        // Plain on 127.0.0.1 and [::1]; plain on 127.0.0.1 only; TLS with a certificate for
        // ::1 on both; TLS with one for another name on [::1].
        for (int i = 0; i < 4; ++i) {
            auto pServer = std::make_unique<CNginxServer>();
            pServer->AddServerConfig(kEchoLocations);
            pServer->WriteDocument("snap.csv", "ID\r\n1\r\n");
            if (i != 1) {
                pServer->AddListenAddress("[::1]");
            }
            if (i >= 2) {
                const auto cert = i == 2 ? s_pCerts->Good() : s_pCerts->WrongName();
                pServer->EnableTls(cert.strCertFile, cert.strKeyFile);
            }
            if (!pServer->Start()) {
                s_strSetUpError = "nginx did not start";
                return;
            }
            s_servers.push_back(std::move(pServer));
        }
    }
    // Servers go before the certificates, as two of them were configured with files that s_pCerts
    // made.
    static void TearDownTestSuite() {
        s_servers.clear();
        s_pCerts.reset();
    }
    void SetUp() override {
        // Skipping here keeps the test body from running, so Port() is not called with an index
        // that an aborted set-up never filled.
        if (!s_strSetUpError.empty()) {
            GTEST_SKIP() << s_strSetUpError;
        }
    }

    // nServer is the loop index from SetUpTestSuite() and is not range-checked.
    static std::string Port(int nServer) { return std::to_string(s_servers[nServer]->Port()); }

    static inline std::unique_ptr<CTestCertificates> s_pCerts;
    static inline std::vector<std::unique_ptr<CNginxServer>> s_servers;
    // Empty means that set-up succeeded.
    static inline std::string s_strSetUpError;
};

TEST_F(HttpIpv6Test, BracketedLiteralsAreUsedWithoutALookup) {
    const std::string strBoth = Port(0);
    const std::string strTls = Port(2);
    // strBody is the exact text echoed back. /host shows that the Host header keeps brackets, port
    // and spelling. In the /sni rows the brackets come from the server's format string, so "[]"
    // means an empty name, and the localhost row proves that the echo does show a name when one is
    // sent.
    const struct {
        std::string strServer;
        std::string strPath;
        std::string strBody;
    } cases[] = {
        {"[::1]:" + strBoth, "/host", "[::1]:" + strBoth},
        {"http://[::1]:" + strBoth + "/", "/host", "[::1]:" + strBoth},
        {"HTTP://[0:0::1]:" + strBoth, "/host", "[0:0::1]:" + strBoth},  // as written
        {"https://[::1]:" + strTls, "/host", "[::1]:" + strTls},
        {"https://[::1]:" + strTls + "/", "/sni", "[]"},  // no server name for an address
        {"https://localhost:" + strTls, "/sni", "[localhost]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strServer + c.strPath);
        const Fetched fetched = Fetch(c.strServer, c.strPath, s_pCerts->CAFile());
        EXPECT_EQ(fetched.nResult, 200);
        EXPECT_EQ(fetched.strBody, c.strBody);
    }
}

TEST_F(HttpIpv6Test, TextInBracketsThatIsNoIPv6AddressCannotBeResolved) {
    const std::string strPort = Port(0);
    const char* const hosts[] = {"[::1", "[::1]x", "[127.0.0.1]", "[localhost]", "[]"};
    for (const char* pszHost : hosts) {
        SCOPED_TRACE(pszHost);
        const Fetched fetched = Fetch(std::string(pszHost) + ":" + strPort, "/host");
        EXPECT_EQ(fetched.nResult, CHttpGet::kErrConnect);
        // ASSERT rather than EXPECT, because the next line indexes the first report.
        ASSERT_EQ(fetched.sink.Reports().size(), 1U);
        EXPECT_EQ(fetched.sink.Reports()[0].eOutcome, EHttpOutcome::kLookupFailed);
    }
}

TEST_F(HttpIpv6Test, TlsChecksAnIPv6AddressAgainstTheCertificatesAddresses) {
    // Server 3 carries the certificate for another name. The CA file is passed so that the
    // address, not an unknown issuer, is what the check should fail on; the reason text below
    // tells the two apart.
    const Fetched fetched = Fetch("https://[::1]:" + Port(3), "/host", s_pCerts->CAFile());
    EXPECT_EQ(fetched.nResult, CHttpGet::kErrConnect);
    const std::vector<HttpReport> tls = fetched.sink.Of(EHttpOutcome::kTlsFailed);
    ASSERT_EQ(tls.size(), 1U);
    EXPECT_EQ(tls[0].strHost, "[::1]");
    EXPECT_NE(tls[0].strTlsReason.find("IP address mismatch"), std::string::npos)
        << tls[0].strTlsReason;
}

TEST_F(HttpIpv6Test, LiteralsWithoutAPortGoToTheSchemesPort) {
    // In a network of the test's own nothing listens on 80 or 443.
    IsolationOptions options;
    options.bOwnNetwork = true;
    // The lambda reports through its return value, with an empty string for success. The return
    // type is spelled out because the returns mix std::string and string literals, which deduction
    // would reject.
    const std::string strResult = RunIsolated(options, []() -> std::string {
        const struct {
            const char* pszServer;
            const char* pszUrl;
        } cases[] = {
            {"[::1]", "http://[::1]:80/p"},
            {"http://[::1]/", "http://[::1]:80/p"},
            {"https://[::1]", "https://[::1]:443/p"},
        };
        for (const auto& c : cases) {
            const Fetched fetched = Fetch(c.pszServer, "/p");
            const std::vector<HttpReport> failed = fetched.sink.Of(EHttpOutcome::kConnectFailed);
            // The size test must precede the failed[0] accesses. The URL shows the port that was
            // filled in, such as 443 for https, while strHost keeps the brackets and strAddress
            // has none.
            if (fetched.nResult != CHttpGet::kErrConnect || failed.size() != 1 ||
                failed[0].strUrl != c.pszUrl || failed[0].strHost != "[::1]" ||
                failed[0].strAddress != "::1") {
                return std::string(c.pszServer) + ": result " + std::to_string(fetched.nResult) +
                       (failed.empty()
                            ? ""
                            : ", URL " + failed[0].strUrl + ", address " + failed[0].strAddress);
            }
        }
        return "";
    });
    // rfind with position 0 is a prefix test: a result that starts with the marker means the
    // isolation could not be set up, and the whole text is shown as the skip reason. This must
    // come before the comparison with "", which would otherwise fail.
    if (strResult.rfind(testsupport::kIsolationUnavailable, 0) == 0) {
        GTEST_SKIP() << strResult;
    }
    EXPECT_EQ(strResult, "");
}

TEST_F(HttpIpv6Test, NamesGoToEveryAddressInTheResolversOrder) {
    const std::string strBoth = Port(0);
    const std::string strFourOnly = Port(1);
    const std::string strNobody = std::to_string(testsupport::FreeLoopbackPort());
    // Only the hosts file is replaced; the network stays shared, so the suite's nginx servers
    // remain reachable from inside.
    IsolationOptions options;
    options.strHosts =
        "::1 v6only.test\n"
        "::1 twice.test\n"
        "127.0.0.1 twice.test\n";
    const std::string strResult = RunIsolated(options, [&]() -> std::string {
        std::vector<platform::NetAddress> order;
        if (!platform::ResolveHost("twice.test", &order) || order.size() != 2 ||
            order[0].strText != "::1") {
            return "the resolver does not give ::1 first for twice.test";
        }
        // Only IPv6 for the name.
        Fetched fetched = Fetch("v6only.test:" + strBoth, "/host");
        if (fetched.nResult != 200 || fetched.strBody != "v6only.test:" + strBoth) {
            return "v6only.test: " + std::to_string(fetched.nResult) + " " + fetched.strBody;
        }
        // The first address (::1) refuses, the second answers.
        fetched = Fetch("twice.test:" + strFourOnly, "/host");
        if (fetched.nResult != 200 || fetched.strBody != "twice.test:" + strFourOnly) {
            return "twice.test: " + std::to_string(fetched.nResult) + " " + fetched.strBody;
        }
        // Neither answers: the report names the last address tried.
        fetched = Fetch("twice.test:" + strNobody, "/host");
        // Two addresses are refused, yet exactly one report is expected for the whole fetch.
        const std::vector<HttpReport> failed = fetched.sink.Of(EHttpOutcome::kConnectFailed);
        if (fetched.nResult != CHttpGet::kErrConnect || failed.size() != 1 ||
            failed[0].strAddress != order[1].strText || failed[0].strHost != "twice.test") {
            return "twice.test with nothing listening: " + std::to_string(fetched.nResult);
        }
        return "";
    });
    if (strResult.rfind(testsupport::kIsolationUnavailable, 0) == 0) {
        GTEST_SKIP() << strResult;
    }
    EXPECT_EQ(strResult, "");
}

// The first address drops every packet: the second is started after the delay and wins, well
// within the connect limit; when both drop, the whole phase ends at the limit.
TEST_F(HttpIpv6Test, AnAddressThatDropsPacketsHandsOverToTheNextWithinTheLimit) {
    // The time window is what tells the behaviours apart. In the first row, finishing before
    // kNextAddressDelayMs would mean the second address did not wait its turn. In the second row
    // the connect limit is 1500 ms: 1400 leaves some slack below it, and 2500 stays under the 3000
    // that a full limit for each of the two addresses would take.
    const struct {
        const char* pszName;
        std::vector<std::string> rules;
        int nResult;
        long nMinMs;
        long nMaxMs;
    } cases[] = {
        {"drop first",
         {"ip6 daddr ::1 meta l4proto tcp drop"},
         200,
         CHttpGet::kNextAddressDelayMs,
         1500},
        {"drop both",
         {"ip6 daddr ::1 meta l4proto tcp drop", "ip daddr 127.0.0.1 meta l4proto tcp drop"},
         CHttpGet::kErrConnect,
         1400,
         2500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        IsolationOptions options;
        options.strHosts = "::1 dropping.test\n127.0.0.1 dropping.test\n";
        // The drop rules need a network of their own. The suite's nginx servers are not reachable
        // there, so the lambda starts its own server inside.
        options.bOwnNetwork = true;
        // Dropping, unlike refusing, gives the client no answer at all, so only its own timers can
        // move it on.
        options.nftRules = c.rules;
        const std::string strResult = RunIsolated(options, [&]() -> std::string {
            CFaultServer server;
            server.AddConnection({Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
            if (!server.Start()) {
                return "the scripted server did not start";
            }
            const std::string strServer = "dropping.test:" + std::to_string(server.Port());
            // A steady clock, so that an adjustment of the system time cannot distort the
            // measurement. It covers the whole fetch, not just the connect.
            const auto start = std::chrono::steady_clock::now();
            const Fetched fetched = Fetch(strServer, "/", std::string(), 1500);
            const long nMs =
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
            std::string strWhy;
            // Result and time are checked first; the details below are looked at only when both
            // fit the row.
            if (fetched.nResult != c.nResult || nMs < c.nMinMs || nMs > c.nMaxMs) {
                strWhy = "result " + std::to_string(fetched.nResult) + " after " +
                         std::to_string(nMs) + " ms";
            } else if (c.nResult == 200 &&
                       (server.Requests().size() != 1 ||
                        server.Requests()[0].find("\r\nHost: " + strServer + "\r\n") ==
                            std::string::npos)) {
                // The Host line must carry the name and port as requested, even though the
                // connection went to 127.0.0.1. The search includes the line breaks on both sides,
                // so only a complete header line matches.
                strWhy = "the request did not name the host";
            } else if (c.nResult != 200 &&
                       (fetched.sink.Of(EHttpOutcome::kConnectFailed).size() != 1 ||
                        fetched.sink.Of(EHttpOutcome::kConnectFailed)[0].strAddress !=
                            "127.0.0.1")) {
                strWhy = "the report does not name the last address tried";
            }
            return strWhy;
        });
        if (strResult.rfind(testsupport::kIsolationUnavailable, 0) == 0) {
            // GTEST_SKIP returns from the test, so the remaining rows are not tried either.
            GTEST_SKIP() << strResult;
        }
        EXPECT_EQ(strResult, "");
    }
}

}  // namespace
