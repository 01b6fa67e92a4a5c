// The update service in process: a CUpdateService on a socket of the test, its rounds made
// with the recording environment, and launchers that ask it (or find none). Also the
// exchange's lines, and callers that send garbage, nothing, or come two at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "launcher/UpdateService.h"
#include "platform/PosixFile.h"
#include "platform/UnixSocket.h"
#include "tests/launcher/UpdateFixture.h"
#include "tests/support/Process.h"

namespace {

using testsupport::CUpdateFixture;
using testsupport::ReadFile;
using Strings = std::vector<std::string>;

// The texts cover what an escape can get wrong: a line break, a lone backslash, both side by side,
// and a backslash followed by the letter n, which must not come back as a line break. The empty
// text must come back as a message of its own and not vanish.
TEST(UpdateServiceLines, AnswersReadBackWhateverTheMessagesHold) {
    const Strings texts = {"", "one line", "two\nlines", "back\\slash\\n", "end\n", "\\\n\\"};
    std::string strAnswer;
    for (const std::string& strText : texts) {
        strAnswer += launcher::EncodeServiceMessage(strText);
    }
    // "wait" must decode without ending the answer or adding a message: if it were taken as final,
    // the loop would stop before "start" and bStart would stay false.
    strAnswer += "wait\nstart\n";
    CLauncherEnv::ServiceAnswer answer;
    bool bFinal = false;
    std::string::size_type nStart = 0;
    // Only a final line ends the loop. If the text runs out first, the ASSERT_NE on the line end
    // fails the test instead of letting it search forever. A message encoded with a raw line break
    // would be cut in two here and no longer match.
    while (!bFinal) {
        const std::string::size_type nLf = strAnswer.find('\n', nStart);
        ASSERT_NE(nLf, std::string::npos);
        ASSERT_TRUE(
            launcher::DecodeServiceLine(strAnswer.substr(nStart, nLf - nStart), &answer, &bFinal));
        nStart = nLf + 1;
    }
    EXPECT_EQ(answer.messages, texts);
    EXPECT_TRUE(answer.bStart);

    // The end of a round whose update server could not be asked, with its reason.
    CLauncherEnv::ServiceAnswer offline;
    // The reason holds a line break and a closing backslash, so the end line needs the same
    // escaping as a message to stay one line.
    offline.bOffline = true;
    offline.strOfflineWhy = "status 500\nand a \\";
    const std::string strEnd = launcher::EncodeServiceEnd(offline);
    ASSERT_EQ(strEnd.back(), '\n');
    CLauncherEnv::ServiceAnswer read;
    // The decoder takes a line without its line end, so the last character is cut off first.
    ASSERT_TRUE(launcher::DecodeServiceLine(strEnd.substr(0, strEnd.size() - 1), &read, &bFinal));
    EXPECT_TRUE(bFinal);
    EXPECT_TRUE(read.bOffline);
    EXPECT_FALSE(read.bStart);
    EXPECT_EQ(read.strOfflineWhy, offline.strOfflineWhy);

    // Each of these must be turned down: the empty line, the service's own "refused", an escape
    // with nothing after it or with an unknown letter, a word in the wrong case, and a known word
    // with a blank behind it.
    for (const char* pszLine :
         {"", "refused", "message a\\", "message a\\x", "Start", "none ", "offline a\\"}) {
        CLauncherEnv::ServiceAnswer other;
        EXPECT_FALSE(launcher::DecodeServiceLine(pszLine, &other, &bFinal)) << pszLine;
    }
}

// The service runs on a thread of its own and shares m_env with the launcher that Run() starts on
// the test's thread. What the service records and what the launcher shows or starts can therefore
// be checked in one place.
class UpdateServiceTest : public CUpdateFixture {
protected:
    void SetUp() override {
        CUpdateFixture::SetUp();
        m_strSocket = m_dir.File("update.sock");
        m_thread = std::thread([this] { m_nStatus = m_service.Run(); });
        // The socket file is the sign that the service is up; the wait is at most 1000 times 10
        // ms, so 10 seconds. If the assertion after it fails, the test body is skipped but
        // TearDown still runs and ends the thread.
        for (int i = 0; i < 1000 && !testsupport::FileExists(m_strSocket); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(testsupport::FileExists(m_strSocket));
        m_env.m_strServiceSocket = m_strSocket;
        m_env.m_bMayWrite = false;  // the launcher's users cannot write: only the service can
    }
    void TearDown() override {
        // Stop comes before the join, which would otherwise wait on a service still serving. The
        // thread must be joined, as destroying a joinable std::thread ends the program. The status
        // is read after that, when Run() has returned.
        m_service.Stop();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        EXPECT_EQ(m_nStatus, 0);
    }

    // One raw caller: sends strRequest (then closes its sending side when bClose) and
    // returns what it got until the service closed.
    std::string RawCall(const std::string& strRequest, bool bClose) const {
        // The checks are EXPECT and not ASSERT because a function that returns a value cannot use
        // the fatal ones.
        int nErrno = 0;
        const platform::posix::CUniqueFd fd(
            platform::CUnixSocket::Connect(m_strSocket, 2000, &nErrno));
        EXPECT_TRUE(fd.IsOpen()) << nErrno;
        EXPECT_TRUE(platform::CUnixSocket::SetTimeouts(fd.Get(), 10000, 2000));
        if (!strRequest.empty()) {
            EXPECT_TRUE(platform::CUnixSocket::SendAll(fd.Get(), strRequest));
        }
        // Only the sending side is closed: the service sees the end of the request while the
        // answer can still be read.
        if (bClose) {
            ::shutdown(fd.Get(), SHUT_WR);
        }
        std::string strAnswer;
        char buffer[256];
        ssize_t n = 0;
        // An answer may come in several pieces, so they are joined until recv gives 0 (closed) or
        // -1 (error or time limit). In the latter case the caller gets what came so far, and the
        // comparison in the test shows what is lacking.
        while ((n = ::recv(fd.Get(), buffer, sizeof(buffer), 0)) > 0) {
            strAnswer.append(buffer, static_cast<std::size_t>(n));
        }
        return strAnswer;
    }

    // The service listens where VARDEX_UPDATE_SOCKET points while it runs.
    testsupport::CScopedEnv m_socketEnv{launcher::kSocketVariable, m_dir.File("update.sock")};
    // Declared after m_socketEnv, so the variable is set before the service is built and is put
    // back only after the service is gone.
    launcher::CUpdateService m_service{&m_env};
    std::string m_strSocket;
    std::thread m_thread;
    // Stays -1 until Run() returns, so a service that never ended cannot pass for one that ended
    // with 0.
    std::atomic<int> m_nStatus{-1};
};

TEST_F(UpdateServiceTest, LauncherStartsWhatTheServiceInstalledAndShowsItsNotice) {
    Install("front.mde", "2024-01-01 0000", "installed\n");
    Publish("2024-01-01 0000", "front.mde");
    Run();
    EXPECT_EQ(StartedPaths(), Strings{Downloads() + "front.mde"});
    EXPECT_EQ(m_env.m_records, Strings{});
    EXPECT_EQ(m_env.m_messages, Strings{});

    // The file name stays the same, so the path alone proves nothing: the bytes and the record
    // show that the copy was replaced, and the notice names the copy set aside under its old
    // stamp.
    const std::string strBody = Publish("2024-02-01 0000", "front.mde");
    Run();
    EXPECT_EQ(StartedPaths(), Strings{Downloads() + "front.mde"});
    EXPECT_EQ(ReadFile(Downloads() + "front.mde"), strBody);
    EXPECT_EQ(Record("CurrentVersion"), "2024-02-01 0000");
    ASSERT_EQ(m_env.m_messages.size(), 1U) << "the notice, shown by the launcher";
    EXPECT_NE(m_env.m_messages[0].find("front-2024-01-01 0000.mde"), std::string::npos);
    EXPECT_EQ(m_env.m_records, Strings{});
}

TEST_F(UpdateServiceTest, FailedRoundStartsNothingAndTheServiceMakesTheRecord) {
    Install("front.mde", "2024-01-01 0000", "installed\n");
    // The manifest holds a stamp and nothing more. The installed copy is still in place, but a
    // round that fails this way does not fall back to it, and the launcher adds no record of its
    // own to the one made.
    WriteManifest("2024-02-01 0000\n");
    Run();
    EXPECT_EQ(m_env.m_started.size(), 0U);
    ASSERT_EQ(m_env.m_records.size(), 1U);
    EXPECT_EQ(m_env.m_records[0].rfind("0xC0001801 ", 0), 0U) << m_env.m_records[0];
}

TEST_F(UpdateServiceTest, GarbageAndSilentCallersGetRefusedAndOthersAreStillAnswered) {
    Install("front.mde", "2024-01-01 0000", "installed\n");
    Publish("2024-01-01 0000", "front.mde");
    // Only the exact bytes "update" and one line end are a request. The rows with bClose false
    // must be refused while the caller's side is still open: one for its length, one by the
    // service's own time limit. The binary row gives its length of 3, since a string built from a
    // plain literal would stop at the leading zero byte.
    const struct {
        const char* pszWhat;
        std::string strRequest;
        bool bClose;
        const char* pszAnswer;
    } cases[] = {
        {"nothing, then closed", "", true, "refused\n"},
        {"garbage", "GET / HTTP/1.0\r\n\r\n", true, "refused\n"},
        {"a request without its line end", "update", true, "refused\n"},
        {"too long", std::string(1000, 'u') + "\n", false, "refused\n"},
        {"a request and more", "update\nupdate\n", true, "refused\n"},
        {"binary", std::string("\0\xff\n", 3), true, "refused\n"},
        {"silent past the time limit", "", false, "refused\n"},
        {"the request", "update\n", true, "start\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        EXPECT_EQ(RawCall(c.strRequest, c.bClose), c.pszAnswer);
        // A real launcher after every raw caller shows that the service still serves. The
        // published stamp equals the installed one, so no row causes an update.
        Run();
        EXPECT_EQ(StartedPaths(), Strings{Downloads() + "front.mde"});
    }
    EXPECT_EQ(Record("CurrentVersion"), "2024-01-01 0000");
}

TEST_F(UpdateServiceTest, TwoCallersAtOnceShareOneUpdate) {
    Install("front.mde", "2024-01-01 0000", "installed\n");
    const std::string strBody = Publish("2024-02-01 0000", "front.mde");
    // The round waits at its first step until both callers are connected.
    std::atomic<bool> bHeld{false};
    // The sleep runs inside the round and holds it up. It is a fixed 2500 ms, so the second caller
    // has that long after bHeld turns true to meet the round still running.
    m_env.m_onCheckpoint = [&](const char* pszStep) {
        if (std::string(pszStep) == "downloaded") {
            bHeld = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        }
    };
    std::string strFirst;
    std::thread first([&] { strFirst = RawCall("update\n", true); });
    while (!bHeld) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string strSecond = RawCall("update\n", true);
    // strFirst is written by the other thread and may be read only after the join.
    first.join();
    // The hook refers to bHeld, a local of this test, while m_env lives on into TearDown.
    m_env.m_onCheckpoint = nullptr;
    for (const std::string* pstrAnswer : {&strFirst, &strSecond}) {
        EXPECT_EQ(pstrAnswer->rfind("wait\n", 0), 0U) << *pstrAnswer;
        EXPECT_NE(pstrAnswer->find("message A new version"), std::string::npos) << *pstrAnswer;
        EXPECT_EQ(pstrAnswer->substr(pstrAnswer->size() - 6), "start\n") << *pstrAnswer;
    }
    // Signature files are left out, so each update counts as one entry; a second update would list
    // the same path twice.
    Strings downloads;
    for (const std::string& strRequest : m_env.m_requests) {
        if (strRequest.find("/fe/") == 0 && strRequest.find(".minisig") == std::string::npos) {
            downloads.push_back(strRequest);
        }
    }
    EXPECT_EQ(downloads, Strings{"/fe/2024-02-01_0000/front.mde"}) << "one update";
    EXPECT_EQ(ReadFile(Downloads() + "front.mde"), strBody);
}

// With StartWhenOffline, a round whose manifest cannot be fetched answers "offline": the
// service records the failed fetch, the user's launcher starts its verified copy with the
// information record; without the setting, or with a copy that fails, nothing starts.
TEST_F(UpdateServiceTest, OfflineRoundLetsTheLauncherStartAVerifiedCopy) {
    struct Case {
        bool bSetting;
        bool bGenuine;
    };
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(std::string(c.bSetting ? "on" : "off") +
                     (c.bGenuine ? ", genuine" : ", replaced"));
        // Installs afresh for each case, as the one before may have left planted bytes.
        Install("front.mde", "2024-01-01 0000", "installed\n");
        if (!c.bGenuine) {
            // Only the bytes change; name and version record still fit, so nothing but
            // verification can tell this copy from the genuine one.
            m_dir.Write("app/Downloads/front.mde", "planted\n");
        }
        m_env.SetString(kKey, "LatestFile", "/missing.txt");  // 404
        // Written in every case, so that the "1" of an earlier one does not carry over.
        m_env.SetString(kPublisher, "StartWhenOffline", c.bSetting ? "1" : "");
        Run();
        const bool bStarts = c.bSetting && c.bGenuine;
        EXPECT_EQ(StartedPaths(), bStarts ? Strings{Downloads() + "front.mde"} : Strings{});
        ASSERT_GE(m_env.m_records.size(), 1U);
        EXPECT_EQ(m_env.m_records[0].rfind("0xC0001800 ", 0), 0U) << m_env.m_records[0];
        if (bStarts) {
            ASSERT_EQ(m_env.m_records.size(), 2U);
            EXPECT_EQ(m_env.m_records[1].rfind("0x00001809 Front-end update: The update check "
                                               "failed (the manifest /missing.txt could not be "
                                               "fetched from ",
                                               0),
                      0U)
                << m_env.m_records[1];
        } else {
            // With the setting on, a copy that fails verification adds a second record; with it
            // off, the failed fetch is the only one.
            EXPECT_EQ(m_env.m_records.size(), c.bSetting ? 2U : 1U);
        }
        EXPECT_EQ(Record("CurrentVersion"), "2024-01-01 0000");
    }
}

using NoServiceTest = CUpdateFixture;

TEST_F(NoServiceTest, LauncherThatCannotUpdateStartsAVerifiedCopyWithARecord) {
    // Without a service and without the right to write, only a copy that verifies starts.
    m_env.m_bMayWrite = false;
    m_env.m_strServiceSocket = m_dir.File("nobody.sock");
    for (const bool bGenuine : {true, false}) {
        SCOPED_TRACE(bGenuine ? "installed copy verifies" : "installed copy replaced");
        Install("front.mde", "2024-01-01 0000", "installed\n");
        if (!bGenuine) {
            m_dir.Write("app/Downloads/front.mde", "planted\n");
        }
        // A newer version is on offer, so a start of the installed copy shows that the launcher
        // went without the update; CurrentVersion keeps the old stamp.
        Publish("2024-02-01 0000", "front.mde");
        Run();
        EXPECT_EQ(StartedPaths(), bGenuine ? Strings{Downloads() + "front.mde"} : Strings{});
        // One record in both cases, with the same beginning: it gives the reason no update was
        // made, whether or not the copy then starts.
        ASSERT_EQ(m_env.m_records.size(), 1U);
        const std::string& strRecord = m_env.m_records[0];
        EXPECT_EQ(strRecord.rfind("0xC000180B Front-end update: No update could be made: the "
                                  "update service at " +
                                      m_dir.File("nobody.sock") + " does not answer",
                                  0),
                  0U)
            << strRecord;
        EXPECT_NE(strRecord.find("this account may not write"), std::string::npos) << strRecord;
        EXPECT_EQ(Record("CurrentVersion"), "2024-01-01 0000");
        EXPECT_EQ(m_env.m_requests, Strings{}) << "no update check made by this account";
    }
}

}  // namespace
