// The command-line conventions of Kestrin_SS, Vardex_Loader and hklm: --help and --version
// print and end with status 0, any other argument prints the usage and ends with status 2,
// and none of these does any work. "No work" is observed from outside: the settings store
// is watched with inotify, a TCP listener stands where the settings point the programs, a
// datagram socket stands in for the system log, and the working folder must stay empty.
// Control rows run the same programs the ordinary way and must show that work.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/FolderWatch.h"
#include "tests/support/Process.h"
#include "tests/support/StoreValues.h"
#include "tests/support/SyslogReceiver.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::CFolderWatch;
using testsupport::CScopedEnv;
using testsupport::CSyslogReceiver;
using testsupport::CTempDir;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RunProcess;

// Both programs' settings are written under these keys. The AdminControl row queries the
// importer's key by its full path, so the text there must change together with this constant.
constexpr const char* kImporterKey = "SOFTWARE\\Halvorn\\KestrinImport\\1.0";
constexpr const char* kLauncherKey = "SOFTWARE\\Halvorn\\Trellium\\1.3";

// A TCP listener on a loopback port that never accepts: a program that connects leaves a
// connection waiting in its backlog.
class CListener {
public:
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads
    // back which one. SOCK_NONBLOCK matters later: it lets the accept in WasConnected return at
    // once when nobody connected, instead of hanging the test. If any step fails the constructor
    // returns early and the port stays 0.
    CListener() : m_nSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof(addr);
        if (m_nSocket < 0 || ::bind(m_nSocket, reinterpret_cast<sockaddr*>(&addr), nLen) != 0 ||
            ::listen(m_nSocket, 8) != 0 ||
            ::getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
            return;
        }
        m_nPort = ntohs(addr.sin_port);
    }
    // The destructor closes the descriptor, so a copy would close the same number twice.
    CListener(const CListener&) = delete;
    CListener& operator=(const CListener&) = delete;
    ~CListener() {
        if (m_nSocket >= 0) {
            ::close(m_nSocket);
        }
    }
    int Port() const { return m_nPort; }
    // Takes one waiting connection off the backlog and closes it, so the answer is used up: after
    // one connection the first call gives true and the next false. An accept that fails for any
    // reason also counts as not connected.
    bool WasConnected() const {
        const int nConn = ::accept4(m_nSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (nConn >= 0) {
            ::close(nConn);
            return true;
        }
        return false;
    }

private:
    int m_nSocket;
    int m_nPort = 0;
};

// Must be called while HKLM_ROOT names the test's store, as the test does inside its CScopedEnv
// block.
void WriteKey(const std::string& strPath,
              const std::vector<std::pair<std::string, std::string>>& values) {
    testsupport::WriteStringValues(strPath, values);
}

enum class Program { Importer, Launcher, Admin };

struct CliCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores, as GoogleTest requires.
    const char* pszName;
    std::vector<std::string> args;
    Program program;
    int nExitCode;
    // A null pointer skips the check altogether, as in AdminControl.
    const char* pszStdout;  // must appear on standard output ("" : standard output empty)
    const char* pszStderr;  // must appear on standard error (null: not checked)
    // Also chooses the port the settings name, and which half of the checks at the end of the test
    // applies.
    bool bWorks;            // control row: the run is expected to read the settings
};

