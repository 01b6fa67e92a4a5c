// The launcher in the field, as the program itself (its test build, whose clock a test may
// set) on a real settings store, a real nginx, keys made here by minisign and the test
// opener: starting when the update server cannot be asked, signed manifests that expire,
// changing the publisher's key in three steps, and a pinned version. Every case checks what
// the opener was started with, the records in the system log, and that the state key
// changed only where an update was made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "launcher/SignedManifest.h"
#include "launcher/Vardex_Loader.h"
#include "platform/PosixFile.h"
#include "tests/launcher/LauncherSettings.h"
#include "tests/launcher/MinisignKey.h"
#include "tests/support/NginxServer.h"
#include "tests/support/Process.h"
#include "tests/support/StoreValues.h"
#include "tests/support/SyslogReceiver.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

namespace {

using testsupport::CMinisignKey;
using testsupport::FileExists;
using testsupport::ReadFile;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr const char* kKey = CVardex_LoaderApp::kSettingsKey;
constexpr const char* kPublisher = CVardex_LoaderApp::kPublisherKey;
constexpr std::int64_t kNow = 1893456000;  // the launcher's clock: 2030-01-01T00:00:00Z
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHour = 3600;
const std::string kV1 = "2029-01-01 0800";
const std::string kV2 = "2029-06-01 0800";
const std::string kV3 = "2029-12-01 0800";

// A loopback port that takes no connection: its one-place queue is filled, so every further
// connection attempt waits until the client's connect limit.
class CBlackHole {
public:
    CBlackHole() {
        m_listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof(address);
        auto* pAddress = reinterpret_cast<sockaddr*>(&address);
        if (!m_listener.IsOpen() || ::bind(m_listener.Get(), pAddress, nLength) != 0 ||
            ::listen(m_listener.Get(), 0) != 0 ||
            ::getsockname(m_listener.Get(), pAddress, &nLength) != 0) {
            return;
        }
        m_filler.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (m_filler.IsOpen() && ::connect(m_filler.Get(), pAddress, nLength) == 0) {
            m_nPort = ntohs(address.sin_port);
        }
    }
    // "127.0.0.1:<port>", "" when it could not be made.
    std::string Address() const {
        return m_nPort > 0 ? "127.0.0.1:" + std::to_string(m_nPort) : std::string();
    }

private:
    platform::posix::CUniqueFd m_listener;
    platform::posix::CUniqueFd m_filler;
    int m_nPort = 0;
};

// What one start did.
struct Start {
    Strings opened;         // the opener's arguments (one start at most)
    std::string strBody;    // the contents of the file it was started with
    Strings records;        // record texts in the system log, in order
    Strings priorities;     // "error" or "info" for each record
    std::string strBefore;  // the state key's update values before and after
    std::string strAfter;
};

class FieldTest : public ::testing::Test {
protected:
    FieldTest() : m_hklm("HKLM_ROOT", m_dir.File("hklm")) {}

    void SetUp() override {
        ASSERT_TRUE(m_a.Ok() && m_b.Ok() && m_c.Ok()) << "minisign is needed";
        fs::create_directories(m_dir.File("bin"));
        fs::copy_file(LAUNCHER_TEST_OPENER, m_dir.File("bin/opener.sh"));
        fs::permissions(m_dir.File("bin/opener.sh"), fs::perms::owner_all, fs::perm_options::add);
        m_server.AddServerConfig("location /broken/ { return 500; }");
        m_server.WriteDocument("Latest.txt", "");
        ASSERT_TRUE(m_server.Start());
        Reset();
    }

    // A fresh desktop: nothing installed, the manifest unsigned, only key A trusted.
    void Reset() {
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        for (const auto& [pszName, strValue] :
             testsupport::FreshLauncherSettings(m_dir.File("app"))) {
            Write(kKey, pszName, strValue);
        }
        Write(kKey, "LatestFile", "/Latest.txt");
        SetPublisher({{"UpdateServer", m_server.Address()},
                      {"UpdatePublicKey", m_a.PublicKey()},
                      {"UpdatePublicKey2", ""},
                      {"UpdateCAFile", ""},
                      {"ManifestSignature", ""},
                      {"StartWhenOffline", ""},
                      {"PinVersion", ""}});
        Write(CVardex_LoaderApp::kMdeClassKey, "", "Vardex.Frontend");
        Write("SOFTWARE\\Classes\\Vardex.Frontend\\Shell\\Open\\Command", "",
              "\"" + m_dir.File("bin/opener.sh") + "\" \"%1\"");
        fs::remove(m_server.DocRoot() + "/Latest.txt.minisig");
    }

