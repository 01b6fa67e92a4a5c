// Which proxy the environment names, as curl reads it: the variables and their order, the
// proxy URL, and the bypass list. Tables of cases; no network.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "http/Proxy.h"

namespace {

EnvironmentLookup Environment(const std::map<std::string, std::string>& variables) {
    return [variables](const char* pszName) -> const char* {
        const auto found = variables.find(pszName);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
}

TEST(ProxyEnvironmentTest, NoProxyNamesHostsSuffixesAddressesAndEverything) {
    const struct {
        const char* pszList;
        const char* pszHost;
        bool bMatches;
    } cases[] = {
        {"example.org", "example.org", true},
        {"example.org", "snap.example.org", true},
        {".example.org", "snap.example.org", true},
        {".example.org", "example.org", true},
        {"example.org", "badexample.org", false},
        {"example.org", "example.org.evil.test", false},
        {"EXAMPLE.org", "Snap.Example.ORG", true},
        {"example.org.", "snap.example.org", true},
        {"example.org", "snap.example.org.", true},
        {"other.test, example.org", "snap.example.org", true},
        {"other.test,example.org", "snap.example.org", true},
        {"other.test example.org", "snap.example.org", true},
        {"other.test,,", "snap.example.org", false},
        {"", "snap.example.org", false},
        {"*", "anything.test", true},
        {"other.test,*", "anything.test", true},
        {"*.example.org", "snap.example.org", false},  // no other wildcard
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.70", false},
        {"192.0.2.0/24", "192.0.2.70", true},
        {"192.0.2.0/24", "192.0.3.1", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"192.0.2.0/33", "192.0.2.1", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"0:0::1", "::1", true},
        {"2001:db8::/32", "2001:db8:5::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"127.0.0.1", "::1", false},
        {"localhost", "127.0.0.1", false},  // the host as written, no lookup
        {"2.7", "192.0.2.7", false},        // an address is no name with suffixes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoProxyMatches(c.pszList, c.pszHost), c.bMatches)
            << "'" << c.pszList << "' against " << c.pszHost;
    }
}

TEST(ProxyEnvironmentTest, ProxyUrlGivesHostPortAndCredentials) {
    const struct {
        const char* pszValue;
        const char* pszShown;  // "" when refused
        const char* pszUser;
        const char* pszPassword;
        const char* pszWhy;  // the start of the refusal
    } cases[] = {
        {"http://proxy.test:3128", "proxy.test:3128", "", "", ""},
        {"HTTP://proxy.test:3128/", "proxy.test:3128", "", "", ""},
        {"proxy.test:3128", "proxy.test:3128", "", "", ""},
        {"http://proxy.test", "proxy.test:1080", "", "", ""},
        {"http://proxy.test:", "proxy.test:1080", "", "", ""},
        {" http://proxy.test:8080 ", "proxy.test:8080", "", "", ""},
        {"http://[::1]:3128", "[::1]:3128", "", "", ""},
        {"http://[2001:db8::7]", "[2001:db8::7]:1080", "", "", ""},
        {"http://alice:s3cret@proxy.test:3128", "proxy.test:3128", "alice", "s3cret", ""},
        {"http://alice@proxy.test:3128", "proxy.test:3128", "alice", "", ""},
        {"http://al%40ce:p%3Aw%40rd@proxy.test:3128", "proxy.test:3128", "al@ce", "p:w@rd", ""},
        {"http://a:b@c@proxy.test", "proxy.test:1080", "a", "b@c", ""},
        {"https://proxy.test:3128", "", "", "", "the proxy scheme https:// is not supported"},
        {"socks5://proxy.test:1080", "", "", "", "the proxy scheme socks5:// is not supported"},
        {"http://proxy.test:99999", "", "", "", "the proxy port 99999 is not a number"},
        {"http://proxy.test:0", "", "", "", "the proxy port 0 is not a number"},
        {"http://proxy.test:31x", "", "", "", "the proxy port 31x is not a number"},
        {"http://:3128", "", "", "", "the proxy has no usable host name"},
        {"http://[proxy.test]:3128", "", "", "", "the proxy host [proxy.test]:3128 is not"},
        {"http://[::1", "", "", "", "the proxy host [::1 is not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszValue);
        ProxyServer server;
        std::string strWhy;
        const bool bUsable = ParseProxyUrl(c.pszValue, &server, &strWhy);
        EXPECT_EQ(bUsable, std::string(c.pszShown) != "") << strWhy;
        if (bUsable) {
            EXPECT_EQ(server.Shown(), c.pszShown);
            EXPECT_EQ(server.bCredentials, std::string(c.pszUser) != "");
            EXPECT_EQ(server.strUser, c.pszUser);
            EXPECT_EQ(server.strPassword, c.pszPassword);
        } else {
            EXPECT_EQ(strWhy.rfind(c.pszWhy, 0), 0U) << strWhy;
        }
    }
}

TEST(ProxyEnvironmentTest, TheVariablesAreReadAsCurlReadsThem) {
    const struct {
        const char* pszName;
        std::map<std::string, std::string> variables;
        bool bSecure;
        EProxyRoute eRoute;
        const char* pszVariable;  // the variable that decided
        const char* pszShown;
    } cases[] = {
        {"nothing set", {}, true, EProxyRoute::kDirect, "", ""},
        {"https_proxy",
         {{"https_proxy", "http://p1:1"}},
         true,
         EProxyRoute::kProxy,
         "https_proxy",
         "p1:1"},
        {"HTTPS_PROXY",
         {{"HTTPS_PROXY", "http://p2:2"}},
         true,
         EProxyRoute::kProxy,
         "HTTPS_PROXY",
         "p2:2"},
        {"lower case first",
         {{"https_proxy", "http://p1:1"}, {"HTTPS_PROXY", "http://p2:2"}},
         true,
         EProxyRoute::kProxy,
         "https_proxy",
         "p1:1"},
        {"empty means none",
         {{"https_proxy", ""}, {"HTTPS_PROXY", "http://p2:2"}},
         true,
         EProxyRoute::kDirect,
         "",
         ""},
        {"http_proxy for plain",
         {{"http_proxy", "http://p3:3"}},
         false,
         EProxyRoute::kProxy,
         "http_proxy",
         "p3:3"},
        {"HTTP_PROXY is never read",
         {{"HTTP_PROXY", "http://p4:4"}},
         false,
         EProxyRoute::kDirect,
         "",
         ""},
        {"https_proxy is not for plain",
         {{"https_proxy", "http://p1:1"}},
         false,
         EProxyRoute::kDirect,
         "",
         ""},
        {"http_proxy is not for https",
         {{"http_proxy", "http://p3:3"}},
         true,
         EProxyRoute::kDirect,
         "",
         ""},
        {"no_proxy bypasses",
         {{"https_proxy", "http://p1:1"}, {"no_proxy", "example.org"}},
         true,
         EProxyRoute::kDirect,
         "no_proxy",
         ""},
        {"NO_PROXY bypasses",
         {{"https_proxy", "http://p1:1"}, {"NO_PROXY", "*"}},
         true,
         EProxyRoute::kDirect,
         "NO_PROXY",
         ""},
        {"no_proxy set wins over NO_PROXY",
         {{"https_proxy", "http://p1:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "*"}},
         true,
         EProxyRoute::kProxy,
         "https_proxy",
         "p1:1"},
        {"another scheme",
         {{"https_proxy", "socks5://u:pw@p5:5"}},
         true,
         EProxyRoute::kUnusable,
         "https_proxy",
         "socks5://p5:5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const ProxyChoice choice =
            ChooseProxy(c.bSecure, "snap.example.org", Environment(c.variables));
        EXPECT_EQ(choice.eRoute, c.eRoute);
        EXPECT_EQ(choice.strVariable, c.pszVariable);
        EXPECT_EQ(choice.strShown, c.pszShown);
        const std::string strLine = DescribeProxyChoice(choice, c.bSecure);
        EXPECT_EQ(strLine.find("pw"), std::string::npos) << strLine;
    }
}

}  // namespace
