// Running programs from tests: with an environment of one's own, a working folder, captured
// output and a time limit.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int nExitCode = -1;  // exit status, or -1 when killed / timed out
    int nSignal = 0;     // terminating signal, 0 if none
    bool bTimedOut = false;
    std::string strStdout;
    std::string strStderr;
};

struct ProcessOptions {
    std::string strWorkDir;                       // empty: the test's own
    std::map<std::string, std::string> extraEnv;  // added to (or replacing in) the environment
    std::vector<std::string> removeEnv;           // taken out of the environment
    std::string strStdin;                         // fed to standard input
    int nTimeoutMs = 60000;
};

// Runs argv[0] (looked up on PATH when it holds no "/") and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts a program in the background with its output sent to strLogFile; returns its pid
// (-1 on failure). The program gets a process group of its own.
pid_t StartProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                   const std::string& strLogFile);
// Kills the process group of pid (SIGTERM, then SIGKILL after nGraceMs) and reaps it.
void StopProcess(pid_t pid, int nGraceMs = 3000);

// The lines of a program's output that start with strPrefix, without their line ends.
std::vector<std::string> LinesStartingWith(const std::string& strOutput,
                                           const std::string& strPrefix);

// A free TCP port on 127.0.0.1 (bound and released at once).
int FreeLoopbackPort();
// Waits until something accepts TCP connections on 127.0.0.1:nPort.
bool WaitForPort(int nPort, int nTimeoutMs);
// Waits until the process pid itself listens on 127.0.0.1:nPort (a socket it holds open, as
// /proc tells). False when the time is up or the process has ended: a server that lost the
// port to another one started at the same moment is not taken for the other.
bool WaitForProcessListening(pid_t pid, int nPort, int nTimeoutMs);

// Sets an environment variable for the lifetime of the object, restoring it afterwards.
class CScopedEnv {
public:
    CScopedEnv(const std::string& strName, const std::string& strValue);
    CScopedEnv(const CScopedEnv&) = delete;
    CScopedEnv& operator=(const CScopedEnv&) = delete;
    ~CScopedEnv();

private:
    std::string m_strName;
    bool m_bHadValue;
    std::string m_strOldValue;
};

}  // namespace testsupport
