// The launcher program itself, on the real settings store, a real nginx, signatures made by
// minisign and a test opener registered for .mde files: quoting of the open command, a
// launcher killed at each step of an update, two launchers started together, and the
// warning dialog on a real X display.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "launcher/Vardex_Loader.h"
#include "store/SettingsStore.h"
#include "tests/launcher/LauncherSettings.h"
#include "tests/launcher/MinisignKey.h"
#include "tests/support/NginxServer.h"
#include "tests/support/Process.h"
#include "tests/support/StoreValues.h"
#include "tests/support/SyslogReceiver.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TinyProxy.h"

namespace {

using store::CSettingsStore;
using testsupport::FileExists;
using testsupport::ReadFile;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Runs the launcher as a child process against a private settings root, a local update server and
// a copied opener, then judges it from outside. The fixture writes the settings, Publish puts a
// signed release and its manifest on the server, and the launcher run reads both. The opener
// leaves a record file in the bin folder for a start, which TakeOpened parses and removes, so a
// test can compare arguments and contents with what Publish returned. The settings root has to be
// in place before the first Write, and a release published before the launcher starts. Further
// checks read the store, the Downloads folder, server logs, log records or a system call trace.
constexpr const char* kKey = CVardex_LoaderApp::kSettingsKey;
constexpr const char* kPublisher = CVardex_LoaderApp::kPublisherKey;

// Polls every 20 ms. The condition is tested before the deadline, so it runs at least once even
// with a timeout of 0, and it is not called again after it has returned true. Conditions that reap
// a child with waitpid depend on that, as a second call would no longer find the child.
bool WaitFor(const std::function<bool()>& ready, int nTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Exit status of pid, or -1 when it did not end in time (it is then killed).
int WaitExit(pid_t pid, int nTimeoutMs) {
    int nStatus = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which also
    // reaps it; nStatus means something only in that second case.
    const bool bEnded =
        WaitFor([&] { return ::waitpid(pid, &nStatus, WNOHANG) == pid; }, nTimeoutMs);
    if (!bEnded) {
        testsupport::StopProcess(pid, 100);
        return -1;
    }
    // A child ended by a signal has no exit status and gives -1 as well, so -1 does not prove a
    // timeout.
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// One start of the opener: its arguments, and the contents of the file named first.
struct Opened {
    Strings args;
    std::string strContents;
};

class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() : m_hklm("HKLM_ROOT", m_dir.File("hklm")) {}

    void SetUp() override {
        ASSERT_TRUE(m_key.Ok()) << "minisign is needed";
        fs::create_directories(m_dir.File("bin"));
        // The opener is copied into this test's own bin folder because TakeOpened looks there for
        // the records of its starts.
        fs::copy_file(LAUNCHER_TEST_OPENER, Opener());
        // The add option keeps the permission bits the copy already has and adds the owner's,
        // among them the right to execute.
        fs::permissions(Opener(), fs::perms::owner_all, fs::perm_options::add);
        m_server.WriteDocument("latest.txt", "");
        ASSERT_TRUE(m_server.Start());
        // Has to come before the loop below, which builds the fresh settings from m_strAppDir.
        SetAppDir(m_dir.File("app"));
        for (const auto& [pszName, strValue] : testsupport::FreshLauncherSettings(m_strAppDir)) {
            Write(kKey, pszName, strValue);
        }
        Write(kPublisher, "UpdateServer", m_server.Address());
        Write(kPublisher, "UpdatePublicKey", m_key.PublicKey());
        // The opener is found in two steps: the class key names Vardex.Frontend, and the command
        // written by SetCommand stands under that name. Removing either one gives a different
        // message, as the --check cases show.
        Write(CVardex_LoaderApp::kMdeClassKey, "", "Vardex.Frontend");
        SetCommand("\"" + Opener() + "\" \"%1\"");
    }

    std::string Opener() const { return m_dir.File("bin/opener.sh"); }
    // An installed front-end as an update leaves it: the file, its signature and the records.
    void Install(const std::string& strName, const std::string& strStamp,
                 const std::string& strBody) {
        const std::string strFile = Downloads() + strName;
        // The temporary stream is closed at the end of this statement, so the whole body is on
        // disk before Sign reads the file.
        std::ofstream(strFile, std::ios::binary) << strBody;
        // The signed comment ties the stamp to the file name, for example "version:V3
        // file:front.mde". If signing fails, the assertion returns from this helper and the two
        // records are not written.
        ASSERT_TRUE(m_key.Sign(strFile, "version:" + strStamp + " file:" + strName));
        Write(kKey, "AppFile", strName);
        Write(kKey, "CurrentVersion", strStamp);
    }
    // Ends in a slash so that a file name can be appended directly; a caller that needs the bare
    // folder path has to cut it off.
    std::string Downloads() const { return m_strAppDir + "/Downloads/"; }

    // Creates the new folder and points the AppDir setting at it; a folder set earlier stays on
    // disk.
    void SetAppDir(const std::string& strAppDir) {
        m_strAppDir = strAppDir;
        fs::create_directories(Downloads());
        Write(kKey, "AppDir", strAppDir);
    }
    void SetCommand(const std::string& strCommand) {
        // Tests below use 128 characters as a value too long to read. This bound stops a long
        // temporary path from causing that error in place of the one under test.
        ASSERT_LE(strCommand.size(), 127U);
        Write("SOFTWARE\\Classes\\Vardex.Frontend\\Shell\\Open\\Command", "", strCommand);
    }
    static void Write(const std::string& strKey, const std::string& strName,
                      const std::string& strValue) {
        // Mode 0644 leaves the values file writable by its owner alone. The launcher refuses the
        // Publisher key when others may write that file, which one --check case brings about on
        // purpose.
        testsupport::WriteStringValues(strKey, {{strName, strValue}}, 0644);
    }
    static std::string Read(const std::string& strName) {
        return testsupport::ReadStringValue(kKey, strName);
    }

    // Puts a release on the server and returns its body for later comparison. With "2024-01-01
    // 0000" and "front end.mde" the file goes to fe/2024-01-01/front end.mde, and the manifest
    // holds three lines: the stamp, /fe/2024-01-01/front%20end.mde and the plain name. A second
    // call replaces the manifest, so the latest call decides what the launcher is offered.
    std::string Publish(const std::string& strStamp, const std::string& strName) {
        std::string strBody = "front-end " + strName + " " + strStamp + "\n";
        // The first ten characters of the stamp are the date, so two releases of one name on the
        // same day share a path and the later one overwrites the earlier.
        const std::string strRel = "fe/" + strStamp.substr(0, 10) + "/" + strName;
        const std::string strFile = m_server.WriteDocument(strRel, strBody);
        EXPECT_TRUE(m_key.Sign(strFile, "version:" + strStamp + " file:" + strName));
        std::string strUrl;  // a request path holds no spaces
        for (const char c : strRel) {
            strUrl += c == ' ' ? std::string("%20") : std::string(1, c);
        }
        // Written last, when the file and its signature are already in place, so the manifest does
        // not announce a release that cannot be fetched yet.
        m_server.WriteDocument("latest.txt", strStamp + "\n/" + strUrl + "\n" + strName + "\n");
        return strBody;
    }

    testsupport::ProcessOptions Options() const {
        testsupport::ProcessOptions options;
        // Without a display the launcher writes its messages to standard error, where a test can
        // read them; an inherited display would bring up a dialog that waits for a user.
        options.removeEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
        // No update service: this account updates the copy itself.
        options.extraEnv = {{"VARDEX_UPDATE_SOCKET", m_dir.File("no-service.sock")}};
        options.nTimeoutMs = 20000;
        return options;
    }
    testsupport::ProcessResult RunLauncher() const {
        return testsupport::RunProcess({VARDEX_LOADER_BINARY}, Options());
    }

    // Every start of the opener so far (waiting up to nTimeoutMs for nExpected of them),
    // then forgotten.
    std::vector<Opened> TakeOpened(size_t nExpected, int nTimeoutMs = 10000) {
        std::vector<std::string> files;
        auto collect = [&] {
            // The lambda runs once per poll, so the list starts empty each time; otherwise one
            // record would be counted again and again until nExpected was reached.
            files.clear();
            for (const auto& entry : fs::directory_iterator(m_dir.File("bin"))) {
                const std::string strName = entry.path().filename().string();
                // The name has to begin with "opened."; names containing .tmp are passed over as
                // records not yet finished.
                if (strName.rfind("opened.", 0) == 0 && strName.find(".tmp") == std::string::npos) {
                    files.push_back(entry.path().string());
                }
            }
            return files.size() >= nExpected;
        };
        // The result is ignored on purpose: after a timeout the records found so far are returned,
        // and the caller's check of the count reports the shortfall. The order is that of the
        // directory listing, not of the starts.
        WaitFor(collect, nTimeoutMs);
        std::vector<Opened> opened;
        for (const std::string& strFile : files) {
            const std::string strText = ReadFile(strFile);
            fs::remove(strFile);
            Opened one;
            // A record is the argument count, one argument per line, the line "--" and then the
            // file's contents. For "1\n/a.mde\n--\nbody", nPos is 1 after the count and 8 after
            // the argument, "--\n" stands at 9 and the contents begin at 8 + 4 = 12. An argument
            // holding a newline would not fit this format.
            std::string::size_type nPos = strText.find('\n');
            const int nArgs = std::stoi(strText.substr(0, nPos));
            for (int i = 0; i < nArgs; ++i) {
                const std::string::size_type nEnd = strText.find('\n', nPos + 1);
                one.args.push_back(strText.substr(nPos + 1, nEnd - nPos - 1));
                nPos = nEnd;
            }
            // Without the marker line strContents stays empty, so a comparison with a published
            // body fails.
            if (strText.compare(nPos + 1, 3, "--\n") == 0) {
                one.strContents = strText.substr(nPos + 4);
            }
            opened.push_back(one);
        }
        return opened;
    }

    // Declared first because the settings root below is built from its path. Members are destroyed
    // in reverse order, so the folder outlives the server, the key and the environment setting.
    testsupport::CTempDir m_dir;
    testsupport::CScopedEnv m_hklm;
    testsupport::CNginxServer m_server;
    testsupport::CMinisignKey m_key;
    std::string m_strAppDir;
};

TEST_F(ProgramTest, PathWithSpacesReachesTheOpenerAsOneArgument) {
    // Together with the file name this puts two spaces in the path, one in the folder and one in
    // "front end.mde".
    SetAppDir(m_dir.File("my app"));
    const std::string strBody = Publish("2024-01-01 0000", "front end.mde");
    const std::string strPath = Downloads() + "front end.mde";
    // The placeholder is tried in quotes, bare, and bare with an argument after it. Publish ran
    // once before the loop, so the three rounds expect the same contents.
    for (const std::string& strCommand :
         {"\"" + Opener() + "\" \"%1\"", Opener() + " %1", Opener() + " %1 /runtime"}) {
        SCOPED_TRACE(strCommand);
        SetCommand(strCommand);
        const testsupport::ProcessResult result = RunLauncher();
        EXPECT_EQ(result.nExitCode, 0);
        EXPECT_EQ(result.strStderr, "");
        const std::vector<Opened> opened = TakeOpened(1);
        ASSERT_EQ(opened.size(), 1U);
        Strings expected = {strPath};
        if (strCommand.find("/runtime") != std::string::npos) {
            expected.emplace_back("/runtime");
        }
        // A plain split at blanks would turn the path into three arguments, ending in "/my",
        // "app/Downloads/front" and "end.mde". Even the bare %1 has to arrive whole, with /runtime
        // as a separate second argument.
        EXPECT_EQ(opened[0].args, expected);
        EXPECT_EQ(opened[0].strContents, strBody);
    }
}

// Vardex_Loader --check: each way a launcher's set-up can be wrong gives its one failing line
// and exit status 1, a correct set-up 0; in every case the store, the Downloads folder and
// the log receiver stay exactly as they were, nothing is shown and nothing is started.
TEST_F(ProgramTest, CheckGivesOneLinePerFaultAndChangesNothing) {
    Publish("2024-01-01 0000", "front.mde");
    // Same name, stamp and body as the published release, so the starting point is an installation
    // that is up to date and correctly signed.
    Install("front.mde", "2024-01-01 0000", "front-end front.mde 2024-01-01 0000\n");
    // The file on disk behind the Publisher key, needed because one case changes its permissions
    // and not its values.
    const std::string strPublisherFile =
        m_dir.File("hklm/SOFTWARE/Halvorn/Trellium/Publisher/values.reg");
    const std::string strLatest = ReadFile(m_server.DocRoot() + "/latest.txt");
    // A fault and its undo form a pair: undo has to bring back the starting state in full, or the
    // next case would meet two faults and print more than one FAIL line.
    struct CheckCase {
        const char* pszName;
        std::function<void()> fault;
        std::function<void()> undo;
        const char* pszFailingLine;  // the start of the one FAIL line (null: none)
    };
    auto deleteKey = [](const char* pszKey) {
        // A failed assertion returns from this lambda only; the case then goes on and fails later
        // at its expected line.
        ASSERT_EQ(CSettingsStore::DeleteKey(store::HKEY_LOCAL_MACHINE, pszKey),
                  CSettingsStore::kOk);
    };
    const std::string strPublisherKey = m_key.PublicKey();
    const std::string strServer = m_server.Address();
    // The cases run in this order on one shared installation. The value that is too long has 1 +
    // 127 = 128 characters. An expected text that stops at "Front-end update: " fixes the check
    // and the code but leaves the wording after it open.
    const std::vector<CheckCase> cases = {
        {"correct set-up", [] {}, [] {}, nullptr},
        {"state key missing",
         [&] { fs::rename(m_dir.File("hklm/SOFTWARE/Halvorn/Trellium/1.3"), m_dir.File("1.3")); },
         [&] { fs::rename(m_dir.File("1.3"), m_dir.File("hklm/SOFTWARE/Halvorn/Trellium/1.3")); },
         "FAIL  state key: the launcher would show \"Registry error / Please re-install\""},
        {"value too long", [&] { Write(kKey, "LatestFile", "/" + std::string(127, 'l')); },
         [&] { Write(kKey, "LatestFile", "/latest.txt"); },
         "FAIL  setting LatestFile: the launcher would show \"Registry error"},
        {"Publisher key missing", [&] { deleteKey(kPublisher); },
         [&] {
             // Deleting the key took both values with it, so both are written back.
             Write(kPublisher, "UpdateServer", strServer);
             Write(kPublisher, "UpdatePublicKey", strPublisherKey);
         },
         "FAIL  Publisher key: 0xC0001802 Front-end update: "},
        {"untrusted Publisher key",
         [&] { fs::permissions(strPublisherFile, fs::perms::others_write, fs::perm_options::add); },
         [&] {
             fs::permissions(strPublisherFile, fs::perms::others_write, fs::perm_options::remove);
         },
         "FAIL  Publisher key: 0xC0001803 Front-end update: "},
        {"Downloads missing", [&] { fs::rename(Downloads(), m_dir.File("elsewhere")); },
         [&] { fs::rename(m_dir.File("elsewhere"), Downloads()); },
         "FAIL  Downloads folder: 0xC0001800 Front-end update: "},
        {"manifest unreachable",
         [&] {
             // A free loopback port is used as the address of a server that is not there, so the
             // manifest request fails at the connection and not with an HTTP status.
             Write(kPublisher, "UpdateServer",
                   "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()));
         },
         [&] { Write(kPublisher, "UpdateServer", strServer); },
         "FAIL  manifest: 0xC0001800 Front-end update: "},
        {"manifest 404", [&] { Write(kKey, "LatestFile", "/missing.txt"); },
         [&] { Write(kKey, "LatestFile", "/latest.txt"); },
         "FAIL  manifest: 0xC0001800 Front-end update: The update manifest /missing.txt"},
        {"manifest unusable", [&] { m_server.WriteDocument("latest.txt", "2024-01-01 0000\n"); },
         [&] { m_server.WriteDocument("latest.txt", strLatest); },
         "FAIL  manifest: 0xC0001801 Front-end update: "},
        {"installed copy tampered",
         [&] { std::ofstream(Downloads() + "front.mde", std::ios::binary | std::ios::app) << "x"; },
         [&] { Install("front.mde", "2024-01-01 0000", "front-end front.mde 2024-01-01 0000\n"); },
         "FAIL  installed copy: 0xC0001806 Front-end update: "},
        {"opener missing", [&] { SetCommand("/nonexistent/opener \"%1\""); },
         [&] { SetCommand("\"" + Opener() + "\" \"%1\""); },
         "FAIL  .mde opener: the launcher would show \"Error: Failed to launch application\""},
        {"opener not registered", [&] { deleteKey(CVardex_LoaderApp::kMdeClassKey); },
         [&] { Write(CVardex_LoaderApp::kMdeClassKey, "", "Vardex.Frontend"); },
         "FAIL  .mde registration: the launcher would show \"Access .mde file not registered\""},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        c.fault();
        // A new receiver for each case, so a record left by one case cannot be counted against the
        // next.
        testsupport::CTempDir logDir;
        testsupport::CSyslogReceiver receiver(logDir.File("log.sock"));
        testsupport::ProcessOptions options = Options();
        options.extraEnv["SYSLOG_SOCKET"] = receiver.Path();
        // Taken after the fault has been applied: the run is compared with the faulty state, so a
        // --check that repaired anything, such as creating the missing Downloads folder, would
        // show up as a difference.
        const std::string strStoreBefore = testsupport::TreeSnapshot(m_dir.File("hklm"));
        const std::string strAppBefore = testsupport::TreeSnapshot(m_dir.File("app"));

        const testsupport::ProcessResult result =
            testsupport::RunProcess({VARDEX_LOADER_BINARY, "--check"}, options);

        ASSERT_FALSE(result.bTimedOut);
        EXPECT_EQ(result.nExitCode, c.pszFailingLine == nullptr ? 0 : 1) << result.strStdout;
        EXPECT_EQ(result.strStderr, "");
        const std::vector<std::string> failing =
            testsupport::LinesStartingWith(result.strStdout, "FAIL");
        if (c.pszFailingLine == nullptr) {
            EXPECT_TRUE(failing.empty()) << result.strStdout;
            // The summary is checked too, because a check that was skipped prints no FAIL line and
            // would otherwise pass unnoticed.
            EXPECT_NE(result.strStdout.find("0 failed, 0 skipped"), std::string::npos)
                << result.strStdout;
        } else {
            // Exactly one line: checks that depend on the faulty part must not report failures of
            // their own.
            ASSERT_EQ(failing.size(), 1U) << result.strStdout;
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(failing[0].rfind(c.pszFailingLine, 0), 0U) << failing[0];
        }
        EXPECT_EQ(testsupport::TreeSnapshot(m_dir.File("hklm")), strStoreBefore);
        EXPECT_EQ(testsupport::TreeSnapshot(m_dir.File("app")), strAppBefore);
        EXPECT_EQ(receiver.Drain(), std::vector<std::string>());
        // With a timeout of 0 the folder is looked at once, without waiting.
        EXPECT_TRUE(TakeOpened(1, 0).empty());
        c.undo();
    }
}

TEST_F(ProgramTest, MessagesGoToStandardErrorWithoutDisplay) {
    SetCommand("/nonexistent/opener \"%1\"");
    Publish("2024-01-01 0000", "front.mde");
    testsupport::ProcessResult result = RunLauncher();
    EXPECT_EQ(result.nExitCode, 0);
    // A failed start still ends with status 0, so the message on standard error is what tells it
    // from a good run.
    EXPECT_EQ(result.strStderr, "Vardex_Loader: Error: Failed to launch application\n");

    // The command still names an opener that does not exist. An attempt to start it would print
    // the message above, so an empty standard error also shows that no start was tried.
    Write(kPublisher, "UpdateServer",
          "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()));
    result = RunLauncher();
    EXPECT_EQ(result.nExitCode, 0);
    EXPECT_EQ(result.strStderr, "") << "an unreachable server ends the run silently";
}

// The update round over https: manifest, front-end and signature from an nginx speaking
// TLS only, with a certificate of a private CA that UpdateCAFile names; with a CA file of
// another CA (or none, and a system store without the CA) nothing is downloaded or started.
TEST_F(ProgramTest, UpdateRoundOverHttps) {
    testsupport::CTestCertificates certs;
    ASSERT_TRUE(certs.Make()) << certs.Error();
    testsupport::CNginxServer tls;
    tls.EnableTls(certs.Good().strCertFile, certs.Good().strKeyFile);
    // The TLS server shares the document root of the plain one, so Publish, which writes through
    // m_server, feeds both.
    tls.AddServerConfig("location / { root " + m_server.DocRoot() + "; }");
    ASSERT_TRUE(tls.Start());
    const std::string strBody = Publish("2024-03-01 0900", "front.mde");
    // OpenSSL takes its default CA file from this variable. Pointing it at another CA makes the
    // round with an empty UpdateCAFile fail, whatever certificates the machine has installed.
    const testsupport::CScopedEnv store("SSL_CERT_FILE", certs.OtherCAFile());
    Write(kPublisher, "UpdateServer", "https://localhost:" + std::to_string(tls.Port()));

    // The right CA, in a file every account may write: refused, as anyone could add a CA.
    const std::string strOpenCAFile = m_dir.Write("open-ca.pem", ReadFile(certs.CAFile()));
    // Set with chmod because the umask does not apply to it; the mode given when a file is created
    // could lose the write bit for others.
    ASSERT_EQ(::chmod(strOpenCAFile.c_str(), 0666), 0);
    for (const std::string& strCAFile : {certs.OtherCAFile(), std::string(), strOpenCAFile}) {
        SCOPED_TRACE("refused with CA file '" + strCAFile + "'");
        Write(kPublisher, "UpdateCAFile", strCAFile);
        EXPECT_EQ(RunLauncher().nExitCode, 0);
        // Nothing is expected, so this waits the full 300 ms to give a wrong start time to show
        // itself.
        EXPECT_TRUE(TakeOpened(1, 300).empty());
        EXPECT_EQ(Read("AppFile"), "");
        EXPECT_FALSE(FileExists(Downloads() + "front.mde"));
    }

    // SSL_CERT_FILE still names the other CA, so success here has to come from the UpdateCAFile
    // setting.
    Write(kPublisher, "UpdateCAFile", certs.CAFile());
    const testsupport::ProcessResult result = RunLauncher();
    EXPECT_EQ(result.nExitCode, 0);
    EXPECT_EQ(result.strStderr, "");
    const std::vector<Opened> opened = TakeOpened(1);
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0].strContents, strBody);
    EXPECT_EQ(Read("AppFile"), "front.mde");
    EXPECT_EQ(Read("CurrentVersion"), "2024-03-01 0900");
    // The plain server offers the same files; the log of the TLS server shows that the manifest
    // was fetched over https.
    EXPECT_NE(ReadFile(tls.Prefix() + "/logs/access.log").find("GET /latest.txt"),
              std::string::npos);
}

// The launcher takes the proxy of its user's session (http_proxy here, for a plain update
// server): manifest, front-end and signature come through it in absolute form, --check
// names it, and a proxy that refuses ends the start with one record naming it, without its
// password, and nothing started.
TEST_F(ProgramTest, UpdateRoundThroughAProxy) {
    testsupport::CTinyProxy proxy;
    proxy.RequireBasicAuth("bob", "Launcher-proxy-pw");
    ASSERT_TRUE(proxy.Start()) << "tinyproxy is needed";
    const std::string strBody = Publish("2024-04-01 0800", "front.mde");
    const std::string strServer = m_server.Address();
    testsupport::CTempDir logDir;
    testsupport::CSyslogReceiver receiver(logDir.File("log.sock"));
    testsupport::ProcessOptions options = Options();
    options.extraEnv["SYSLOG_SOCKET"] = receiver.Path();
    // An inherited no_proxy could exempt the loopback address, and the requests would then go
    // round the proxy.
    options.extraEnv["no_proxy"] = "";

    // No user name or password in this round, so the proxy answers 407, the HTTP status for
    // missing proxy authentication.
    options.extraEnv["http_proxy"] = "http://" + proxy.Address();
    EXPECT_EQ(testsupport::RunProcess({VARDEX_LOADER_BINARY}, options).nExitCode, 0);
    EXPECT_TRUE(TakeOpened(1, 300).empty());
    std::vector<std::string> records = receiver.DrainTexts();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0], "0xC0001811 Front-end update: The proxy " + proxy.Address() +
                              " could not be used for http://" + strServer +
                              "/latest.txt: status 407; nothing is started.");