    static void Write(const std::string& strKey, const std::string& strName,
                      const std::string& strValue) {
        testsupport::WriteStringValues(strKey, {{strName, strValue}}, 0644);
    }
    static void SetPublisher(const std::vector<std::pair<std::string, std::string>>& values) {
        testsupport::WriteStringValues(kPublisher, values, 0644);
    }
    std::string Downloads() const { return m_dir.File("app/Downloads/"); }

    static std::string Body(const std::string& strStamp) { return "front-end " + strStamp + "\n"; }
    // Publishes front.mde of version strStamp signed with key, and the manifest naming it
    // (unsigned; SignManifest() signs it).
    void Publish(const std::string& strStamp, const CMinisignKey& key) {
        std::string strDir = strStamp;
        std::replace(strDir.begin(), strDir.end(), ' ', '_');
        const std::string strFile =
            m_server.WriteDocument("fe/" + strDir + "/front.mde", Body(strStamp));
        ASSERT_TRUE(key.Sign(strFile, "version:" + strStamp + " file:front.mde"));
        m_server.WriteDocument("Latest.txt",
                               strStamp + "\n/fe/" + strDir + "/front.mde\nfront.mde\n");
        fs::remove(m_server.DocRoot() + "/Latest.txt.minisig");
    }
    void SignManifest(const CMinisignKey& key, std::int64_t nExpires,
                      const std::string& strFor = "/Latest.txt") {
        ASSERT_TRUE(key.Sign(m_server.DocRoot() + "/Latest.txt",
                             CSignedManifest::Comment(strFor, nExpires)));
    }
    // front.mde of version strStamp installed, signed with key, as an update leaves it.
    void Install(const std::string& strStamp, const CMinisignKey& key) {
        const std::string strFile = Downloads() + "front.mde";
        std::ofstream(strFile, std::ios::binary | std::ios::trunc) << Body(strStamp);
        ASSERT_TRUE(key.Sign(strFile, "version:" + strStamp + " file:front.mde"));
        Write(kKey, "AppFile", "front.mde");
        Write(kKey, "CurrentVersion", strStamp);
    }
    void Tamper() {
        std::ofstream(Downloads() + "front.mde", std::ios::binary | std::ios::app) << "x";
    }

    static std::string State() {
        std::string strState;
        for (const char* pszName : {"CurrentVersion", "AppFile", "OldFile1", "OldFile2"}) {
            strState +=
                std::string(pszName) + "=" + testsupport::ReadStringValue(kKey, pszName) + ";";
        }
        return strState;
    }
    // The state after an update from strFrom (installed as front.mde) to strTo.
    std::string UpdatedState(const std::string& strFrom, const std::string& strTo) const {
        return "CurrentVersion=" + strTo + ";AppFile=front.mde;OldFile1=" + Downloads() + "front-" +
               strFrom + ".mde;OldFile2=;";
    }