// Names the case in test listings.
void PrintTo(const CliCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

std::string BinaryOf(Program program) {
    switch (program) {
        case Program::Importer:
            return KESTRIN_SS_BINARY;
        case Program::Launcher:
            return VARDEX_LOADER_BINARY;
        case Program::Admin:
            return HKLM_BINARY;
    }
    // Reached only for a value outside the enumerators, since each of them returns from the
    // switch.
    return "";
}

const std::string kVersion = KESTRIN_VERSION_TEXT;

// Rows with status 2 expect nothing on standard output and the usage on standard error. --help and
// --version count only when they stand alone, so {"--help", "x"} is refused too. The two importer
// controls differ only in --exit-status: the same refused connection ends with 0 without it and
// with 1 with it.
const CliCase kCases[] = {
    {"ImporterHelp",
     {"--help"},
     Program::Importer,
     0,
     "Usage: Kestrin_SS [--exit-status]\n       Kestrin_SS --check\n"
     "       Kestrin_SS [--help | --version]\n",
     nullptr,
     false},
    {"ImporterVersion", {"--version"}, Program::Importer, 0, "Kestrin_SS", nullptr, false},
    {"ImporterUnknownOption", {"--bogus"}, Program::Importer, 2, "", "Usage: Kestrin_SS", false},
    {"ImporterOperand", {"now"}, Program::Importer, 2, "", "Usage: Kestrin_SS", false},
    {"ImporterHelpWithMore", {"--help", "x"}, Program::Importer, 2, "", "Usage", false},
    {"ImporterShortHelp", {"-h"}, Program::Importer, 2, "", "Usage", false},
    {"ImporterExitStatusWithOperand",
     {"--exit-status", "now"},
     Program::Importer,
     2,
     "",
     "Usage: Kestrin_SS",
     false},
    {"ImporterCheckWithMore", {"--check", "now"}, Program::Importer, 2, "", "--check", false},
    {"ImporterCheckTwice", {"--check", "--check"}, Program::Importer, 2, "", "Usage", false},
    {"LauncherHelp",
     {"--help"},
     Program::Launcher,
     0,
     "Usage: Vardex_Loader [--check]\n       Vardex_Loader --update-service\n"
     "       Vardex_Loader [--help | --version]\n",
     nullptr,
     false},
    {"LauncherVersion", {"--version"}, Program::Launcher, 0, "Vardex_Loader", nullptr, false},
    {"LauncherUnknownOption", {"--bogus"}, Program::Launcher, 2, "", "Usage", false},
    {"LauncherOperand", {"frontend.mde"}, Program::Launcher, 2, "", "Usage", false},
    {"LauncherCheckWithMore", {"--check", "x.mde"}, Program::Launcher, 2, "", "Usage", false},
    {"LauncherVersionWithMore", {"--version", "--help"}, Program::Launcher, 2, "", "Usage", false},
    {"AdminHelp", {"--help"}, Program::Admin, 0, "hklm", nullptr, false},
    {"AdminVersion", {"--version"}, Program::Admin, 0, "hklm", nullptr, false},
    {"AdminUnknownOption", {"--bogus"}, Program::Admin, 2, "", "sage", false},
    {"AdminUnknownCommand", {"frobnicate"}, Program::Admin, 2, "", "sage", false},
    // Controls: the same set-up does show work when the programs run for real.
    {"ImporterControl", {}, Program::Importer, 0, "", nullptr, true},
    {"ImporterExitStatusControl", {"--exit-status"}, Program::Importer, 1, "", nullptr, true},
    {"LauncherControl", {}, Program::Launcher, 0, "", nullptr, true},
    {"AdminControl",
     {"query", "HKLM\\SOFTWARE\\Halvorn\\KestrinImport\\1.0"},
     Program::Admin,
     0,
     nullptr,
     nullptr,
     true},
};

class CliTest : public ::testing::TestWithParam<CliCase> {};

// The order matters: folders and settings are made first, then the log receiver and the watch
// start, then the program runs to its end, and only then is everything observed from outside read.
TEST_P(CliTest, DoesNoWorkUnlessRunForReal) {
    const CliCase& c = GetParam();
    CTempDir dir;
    const std::string strRoot = dir.File("store");
    const std::string strWork = dir.File("work");
    std::filesystem::create_directories(strRoot);
    std::filesystem::create_directories(strWork);
    // Made beforehand because is_empty, which checks it at the end, throws for a path that does
    // not exist.
    std::filesystem::create_directories(dir.File("app/Downloads"));

    CListener listener;
    ASSERT_GT(listener.Port(), 0);
    // Controls point at a port nobody listens on, so the run ends at once with a refused
    // connection instead of waiting for an answer.
    const int nPort = c.bWorks ? testsupport::FreeLoopbackPort() : listener.Port();
    const std::string strServer = "127.0.0.1:" + std::to_string(nPort);
    {
        // Set for the test process only while it writes the keys; the block ends before the run,
        // and the program gets the same value through extraEnv.
        CScopedEnv env("HKLM_ROOT", strRoot);
        WriteKey(kImporterKey, {{"Kestrin_Uid", "u"},
                                {"Kestrin_Pwd", "p"},
                                {"Server", strServer},
                                {"Script", "/snapshot.csv"},
                                {"DB_Uid", "d"},
                                {"DB_Pwd", "q"},
                                {"DB_Server", "s"},
                                {"DB_Address", "a"}});
        WriteKey(kLauncherKey, {{"ServerName", "updates"},
                                {"ServerPort", "80"},
                                {"LatestFile", "/Latest.txt"},
                                {"AppDir", dir.File("app")},
                                {"CurrentVersion", ""},
                                {"AppFile", ""},
                                {"OldFile1", ""},
                                {"OldFile2", ""}});
        // This is the launcher's setting that leads to the listener; ServerName and ServerPort
        // above do not name it.
        WriteKey("SOFTWARE\\Halvorn\\Trellium\\Publisher",
                 {{"UpdateServer", strServer}, {"UpdatePublicKey", "RWQ-not-checked"}});
    }
    CSyslogReceiver syslog(dir.File("log.sock"));
    // Started only after the keys are written, or the test's own writes would show up as events
    // and every row expecting none would fail.
    CFolderWatch watch(strRoot);
    // Without a working watch an empty event list would prove nothing.
    ASSERT_TRUE(watch.Valid());

    ProcessOptions options;
    // A sibling of the store, so that files left in the working folder are not mistaken for events
    // in the store.
    options.strWorkDir = strWork;
    options.extraEnv = {{"HKLM_ROOT", strRoot}, {"SYSLOG_SOCKET", syslog.Path()}};
    options.removeEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.nTimeoutMs = 30000;
    std::vector<std::string> argv = {BinaryOf(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult result = RunProcess(argv, options);

    ASSERT_FALSE(result.bTimedOut);
    EXPECT_EQ(result.nExitCode, c.nExitCode) << result.strStderr;
    if (c.pszStdout != nullptr) {
        // Needs its own comparison, because find("") succeeds at position 0 in any output.
        if (c.pszStdout[0] == '\0') {
            EXPECT_EQ(result.strStdout, "");
        } else {
            EXPECT_NE(result.strStdout.find(c.pszStdout), std::string::npos) << result.strStdout;
        }
    }
    if (c.pszStderr != nullptr) {
        EXPECT_NE(result.strStderr.find(c.pszStderr), std::string::npos) << result.strStderr;
    }
    // The order of the conditions protects args[0]: ImporterControl and LauncherControl have no
    // arguments, but bWorks stops the evaluation before the index. Refused rows such as
    // LauncherVersionWithMore are left out by their status 2.
    if (c.nExitCode == 0 && !c.bWorks && c.args[0] == "--version") {
        EXPECT_NE(result.strStdout.find(kVersion), std::string::npos) << result.strStdout;
    }

    const std::vector<std::string> events = watch.Events();
    const std::vector<std::string> records = syslog.Drain();
    if (c.bWorks) {
        EXPECT_FALSE(events.empty()) << "the settings store was not read";
        if (c.program == Program::Importer) {
            // Fatal, because the next line indexes the first record.
            ASSERT_EQ(records.size(), 1U);
            EXPECT_NE(records[0].find("0xC0001206"), std::string::npos) << records[0];
        }
        // Controls stop here, as the checks below demand the opposite.
        return;
    }
    std::string strEvents;
    for (const std::string& str : events) {
        strEvents += str + "\n";
    }
    EXPECT_TRUE(events.empty()) << "the settings store was touched:\n" << strEvents;
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(records.empty()) << records.front();
    // Still tells after the program has ended, since the kernel completes the connection and keeps
    // it in the backlog without an accept.
    EXPECT_FALSE(listener.WasConnected());
    EXPECT_TRUE(std::filesystem::is_empty(strWork));
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("app/Downloads")));
}

// Gives names such as Programs/CliTest.DoesNoWorkUnlessRunForReal/ImporterHelp, so a single row
// can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Programs, CliTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CliCase>& param) {
                             return std::string(param.param.pszName);
                         });

}  // namespace