    // The same proxy, now with the credentials in the URL. The expected line of --check reports
    // that they are there but names the proxy by its address alone.
    options.extraEnv["http_proxy"] = "http://bob:Launcher-proxy-pw@" + proxy.Address();
    const testsupport::ProcessResult check =
        testsupport::RunProcess({VARDEX_LOADER_BINARY, "--check"}, options);
    EXPECT_NE(check.strStdout.find("ok    proxy: through the proxy " + proxy.Address() +
                                   " (http_proxy, with a user name and password)"),
              std::string::npos)
        << check.strStdout;
    EXPECT_EQ(check.strStdout.find("Launcher-proxy-pw"), std::string::npos);
    // Requests seen so far, those of --check included. They are cut off below: with 4 before and 7
    // after the run, the last 3 remain.
    const std::size_t nBefore = proxy.Requests().size();
    EXPECT_EQ(testsupport::RunProcess({VARDEX_LOADER_BINARY}, options).nExitCode, 0);
    const std::vector<Opened> opened = TakeOpened(1);
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0].strContents, strBody);
    std::vector<std::string> requests = proxy.Requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(nBefore));
    // Manifest, front-end and signature; any further request through the proxy would fail the
    // test.
    ASSERT_EQ(requests.size(), 3U);
    // The absolute form, with scheme and host in the request line, is what a client sends to a
    // proxy for plain http; a request made directly would carry the path alone.
    EXPECT_EQ(requests[0], "GET http://" + strServer + "/latest.txt HTTP/1.1");
    EXPECT_EQ(requests[1].rfind("GET http://" + strServer + "/fe/", 0), 0U) << requests[1];
    for (const std::string& strRecord : receiver.DrainTexts()) {
        EXPECT_EQ(strRecord.find("Launcher-proxy-pw"), std::string::npos) << strRecord;
    }
}

