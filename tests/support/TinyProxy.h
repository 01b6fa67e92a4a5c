// A real forward proxy (tinyproxy) on a loopback port, with a configuration of the test's
// own: plain requests in absolute form and CONNECT tunnels to any port, optionally behind
// Basic proxy authentication.
//
//   CTinyProxy proxy;
//   proxy.RequireBasicAuth("alice", "pw");      // before Start(): 407 without them
//   ASSERT_TRUE(proxy.Start());
//   ... https_proxy=http://alice:pw@127.0.0.1:<proxy.Port()> ...
//   proxy.Log()  // holds "Request (file descriptor N): CONNECT host:port HTTP/1.1"
//
// Stop() (or destruction) ends it. Start() fails when tinyproxy is not installed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace testsupport {

class CTinyProxy {
public:
    CTinyProxy();
    CTinyProxy(const CTinyProxy&) = delete;
    CTinyProxy& operator=(const CTinyProxy&) = delete;
    ~CTinyProxy();

    void RequireBasicAuth(const std::string& strUser, const std::string& strPassword);
    bool Start();
    void Stop();
    int Port() const { return m_nPort; }
    // "127.0.0.1:<port>"
    std::string Address() const;
    // The proxy's log so far.
    std::string Log() const;
    // The request lines the log shows ("CONNECT 127.0.0.1:443 HTTP/1.1", "GET http://...").
    std::vector<std::string> Requests() const;

    static bool Available();

private:
    CTempDir m_dir;
    std::string m_strAuth;
    int m_nPort;
    pid_t m_pid;
};

}  // namespace testsupport
