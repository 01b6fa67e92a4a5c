/*
 * Runs tinyproxy as a child process on a loopback port and reads back the requests it logged.
 * Start writes the configuration, including credentials set before it, launches the program and
 * waits until that process listens. A positive process ID marks a child not yet reaped, and Stop
 * does nothing without one.
 */
#include "tests/support/TinyProxy.h"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "tests/support/Process.h"

namespace testsupport {

namespace {
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
constexpr const char* kRequestMark = "]: Request (file descriptor ";
}  // namespace

CTinyProxy::CTinyProxy() : m_nPort(-1), m_pid(-1) {}

CTinyProxy::~CTinyProxy() {
    Stop();
}

bool CTinyProxy::Available() {
    return ::access(kTinyproxy, X_OK) == 0;
}

void CTinyProxy::RequireBasicAuth(const std::string& strUser, const std::string& strPassword) {
    m_strAuth = "BasicAuth " + strUser + " " + strPassword + "\n";
}

std::string CTinyProxy::Address() const {
    return "127.0.0.1:" + std::to_string(m_nPort);
}

std::string CTinyProxy::Log() const {
    return ReadFile(m_dir.File("tinyproxy.log"));
}

std::vector<std::string> CTinyProxy::Requests() const {
    std::vector<std::string> requests;
    const std::string strLog = Log();
    std::size_t nPos = 0;
    while ((nPos = strLog.find(kRequestMark, nPos)) != std::string::npos) {
        // Starting 3 characters on skips the mark's own "]: ", so the match is the colon after the
        // descriptor: "]: Request (file descriptor 7): GET /" yields "GET /".
        const std::size_t nStart = strLog.find(": ", nPos + 3);
        const std::size_t nEnd = strLog.find('\n', nPos);
        // A last line without its newline may still be half written, so it is left out.
        if (nStart == std::string::npos || nEnd == std::string::npos) {
            break;
        }
        requests.push_back(strLog.substr(nStart + 2, nEnd - nStart - 2));
        nPos = nEnd;
    }
    return requests;
}

bool CTinyProxy::Start() {
    if (!Available()) {
        return false;
    }
    for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
        m_nPort = FreeLoopbackPort();
        const std::string strConf = m_dir.Write(
            "tinyproxy.conf",
            "Port " + std::to_string(m_nPort) + "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" +
                m_dir.File("tinyproxy.log") + "\"\nLogLevel Connect\nMaxClients 64\n" + m_strAuth);
        ProcessOptions options;
        // With -d tinyproxy stays in the foreground, so m_pid is the proxy itself and not a parent
        // that exits.
        m_pid = StartProcess({kTinyproxy, "-d", "-c", strConf}, options, m_dir.File("stdout.log"));
        // A configuration tinyproxy refuses ends it at once: no use waiting for the port.
        for (int nWait = 0; m_pid > 0 && nWait < 50; ++nWait) {
            if (WaitForProcessListening(m_pid, m_nPort, 100)) {
                return true;
            }
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                // waitpid has reaped the child and the system may reuse its ID, so Stop must not
                // signal it.
                m_pid = -1;
                return false;
            }
        }
        // Ends a proxy that never came to listen before the next attempt overwrites m_pid.
        Stop();
    }
    return false;
}

void CTinyProxy::Stop() {
    if (m_pid > 0) {
        StopProcess(m_pid);
        m_pid = -1;
    }
}

}  // namespace testsupport