// The real program's system calls during an update, as strace sees them: the new front-end
// and its signature are flushed before they are renamed to their names, and the Downloads
// folder is flushed after the renames and before the store's file is replaced with the new
// records.
TEST_F(ProgramTest, UpdateFlushesBeforeItRecords) {
    const std::string strLog = m_dir.File("strace.log");
    const std::string strBody = Publish("2024-01-01 0000", "front.mde");
    testsupport::ProcessOptions options = Options();
    options.extraEnv["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak check cannot run traced
    // -f follows child processes and threads. -y prints the path behind a descriptor, which the
    // fsync matches below depend on, since fsync itself receives only a number. -o keeps the trace
    // out of standard error, and strace passes on the exit status of the launcher.
    const testsupport::ProcessResult result = testsupport::RunProcess(
        {"strace", "-f", "-y", "-qq", "-o", strLog, "-e",
         "trace=fsync,fdatasync,rename,renameat,renameat2", VARDEX_LOADER_BINARY},
        options);
    ASSERT_EQ(result.nExitCode, 0) << result.strStderr;
    ASSERT_EQ(TakeOpened(1).size(), 1U);
    ASSERT_EQ(ReadFile(Downloads() + "front.mde"), strBody);

    std::vector<std::string> lines;
    const std::string strText = ReadFile(strLog);
    // Splits the trace into lines. If the last line has no newline, nEnd is npos, substr takes the
    // rest and the jump to the end stops the loop.
    for (std::string::size_type nPos = 0; nPos < strText.size();) {
        const std::string::size_type nEnd = strText.find('\n', nPos);
        lines.push_back(strText.substr(nPos, nEnd - nPos));
        nPos = nEnd == std::string::npos ? strText.size() : nEnd + 1;
    }
    // Returns the index of the first match at or after nFrom, or lines.size() when there is none.
    // That value is larger than any real index, so it has to be ruled out with ASSERT_LT before
    // two positions are compared.
    auto first = [&](const std::function<bool(const std::string&)>& match, std::size_t nFrom) {
        for (std::size_t i = nFrom; i < lines.size(); ++i) {
            if (match(lines[i])) {
                return i;
            }
        }
        return lines.size();
    };
    auto has = [](const std::string& strLine, const std::string& strWhat) {
        return strLine.find(strWhat) != std::string::npos;
    };
    // The trailing slash is cut off because strace shows the folder without one, as in
    // "<.../Downloads>".
    const std::string strDownloads = Downloads().substr(0, Downloads().size() - 1);
    for (const std::string& strName :
         {std::string("front.mde"), std::string("front.mde.minisig")}) {
        SCOPED_TRACE(strName);
        const std::size_t nSync = first(
            [&](const std::string& str) {
                // The flush is expected on the temporary file, whose name is the final name, a
                // dot, a part left open here, and .part. A flush after the rename would show the
                // final name and not match.
                return has(str, "fsync(") && has(str, "/Downloads/" + strName + ".") &&
                       has(str, ".part>");
            },
            0);
        const std::size_t nPlace = first(
            [&](const std::string& str) {
                // The quote directly before the name matches a bare file name, not a full path.
                // The closing "\")" requires the final name as the last argument, which makes it
                // the target of the rename.
                return has(str, "rename") && has(str, "\"" + strName + ".") &&
                       has(str, "\"" + strName + "\")");
            },
            0);
        ASSERT_LT(nSync, lines.size()) << strText;
        ASSERT_LT(nPlace, lines.size()) << strText;
        // The other order could leave the final name pointing at a file whose data was lost in a
        // crash.
        EXPECT_LT(nSync, nPlace);
    }
    // The rename of the signature is the starting point for the two searches below, so a folder
    // flush or a store write made earlier in the run does not count.
    const std::size_t nPlaced = first(
        [&](const std::string& str) {
            return has(str, "rename") && has(str, "\"front.mde.minisig\")");
        },
        0);
    const std::size_t nFolderSync = first(
        [&](const std::string& str) {
            // The closing ">)" directly after the folder path rules out flushes of files inside
            // it.
            return has(str, "fsync(") && has(str, "<" + strDownloads + ">)");
        },
        nPlaced);
    const std::size_t nRecord = first(
        [&](const std::string& str) { return has(str, "rename") && has(str, "values.reg\")"); },
        nPlaced);
    ASSERT_LT(nFolderSync, lines.size()) << strText;
    ASSERT_LT(nRecord, lines.size()) << strText;
    // If the records came first, a crash in between could leave a store that names a version whose
    // directory entries never reached the disk.
    EXPECT_LT(nFolderSync, nRecord) << strText;
}

// A launcher killed at any step of an update, then started normally: the update completes
// and the front-end starts, with the two previous copies kept.
TEST_F(ProgramTest, KilledAtEachStepThenStartedAgain) {
    const char* const steps[] = {"notice",   "downloaded", "verified", "deleted", "oldfile2",
                                 "oldfile1", "renamed",    "placed",   "appfile", "version"};
    const std::string D = Downloads();
    for (const char* pszStep : steps) {
        SCOPED_TRACE(pszStep);
        // The round before left copies and signatures behind, so the folder is rebuilt and the
        // records are written anew for each step.
        fs::remove_all(D);
        fs::create_directories(D);
        // Three updates done: V3 installed, copies of V2 and V1 kept.
        Install("front.mde", "V3", "body 3\n");
        for (const char* pszStamp : {"V2", "V1"}) {
            const std::string strCopy = D + "front-" + pszStamp + ".mde";
            // pszStamp + 1 skips the letter V, so the copy of "V2" holds "body 2". Its signature
            // still names front.mde, the name it was published under, and not the name of the
            // copy.
            std::ofstream(strCopy, std::ios::binary) << "body " << (pszStamp + 1) << "\n";
            ASSERT_TRUE(
                m_key.Sign(strCopy, std::string("version:") + pszStamp + " file:front.mde"));
        }
        Write(kKey, "OldFile1", D + "front-V2.mde");
        Write(kKey, "OldFile2", D + "front-V1.mde");
        // The stamp is the same in every round; the update is due again because Install has set
        // CurrentVersion back to V3.
        const std::string strBody = Publish("2030-01-01 0000", "front.mde");

        testsupport::ProcessOptions options = Options();
        options.extraEnv["VARDEX_TEST_STOP_AT"] = pszStep;
        options.extraEnv["VARDEX_TEST_STOP_FILE"] = m_dir.File("stopped");
        // Has to happen before the start: a file left from the round before would end the wait at
        // once, and the kill would strike before the step was reached.
        fs::remove(m_dir.File("stopped"));
        const pid_t pid = testsupport::StartProcess({VARDEX_LOADER_HOOKED_BINARY}, options,
                                                    m_dir.File("hooked.log"));
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitFor([&] { return FileExists(m_dir.File("stopped")); }, 10000));
        // A negative pid signals the whole process group, so helper processes in it die as well.
        // This needs the launcher to lead its own group.
        ASSERT_EQ(::kill(-pid, SIGKILL), 0);
        int nStatus = 0;
        ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
        // Shows that the kill ended the process and that it had not already exited by itself.
        EXPECT_TRUE(WIFSIGNALED(nStatus));
        EXPECT_EQ(TakeOpened(0, 0).size(), 0U);

        // The ordinary binary, run without the stop variables, has to finish from whatever state
        // the kill left.
        const testsupport::ProcessResult result = RunLauncher();
        EXPECT_EQ(result.nExitCode, 0);
        const std::vector<Opened> opened = TakeOpened(1);
        ASSERT_EQ(opened.size(), 1U);
        EXPECT_EQ(opened[0].args, Strings{D + "front.mde"});
        EXPECT_EQ(opened[0].strContents, strBody);
        EXPECT_EQ(Read("AppFile"), "front.mde");
        EXPECT_EQ(Read("CurrentVersion"), "2030-01-01 0000");
        // One rotation in total, wherever the break came: V3 becomes OldFile1, V2 becomes OldFile2
        // and V1 is deleted. A second rotation in the repeated run would push V2 out, and a
        // skipped one would leave V1 in place.
        EXPECT_EQ(Read("OldFile1"), D + "front-V3.mde");
        EXPECT_EQ(Read("OldFile2"), D + "front-V2.mde");
        EXPECT_EQ(ReadFile(D + "front-V3.mde"), "body 3\n");
        EXPECT_EQ(ReadFile(D + "front-V2.mde"), "body 2\n");
        EXPECT_FALSE(FileExists(D + "front-V1.mde"));
        // A download cut short must not leave its temporary file behind after the next complete
        // run.
        for (const auto& entry : fs::directory_iterator(D)) {
            EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
        }
    }
}

