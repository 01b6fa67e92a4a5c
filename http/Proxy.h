// Which forward proxy a download goes through, read from the environment as curl reads it,
// and the tunnel through it for https.
//
// Variables (the first one set wins; an empty value means no proxy):
//
//   https URLs   https_proxy, then HTTPS_PROXY
//   http URLs    http_proxy only (HTTP_PROXY is not read: in CGI a request header sets it)
//   bypass       no_proxy, then NO_PROXY
//
// A proxy is written http://[user:password@]host[:port] ("http://" may be left out; port 1080
// when none is given; an IPv6 host in brackets; user and password percent-decoded; a path
// after the port is ignored). Any other scheme (https://, socks5://, ...) is refused. The
// bypass list is a list of entries split by commas or spaces: "*" (every host), a host name
// ("example.org" or ".example.org": the name itself and every name below it, letter case
// ignored), or an IP address (a CIDR block like "10.0.0.0/8" or "fd00::/8" too), matched
// against the host of the URL as written (no lookup is made for it).
//
// Through a proxy, plain http sends the request in absolute form ("GET http://host:port/path
// HTTP/1.1") to the proxy; https first asks the proxy for a tunnel (OpenTunnel below), then
// runs TLS with the origin inside it exactly as on a direct connection. Credentials of the
// proxy go in "Proxy-Authorization: Basic ..." and never into a report or a text of this
// module: ProxyServer::Shown() is host:port only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/ByteStream.h"

struct ProxyServer {
    std::string strHost;  // a name or an address, without brackets
    bool bIPv6Literal = false;
    std::int32_t nPort = 0;
    bool bCredentials = false;  // a user (and maybe a password) was given
    std::string strUser;        // percent-decoded
    std::string strPassword;    // percent-decoded; wiped by the destructor

    ProxyServer() = default;
    ProxyServer(const ProxyServer& other) = default;
    ProxyServer& operator=(const ProxyServer& other) = default;
    ~ProxyServer();

    // "host:port", or "[v6]:port": the proxy as reports name it.
    std::string Shown() const;
    // The value of a Proxy-Authorization header ("Basic <base64 of user:password>"), or ""
    // without credentials. The caller wipes it after use.
    std::string AuthorizationValue() const;
};

enum class EProxyRoute {
    kDirect,    // no proxy variable set for the scheme, or no_proxy matches the host
    kProxy,     // through ProxyChoice::server
    kUnusable,  // the proxy variable's value cannot be used (ProxyChoice::strWhy)
};

struct ProxyChoice {
    EProxyRoute eRoute = EProxyRoute::kDirect;
    std::string strVariable;  // the variable that decided: "https_proxy", "no_proxy", ... or ""
    ProxyServer server;       // kProxy
    std::string strShown;     // kProxy, kUnusable: the proxy as reports name it, no credentials
    std::string strWhy;       // kUnusable: what is wrong with the value
};

// Reads one environment variable: its value, or null when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The route of a download to strHost (as written in the URL, without brackets) over https
// (bSecure) or plain http, from the variables that lookup gives (by default the process's
// environment).
ProxyChoice ChooseProxy(bool bSecure, const std::string& strHost,
                        const EnvironmentLookup& lookup = EnvironmentLookup());

// Reads a proxy URL; false with *pstrWhy when it cannot be used.
bool ParseProxyUrl(const std::string& strValue, ProxyServer* pServer, std::string* pstrWhy);

// True when strHost (a name, or an address without brackets) is one that the bypass list
// strList names.
bool NoProxyMatches(const std::string& strList, const std::string& strHost);

// One line for a check's output: the route and where it came from, for example
// "through the proxy 127.0.0.1:3128 (https_proxy, with a user name and password)".
std::string DescribeProxyChoice(const ProxyChoice& choice, bool bSecure);

// Asks the proxy on the connected stream for a tunnel to strOriginHostPort ("host:port",
// "[v6]:port"): "CONNECT <it> HTTP/1.1", "Host: <it>", Proxy-Authorization when the proxy has
// credentials, then reads the proxy's answer head, every wait within nTimeoutMs in all.
// 0 when the proxy answered 2xx (the stream then carries bytes to and from the origin);
// otherwise 1 with *pstrWhat saying what failed ("status 407", "the proxy closed the
// connection before its answer", ...). Reads nothing past the answer head.
int OpenTunnel(platform::CByteStream& stream, const std::string& strOriginHostPort,
               const ProxyServer& proxy, int nTimeoutMs, std::string* pstrWhat);

// The text of a failed connect for a report: "connection refused", "timed out", ...
std::string ConnectFailureText(int nErrno);