    // One start of the launcher at the time nNow; waits for the opener when bStarts.
    Start Run(std::int64_t nNow, bool bStarts, const std::vector<std::string>& args = {}) {
        Start start;
        start.strBefore = State();
        testsupport::CSyslogReceiver receiver(m_dir.File("log.sock"));
        testsupport::ProcessOptions options;
        options.removeEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
        options.extraEnv["SYSLOG_SOCKET"] = receiver.Path();
        options.extraEnv["VARDEX_TEST_NOW"] = std::to_string(nNow);
        options.extraEnv["VARDEX_UPDATE_SOCKET"] = m_dir.File("no-service.sock");
        options.nTimeoutMs = 30000;
        Strings argv = {VARDEX_LOADER_HOOKED_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        m_last = testsupport::RunProcess(argv, options);
        EXPECT_EQ(m_last.nExitCode, args.empty() ? 0 : m_last.nExitCode) << m_last.strStderr;
        for (const std::string& strRaw : receiver.Drain()) {
            const std::string::size_type nText = strRaw.find("]: ");
            start.records.push_back(nText == std::string::npos ? strRaw : strRaw.substr(nText + 3));
            const int nPri = std::atoi(strRaw.c_str() + 1);
            start.priorities.emplace_back(nPri % 8 == 3 ? "error" : nPri % 8 == 6 ? "info" : "?");
        }
        // The opener runs on its own; wait for it when a start is expected, briefly otherwise.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(bStarts ? 10000 : 200);
        std::string strOpened;
        while (strOpened.empty() && std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : fs::directory_iterator(m_dir.File("bin"))) {
                const std::string strName = entry.path().filename().string();
                if (strName.rfind("opened.", 0) == 0 && strName.find(".tmp") == std::string::npos) {
                    strOpened = entry.path().string();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!strOpened.empty()) {
            // "<count>\n<argument>...\n--\n<contents>"
            const std::string strText = ReadFile(strOpened);
            fs::remove(strOpened);
            std::string::size_type nPos = strText.find('\n');
            const int nArgs = std::atoi(strText.c_str());
            for (int i = 0; i < nArgs && nPos != std::string::npos; ++i) {
                const std::string::size_type nEnd = strText.find('\n', nPos + 1);
                start.opened.push_back(strText.substr(nPos + 1, nEnd - nPos - 1));
                nPos = nEnd;
            }
            if (nPos != std::string::npos && strText.compare(nPos + 1, 3, "--\n") == 0) {
                start.strBody = strText.substr(nPos + 4);
            }
        }
        start.strAfter = State();
        return start;
    }

    // The event IDs of the records, in order.
    static Strings Ids(const Start& start) {
        Strings ids;
        for (const std::string& strRecord : start.records) {
            ids.push_back(testsupport::EventIdOf(strRecord));
        }
        return ids;
    }
    void ExpectStarted(const Start& start, const std::string& strStamp) const {
        EXPECT_EQ(start.opened, Strings{Downloads() + "front.mde"});
        EXPECT_EQ(start.strBody, Body(strStamp));
    }
    static void ExpectRecordSays(const Start& start, std::size_t nIndex,
                                 const std::string& strPart) {
        ASSERT_LT(nIndex, start.records.size());
        EXPECT_NE(start.records[nIndex].find(strPart), std::string::npos) << start.records[nIndex];
    }

    testsupport::CTempDir m_dir;
    testsupport::CScopedEnv m_hklm;
    testsupport::CNginxServer m_server;
    CMinisignKey m_a;
    CMinisignKey m_b;
    CMinisignKey m_c;  // never trusted
    testsupport::ProcessResult m_last;
};

// The update server down, black-holed, answering 500 or with a certificate the launcher
// refuses; with StartWhenOffline off nothing starts, as without it; with it on the installed
// copy starts when it verifies, with the information record after the failed fetch.
TEST_F(FieldTest, StartWhenOfflineStartsOnlyAVerifyingCopy) {
    const CBlackHole blackHole;
    ASSERT_FALSE(blackHole.Address().empty());
    testsupport::CTestCertificates certs;
    ASSERT_TRUE(certs.Make()) << certs.Error();
    testsupport::CNginxServer tls;
    tls.EnableTls(certs.Untrusted().strCertFile, certs.Untrusted().strKeyFile);
    tls.AddServerConfig("location / { root " + m_server.DocRoot() + "; }");
    ASSERT_TRUE(tls.Start());
    const std::string strDown = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());

    struct Server {
        const char* pszName;
        std::string strServer;
        std::string strLatestFile;
        std::string strCAFile;
        const char* pszWhy;  // in the information record
    };
    const std::vector<Server> servers = {
        {"down", strDown, "/Latest.txt", "", "no connection"},
        {"black-holed", blackHole.Address(), "/Latest.txt", "", "a time limit"},
        {"answering 500", m_server.Address(), "/broken/Latest.txt", "", "status 500"},
        {"refused TLS", "https://127.0.0.1:" + std::to_string(tls.Port()), "/Latest.txt",
         certs.CAFile(), "refused TLS"},
    };
    enum class Copy { kVerifying, kNone, kTampered };
    for (const Server& server : servers) {
        for (const Copy copy : {Copy::kVerifying, Copy::kNone, Copy::kTampered}) {
            for (const bool bOn : {false, true}) {
                SCOPED_TRACE(std::string(server.pszName) + ", copy " +
                             std::to_string(static_cast<int>(copy)) + (bOn ? ", on" : ", off"));
                Reset();
                Publish(kV2, m_a);  // what the server would offer, were it reachable
                if (copy != Copy::kNone) {
                    Install(kV1, m_a);
                }
                if (copy == Copy::kTampered) {
                    Tamper();
                }
                Write(kKey, "LatestFile", server.strLatestFile);
                SetPublisher({{"UpdateServer", server.strServer},
                              {"UpdateCAFile", server.strCAFile},
                              {"StartWhenOffline", bOn ? "1" : ""}});

                const Start start = Run(kNow, bOn && copy == Copy::kVerifying);

                EXPECT_EQ(start.strAfter, start.strBefore) << "no update was made";
                if (bOn && copy == Copy::kVerifying) {
                    ExpectStarted(start, kV1);
                    EXPECT_EQ(Ids(start), (Strings{"0xC0001800", "0x00001809"}));
                    EXPECT_EQ(start.priorities, (Strings{"error", "info"}));
                    ExpectRecordSays(start, 1, "installed front-end version " + kV1 + " verifies");
                    ExpectRecordSays(start, 1, server.strLatestFile);
                    if (std::string(server.pszWhy) == "status 500") {
                        ExpectRecordSays(start, 1, "status 500");
                    } else {
                        ExpectRecordSays(start, 1, "(result -1)");
                    }
                } else {
                    EXPECT_EQ(start.opened, Strings());
                    EXPECT_EQ(Ids(start), copy == Copy::kTampered && bOn
                                              ? (Strings{"0xC0001800", "0xC0001806"})
                                              : Strings{"0xC0001800"});
                }
            }
        }
    }
}

// With ManifestSignature on: a fresh manifest signed with the trusted key is used; an
// expired one, one signed for another manifest, by an unknown key, without its signature,
// with a signature cut short or a manifest changed after signing is refused (0xC000180A),
// also with StartWhenOffline on; with the setting off nothing of it is looked at.
TEST_F(FieldTest, SignedManifests) {
    enum class Change { kNone, kMissing, kCut, kChanged };
    struct Case {
        const char* pszName;
        bool bSetting;
        const CMinisignKey* pSigner;  // null: unsigned
        std::string strFor;
        std::int64_t nExpires;
        Change change;
        bool bOffline;       // StartWhenOffline on as well
        std::string strWhy;  // part of the 0xC000180A record; "": updated
    };
    const std::vector<Case> cases = {
        {"fresh", true, &m_a, "/Latest.txt", kNow + 7 * kDay, Change::kNone, false, ""},
        {"fresh for one more second", true, &m_a, "/Latest.txt", kNow + 1, Change::kNone, false,
         ""},
        {"expired", true, &m_a, "/Latest.txt", kNow, Change::kNone, false,
         "its signature expired at 2030-01-01T00:00:00Z"},
        {"expired, StartWhenOffline on", true, &m_a, "/Latest.txt", kNow - kDay, Change::kNone,
         true, "1 day before this machine's time 2030-01-01T00:00:00Z"},
        {"for another manifest", true, &m_a, "/Other.txt", kNow + kDay, Change::kNone, false,
         "for another manifest"},
        {"unknown key", true, &m_c, "/Latest.txt", kNow + kDay, Change::kNone, true,
         "signed with another key: key ID " + m_c.KeyId() + ", trusted key ID " + m_a.KeyId()},
        {"signature missing", true, nullptr, "", 0, Change::kMissing, true,
         "its signature /Latest.txt.minisig cannot be fetched (result 404)"},
        {"signature cut", true, &m_a, "/Latest.txt", kNow + kDay, Change::kCut, false,
         "the signature file is malformed"},
        {"manifest changed after signing", true, &m_a, "/Latest.txt", kNow + kDay, Change::kChanged,
         false, "the file does not match its signature"},
        {"setting off, unsigned", false, nullptr, "", 0, Change::kNone, false, ""},
        {"setting off, expired signature", false, &m_a, "/Latest.txt", kNow - kDay, Change::kNone,
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        Reset();
        Install(kV1, m_a);
        Publish(kV2, m_a);
        if (c.pSigner != nullptr) {
            SignManifest(*c.pSigner, c.nExpires, c.strFor);
        }
        const std::string strSignature = m_server.DocRoot() + "/Latest.txt.minisig";
        if (c.change == Change::kCut) {
            const std::string strText = ReadFile(strSignature);
            m_server.WriteDocument("Latest.txt.minisig", strText.substr(0, strText.size() - 30));
        } else if (c.change == Change::kChanged) {
            m_server.WriteDocument("Latest.txt",
                                   ReadFile(m_server.DocRoot() + "/Latest.txt") + "\n");
        }
        SetPublisher({{"ManifestSignature", c.bSetting ? "1" : ""},
                      {"StartWhenOffline", c.bOffline ? "1" : ""}});

        const Start start = Run(kNow, c.strWhy.empty());

        if (c.strWhy.empty()) {
            ExpectStarted(start, kV2);
            EXPECT_EQ(Ids(start), Strings());
            EXPECT_EQ(start.strAfter, UpdatedState(kV1, kV2));
            EXPECT_EQ(ReadFile(Downloads() + "Latest.txt"),
                      ReadFile(m_server.DocRoot() + "/Latest.txt"));
        } else {
            EXPECT_EQ(start.opened, Strings());
            EXPECT_EQ(Ids(start), Strings{"0xC000180A"});
            ExpectRecordSays(start, 0, "The update manifest /Latest.txt is refused: ");
            ExpectRecordSays(start, 0, c.strWhy);
            EXPECT_EQ(start.strAfter, start.strBefore);
            EXPECT_FALSE(FileExists(Downloads() + "Latest.txt"))
                << "a refused manifest is not kept";
        }
    }
}

// Yesterday's signed manifest served again after a newer one was published keeps the desktop
// on the old version only until it expires; from then on it is refused.
TEST_F(FieldTest, ReplayedManifestIsRefusedOnceExpired) {
    SetPublisher({{"ManifestSignature", "1"}});
    Publish(kV1, m_a);
    SignManifest(m_a, kNow + 3600);
    const std::string strOldManifest = ReadFile(m_server.DocRoot() + "/Latest.txt");
    const std::string strOldSignature = ReadFile(m_server.DocRoot() + "/Latest.txt.minisig");
    Start start = Run(kNow, true);
    ExpectStarted(start, kV1);
    EXPECT_EQ(start.strAfter, "CurrentVersion=" + kV1 + ";AppFile=front.mde;OldFile1=;OldFile2=;");

    // The publisher moves on; whoever answers for the server serves the old pair.
    Publish(kV2, m_a);
    SignManifest(m_a, kNow + 7 * kDay);
    const std::string strNewManifest = ReadFile(m_server.DocRoot() + "/Latest.txt");
    const std::string strNewSignature = ReadFile(m_server.DocRoot() + "/Latest.txt.minisig");
    m_server.WriteDocument("Latest.txt", strOldManifest);
    m_server.WriteDocument("Latest.txt.minisig", strOldSignature);

    start = Run(kNow + 1800, true);  // still within its expiry
    ExpectStarted(start, kV1);
    EXPECT_EQ(Ids(start), Strings());
    EXPECT_EQ(start.strAfter, start.strBefore);

    start = Run(kNow + 3600, false);
    EXPECT_EQ(start.opened, Strings());
    EXPECT_EQ(Ids(start), Strings{"0xC000180A"});
    ExpectRecordSays(start, 0, "expired at 2030-01-01T01:00:00Z");
    EXPECT_EQ(start.strAfter, start.strBefore);

    m_server.WriteDocument("Latest.txt", strNewManifest);
    m_server.WriteDocument("Latest.txt.minisig", strNewSignature);
    start = Run(kNow + 3600, true);
    ExpectStarted(start, kV2);
    EXPECT_EQ(start.strAfter, UpdatedState(kV1, kV2));
}

// The publisher changes from key A to key B: B added as the second key, then front-ends and
// manifests signed with B, then B moved to the first place and the second cleared. What B
// signs is refused before step 1, and what A signs after step 3.
TEST_F(FieldTest, ChangingKeysInThreeSteps) {
    SetPublisher({{"ManifestSignature", "1"}});
    Install(kV1, m_a);

    // Before: only A is trusted; a manifest or a front-end signed with B is refused.
    Publish(kV2, m_b);
    SignManifest(m_b, kNow + kDay);
    Start start = Run(kNow, false);
    EXPECT_EQ(start.opened, Strings());
    EXPECT_EQ(Ids(start), Strings{"0xC000180A"});
    ExpectRecordSays(start, 0, "key ID " + m_b.KeyId() + ", trusted key ID " + m_a.KeyId());
    EXPECT_EQ(start.strAfter, start.strBefore);
    SignManifest(m_a, kNow + kDay);
    start = Run(kNow, false);
    EXPECT_EQ(start.opened, Strings());
    EXPECT_EQ(Ids(start), Strings{"0xC0001805"});
    ExpectRecordSays(start, 0, "key ID " + m_b.KeyId() + ", trusted key ID " + m_a.KeyId());
    EXPECT_EQ(start.strAfter, start.strBefore);

    // Step 1: B trusted as the second key; A still publishes.
    SetPublisher({{"UpdatePublicKey2", m_b.PublicKey()}});
    Publish(kV2, m_a);
    SignManifest(m_a, kNow + kDay);
    start = Run(kNow, true);
    ExpectStarted(start, kV2);
    EXPECT_EQ(Ids(start), Strings());
    EXPECT_EQ(start.strAfter, UpdatedState(kV1, kV2));

    // Step 2: B publishes, front-end and manifest.
    Publish(kV3, m_b);
    SignManifest(m_b, kNow + kDay);
    start = Run(kNow, true);
    ExpectStarted(start, kV3);
    EXPECT_EQ(Ids(start), Strings());
    EXPECT_EQ(testsupport::ReadStringValue(kKey, "CurrentVersion"), kV3);

    // Step 3: B first, the second cleared; the copy signed with B still starts.
    SetPublisher({{"UpdatePublicKey", m_b.PublicKey()}, {"UpdatePublicKey2", ""}});
    start = Run(kNow, true);
    ExpectStarted(start, kV3);
    EXPECT_EQ(Ids(start), Strings());
    EXPECT_EQ(start.strAfter, start.strBefore);
    // A signs no more: a manifest signed with A is refused.
    SignManifest(m_a, kNow + kDay);
    start = Run(kNow, false);
    EXPECT_EQ(start.opened, Strings());
    EXPECT_EQ(Ids(start), Strings{"0xC000180A"});
    ExpectRecordSays(start, 0, "key ID " + m_a.KeyId() + ", trusted key ID " + m_b.KeyId());
    EXPECT_EQ(start.strAfter, start.strBefore);
}

// PinVersion above, at and below the recorded version, with the manifest offering the pin
// or another version; without a pin nothing older is installed.
TEST_F(FieldTest, PinnedVersions) {
    struct Case {
        const char* pszName;
        std::string strPin;
        std::string strOffered;
        bool bTampered;
        std::string strStarted;  // "" when nothing starts
        bool bUpdated;
        const char* pszRecord;  // the one record's part; null: none
    };
    const std::vector<Case> cases = {
        {"pin above, offered", kV3, kV3, false, kV3, true, nullptr},
        {"pin above, other offered", kV3, kV1, false, kV2, false, nullptr},
        {"pin at, newer offered", kV2, kV3, false, kV2, false, nullptr},
        {"pin at, offered, copy tampered", kV2, kV2, true, kV2, true, nullptr},
        {"pin below, offered: rolled back", kV1, kV1, false, kV1, true, nullptr},
        {"pin below, newer offered", kV1, kV3, false, kV2, false, nullptr},
        {"pin below, newer offered, copy tampered", kV1, kV3, true, "", false,
         "it offers version \"2029-12-01 0800\", not the pinned version \"2029-01-01 0800\""},
        {"no pin, older offered", "", kV1, false, kV2, false, nullptr},
        {"no pin, older offered, copy tampered", "", kV1, true, "", false,
         "is older than the installed version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        Reset();
        Install(kV2, m_a);
        if (c.bTampered) {
            Tamper();
        }
        Publish(c.strOffered, m_a);
        SetPublisher({{"PinVersion", c.strPin}});

        const Start start = Run(kNow, !c.strStarted.empty());

        if (c.strStarted.empty()) {
            EXPECT_EQ(start.opened, Strings());
        } else {
            ExpectStarted(start, c.strStarted);
        }
        if (c.pszRecord == nullptr) {
            // A repaired copy has its refusal recorded first.
            EXPECT_EQ(Ids(start), c.bTampered ? Strings{"0xC0001806"} : Strings());
        } else {
            // The copy failing its check, then the offer that is never installed.
            EXPECT_EQ(Ids(start), (Strings{"0xC0001806", "0xC0001801"}));
            ExpectRecordSays(start, 1, c.pszRecord);
        }
        if (!c.bUpdated) {
            EXPECT_EQ(start.strAfter, start.strBefore);
        } else if (c.strStarted == kV2) {
            // The same version again, in place of the tampered copy.
            EXPECT_EQ(testsupport::ReadStringValue(kKey, "CurrentVersion"), kV2);
        } else {
            EXPECT_EQ(start.strAfter, UpdatedState(kV2, c.strStarted));
        }
    }
}

// --check names each optional value, the manifest's signature with the key ID and the time
// left, and the key ID the installed copy verified with; an expired manifest is its one
// failing line. Nothing changes.
TEST_F(FieldTest, CheckReportsTheValuesTheSignatureAndTheKeys) {
    Install(kV1, m_b);
    Publish(kV1, m_a);
    SignManifest(m_b, kNow + 2 * kDay + 3 * kHour);
    SetPublisher({{"UpdatePublicKey2", m_b.PublicKey()},
                  {"ManifestSignature", "1"},
                  {"StartWhenOffline", "1"},
                  {"PinVersion", kV1}});
    Start start = Run(kNow, false, {"--check"});
    const std::string& strOut = m_last.strStdout;
    EXPECT_EQ(m_last.nExitCode, 0) << strOut;
    for (const std::string& strLine :
         {"UpdatePublicKey: key ID " + m_a.KeyId(),
          "UpdatePublicKey2: key ID " + m_b.KeyId() + ", trusted beside UpdatePublicKey",
          std::string("ManifestSignature: on (\"1\")"),
          std::string("StartWhenOffline: on: without the update server the installed copy starts"),
          "PinVersion: pinned to \"" + kV1 + "\"",
          "manifest signature: verified with key ID " + m_b.KeyId() +
              "; expires 2030-01-03T03:00:00Z, in 2 days 3 hours",
          "verifies against the Publisher key (key ID " + m_b.KeyId() + ")"}) {
        EXPECT_NE(strOut.find(strLine), std::string::npos) << strLine << "\n" << strOut;
    }
    EXPECT_EQ(start.records, Strings());
    EXPECT_EQ(start.strAfter, start.strBefore);

    // Values the launcher does not take as they were meant are failing lines; with the second
    // key unusable, what it signed is refused.
    SetPublisher({{"UpdatePublicKey2", "RWQnot-a-key"}, {"StartWhenOffline", "yes"}});
    start = Run(kNow, false, {"--check"});
    EXPECT_EQ(m_last.nExitCode, 1);
    const Strings wrong = testsupport::LinesStartingWith(m_last.strStdout, "FAIL");
    ASSERT_EQ(wrong.size(), 4U) << m_last.strStdout;
    EXPECT_EQ(wrong[0].rfind("FAIL  UpdatePublicKey2: not a minisign public key", 0), 0U);
    EXPECT_EQ(wrong[1].rfind("FAIL  StartWhenOffline: \"yes\" is neither 1 nor empty", 0), 0U);
    EXPECT_EQ(wrong[2].rfind("FAIL  manifest signature: 0xC000180A", 0), 0U);
    EXPECT_EQ(wrong[3].rfind("FAIL  installed copy: 0xC0001806", 0), 0U);
    EXPECT_NE(wrong[3].find("key ID " + m_b.KeyId() + ", trusted key ID " + m_a.KeyId()),
              std::string::npos)
        << wrong[3];
    SetPublisher({{"UpdatePublicKey2", m_b.PublicKey()}, {"StartWhenOffline", "1"}});

    start = Run(kNow + 3 * kDay, false, {"--check"});
    EXPECT_EQ(m_last.nExitCode, 1);
    const Strings failing = testsupport::LinesStartingWith(m_last.strStdout, "FAIL");
    ASSERT_EQ(failing.size(), 1U) << m_last.strStdout;
    EXPECT_EQ(failing[0].rfind("FAIL  manifest signature: 0xC000180A Front-end update: ", 0), 0U)
        << failing[0];
    EXPECT_NE(failing[0].find("expired at 2030-01-03T03:00:00Z"), std::string::npos) << failing[0];
    EXPECT_EQ(start.records, Strings());
    EXPECT_EQ(start.opened, Strings());
}

}  // namespace