TEST_F(ProgramTest, TwoLaunchersStartedTogetherUpdateOnce) {
    const std::string D = Downloads();
    Install("front.mde", "V1", "body 1\n");
    const std::string strBody = Publish("2030-01-01 0000", "front.mde");

    // Both stop a moment once downloaded, so the second meets the first's update.
    testsupport::ProcessOptions options = Options();
    options.extraEnv["VARDEX_TEST_STOP_AT"] = "downloaded";
    options.extraEnv["VARDEX_TEST_STOP_FILE"] = m_dir.File("stopped");
    // The stopped process goes on by itself after 500 ms, unlike in the test above, where it is
    // killed; both launchers are therefore expected to exit with 0.
    options.extraEnv["VARDEX_TEST_PAUSE_MS"] = "500";
    const pid_t pid1 =
        testsupport::StartProcess({VARDEX_LOADER_HOOKED_BINARY}, options, m_dir.File("1.log"));
    const pid_t pid2 =
        testsupport::StartProcess({VARDEX_LOADER_HOOKED_BINARY}, options, m_dir.File("2.log"));
    ASSERT_GT(pid1, 0);
    ASSERT_GT(pid2, 0);
    EXPECT_EQ(WaitExit(pid1, 20000), 0);
    EXPECT_EQ(WaitExit(pid2, 20000), 0);

    // Both launchers start the front-end, though just one of them does the update.
    const std::vector<Opened> opened = TakeOpened(2);
    ASSERT_EQ(opened.size(), 2U);
    for (const Opened& one : opened) {
        EXPECT_EQ(one.args, Strings{D + "front.mde"});
        EXPECT_EQ(one.strContents, strBody);
    }
    EXPECT_EQ(Read("AppFile"), "front.mde");
    EXPECT_EQ(Read("CurrentVersion"), "2030-01-01 0000");
    EXPECT_EQ(Read("OldFile1"), D + "front-V1.mde");
    // A second rotation would have moved front-V1.mde on to OldFile2.
    EXPECT_EQ(Read("OldFile2"), "") << "rotated once only";
    EXPECT_EQ(ReadFile(D + "front-V1.mde"), "body 1\n");
    // The one that waited re-read the records and found nothing left to download.
    const std::string strLog = ReadFile(m_server.Prefix() + "/logs/access.log");
    // The trailing space ends the path, so the request for front.mde.minisig is not counted as a
    // download of the front-end.
    const std::string strRequest = "GET /fe/2030-01-01/front.mde ";
    size_t nDownloads = 0;
    for (auto nPos = strLog.find(strRequest); nPos != std::string::npos;
         nPos = strLog.find(strRequest, nPos + 1)) {
        ++nDownloads;
    }
    EXPECT_EQ(nDownloads, 1U);
}

