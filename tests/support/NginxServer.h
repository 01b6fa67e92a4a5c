// A real nginx on a loopback port, with a configuration of the test's own.
//
//   CNginxServer server;                       // prefix folder and document root made here
//   server.WriteDocument("snapshot.csv", text);
//   server.RequireBasicAuth("/s/", "user", "password");
//   ASSERT_TRUE(server.Start());
//   ... "127.0.0.1:" + std::to_string(server.Port()) ...
//
// Stop() (or destruction) ends the server. Start() fails when nginx is not installed.
// EnableTls() turns the port into an https one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace testsupport {

class CNginxServer {
public:
    CNginxServer();
    CNginxServer(const CNginxServer&) = delete;
    CNginxServer& operator=(const CNginxServer&) = delete;
    ~CNginxServer();

    // Folder served as the document root ("/" of the server).
    std::string DocRoot() const;
    // The nginx prefix folder (configuration, logs, htpasswd files).
    std::string Prefix() const { return m_dir.Path(); }
    // Writes a file below the document root and returns its path.
    std::string WriteDocument(const std::string& strRelPath, const std::string& strContents) const;
    // Puts the location strLocation ("/auth/") behind Basic authentication (realm "kestrin")
    // with one user, whose crypt-hashed password goes to an htpasswd file in the prefix
    // (before Start()).
    void RequireBasicAuth(const std::string& strLocation, const std::string& strUser,
                          const std::string& strPassword);
    // Adds directives inside the server block (before Start()).
    void AddServerConfig(const std::string& strConfig);
    // Adds directives at the http level, outside the server block (log_format, say; before
    // Start()).
    void AddHttpConfig(const std::string& strConfig);
    // The access log (format "combined" unless the configuration names another).
    std::string AccessLog() const;
    // Makes the server listen on the same port at one more loopback address too, "[::1]" or
    // "127.0.0.3" (before Start()).
    void AddListenAddress(const std::string& strAddress);
    // Makes the server speak TLS only, with this certificate and key (before Start()).
    void EnableTls(const std::string& strCertFile, const std::string& strKeyFile);

    bool Start();
    void Stop();
    int Port() const { return m_nPort; }
    // "127.0.0.1:<port>"
    std::string Address() const;
    std::string ErrorLog() const;

    static bool Available();

private:
    CTempDir m_dir;
    std::string m_strServerConfig;
    std::string m_strHttpConfig;
    std::string m_strTlsConfig;
    std::vector<std::string> m_listenAddresses;
    int m_nUserFiles = 0;
    int m_nPort;
    pid_t m_pid;
};

}  // namespace testsupport