// A display of our own for the dialog test.
class CXvfb {
public:
    // Tries up to 20 display numbers and keeps the first server that proves to be its own. If none
    // does, the display name stays empty, which the test checks before going on.
    CXvfb() {
        for (int nTry = 0; nTry < 20 && m_pid <= 0; ++nTry) {
            // Gives numbers from 100 to 899. With process id 12345 the first try is 100 + 345 =
            // :445 and the next :452, so test processes running side by side tend to start at
            // different numbers.
            const int nDisplay = 100 + static_cast<int>((::getpid() + nTry * 7) % 800);
            const std::string strSocket = "/tmp/.X11-unix/X" + std::to_string(nDisplay);
            // A socket or lock file means the number is in use, or was left behind by a server
            // that died; either way this try is used up and the next number is taken.
            if (FileExists(strSocket) ||
                FileExists("/tmp/.X" + std::to_string(nDisplay) + "-lock")) {
                continue;
            }
            const pid_t pid =
                testsupport::StartProcess({"Xvfb", ":" + std::to_string(nDisplay), "-screen", "0",
                                           "640x480x24", "-nolisten", "tcp"},
                                          {}, m_dir.File("xvfb.log"));
            // Ours only when its lock file names our server (another may have won the race).
            const std::string strLock = "/tmp/.X" + std::to_string(nDisplay) + "-lock";
            bool bDied = false;
            auto ready = [&] {
                // A server that could not take the display exits. This call reaps it, and
                // returning true ends the wait early instead of using up the 10 seconds; bDied
                // tells that outcome from a server that is ready.
                if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                    bDied = true;
                    return true;
                }
                return FileExists(strSocket) && std::atoi(ReadFile(strLock).c_str()) == pid;
            };
            if (pid > 0 && WaitFor(ready, 10000) && !bDied) {
                m_pid = pid;
                m_strDisplay = ":" + std::to_string(nDisplay);
            } else if (pid > 0 && !bDied) {
                // Reached when the server runs but did not become ready in time. One that died is
                // left out, because its pid has been reaped and could by now belong to another
                // process.
                testsupport::StopProcess(pid, 500);
            }
        }
    }
    // Not copyable, as two owners of one pid would both stop the server.
    CXvfb(const CXvfb&) = delete;
    CXvfb& operator=(const CXvfb&) = delete;
    ~CXvfb() {
        if (m_pid > 0) {
            testsupport::StopProcess(m_pid, 1000);
        }
    }
    const std::string& Display() const { return m_strDisplay; }

private:
    // Holds the server's log. The destructor body runs before members are destroyed, so the server
    // is stopped before the folder goes.
    testsupport::CTempDir m_dir;
    pid_t m_pid = -1;
    std::string m_strDisplay;
};

TEST_F(ProgramTest, WarningDialogOnARealDisplay) {
    const CXvfb xvfb;
    ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb could not be started";
    Write(kKey, "ServerName", std::string(128, 'x'));  // unreadable: the registry error

    // Built from scratch and not from Options(), which would remove the display this test is
    // about.
    testsupport::ProcessOptions options;
    options.extraEnv["DISPLAY"] = xvfb.Display();
    // Turns off the GTK accessibility bridge, which would otherwise look for a session bus that a
    // test machine may not have.
    options.extraEnv["NO_AT_BRIDGE"] = "1";
    const pid_t pid =
        testsupport::StartProcess({VARDEX_LOADER_BINARY}, options, m_dir.File("dialog.log"));
    ASSERT_GT(pid, 0);

    testsupport::ProcessOptions x;
    x.extraEnv["DISPLAY"] = xvfb.Display();
    x.nTimeoutMs = 5000;
    std::string strWindow;
    ASSERT_TRUE(WaitFor(
        [&] {
            const testsupport::ProcessResult r =
                testsupport::RunProcess({"xdotool", "search", "--name", "^Vardex_Loader$"}, x);
            // xdotool prints one window id per line and the first is kept. With no match the
            // output is empty, so the condition stays false and the search is repeated.
            strWindow = r.strStdout.substr(0, r.strStdout.find('\n'));
            return r.nExitCode == 0 && !strWindow.empty();
        },
        15000));
    // The dialog waits for the user: its window comes up on the screen (mapped, not only
    // made), and the launcher has not gone on meanwhile.
    EXPECT_TRUE(WaitFor(
        [&] {
            const testsupport::ProcessResult shown = testsupport::RunProcess(
                {"xdotool", "search", "--onlyvisible", "--name", "^Vardex_Loader$"}, x);
            return shown.nExitCode == 0 && !shown.strStdout.empty();
        },
        15000));
    // 0 means the child exists and has not ended; had it ended, this call would return its pid.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);

    fs::create_directories(LAUNCHER_ARTIFACT_DIR);
    const std::string strShot = std::string(LAUNCHER_ARTIFACT_DIR) + "/warning-dialog.png";
    // Captures the root window, that is the whole virtual screen, and so needs no window id.
    EXPECT_EQ(testsupport::RunProcess({"import", "-window", "root", strShot}, x).nExitCode, 0);
    EXPECT_GT(fs::file_size(strShot), 0U);

    // A key press that arrives before the dialog takes focus is lost: press again until the
    // dialog is gone (a bounded number of times).
    int nStatus = 0;
    bool bEnded = false;
    for (int nTry = 0; nTry < 8 && !bEnded; ++nTry) {
        // No window manager is started on this display, so nothing hands the dialog the focus by
        // itself. The results of both xdotool calls are ignored, since the window may already be
        // gone.
        testsupport::RunProcess({"xdotool", "windowfocus", "--sync", strWindow}, x);
        testsupport::RunProcess({"xdotool", "key", "--clearmodifiers", "Return"}, x);
        // Waits up to 2 seconds per try, so 8 tries add about 16 seconds of waiting at most.
        // Success also reaps the launcher, which is why it is stopped below only when bEnded is
        // false.
        bEnded = WaitFor([&] { return ::waitpid(pid, &nStatus, WNOHANG) == pid; }, 2000);
    }
    if (!bEnded) {
        testsupport::StopProcess(pid, 100);
    }
    // Checked after the clean-up above, so a failure here does not leave the launcher running.
    ASSERT_TRUE(bEnded) << "the dialog did not close on Return";
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)
        << nStatus << ": " << ReadFile(m_dir.File("dialog.log"));
    EXPECT_EQ(ReadFile(m_dir.File("dialog.log")).find("Registry error"), std::string::npos)
        << "shown in the dialog, not on standard error";
    // Closing the dialog must end the run: a registry error is not followed by a start of the
    // front-end.
    EXPECT_EQ(TakeOpened(0, 0).size(), 0U);
}

}  // namespace
