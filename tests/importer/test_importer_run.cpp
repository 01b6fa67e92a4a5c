// The real Kestrin_SS program against a store of the test's own and a real datagram socket
// standing in for the system log: what a run that stops at the settings leaves behind.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/FaultServer.h"
#include "tests/support/Process.h"
#include "tests/support/StoreValues.h"
#include "tests/support/SyslogReceiver.h"
#include "tests/support/TempDir.h"

namespace {

// The data-source file of this account's home folder, as the driver manager finds it (from
// the password database, not $HOME).
std::string OdbcUserFileOfThisAccount() {
    const passwd* pUser = ::getpwuid(::geteuid());
    return std::string(pUser != nullptr && pUser->pw_dir != nullptr ? pUser->pw_dir : "") +
           "/.odbc.ini";
}

constexpr const char* kKeyPath = "SOFTWARE\\Halvorn\\KestrinImport\\1.0";

struct Setting {
    const char* pszName;
    const char* pszData;
};

const std::vector<Setting> kEight = {
    {"Kestrin_Uid", "run-user"}, {"Kestrin_Pwd", "Pw-kestrin-7781"}, {"Server", "127.0.0.1:9"},
    {"Script", "/snap.csv"},     {"DB_Uid", "run-db-user"},          {"DB_Pwd", "Pw-database-4402"},
    {"DB_Address", "10.9.8.7"},  {"DB_Server", "RUNSERVER"}};

struct RunCase {
    const char* pszLabel;
    bool bKey;
    const char* pszLeftOut;  // a setting not written, or null
    mode_t nMode;
    std::vector<std::string> expectedIds;
    std::vector<std::string> expectedTexts;  // each must appear in the one record
};

TEST(ImporterRunTest, RunsThatEndAtTheSettings) {
    const std::vector<RunCase> cases = {
        {"key missing", false, nullptr, 0600, {"0xC0001502"}, {kKeyPath, "-2147483646"}},
        {"Script missing",
         true,
         "Script",
         0600,
         {"0xC0001500"},
         {"Script", kKeyPath, "-2147483646"}},
        {"key readable by its group",
         true,
         nullptr,
         0640,
         {"0xC0001501"},
         {"Kestrin_Pwd", kKeyPath}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.pszLabel);
        testsupport::CTempDir dir;
        const std::string strRoot = dir.File("hklm");
        if (c.bKey) {
            std::vector<std::pair<std::string, std::string>> values;
            for (const Setting& setting : kEight) {
                if (c.pszLeftOut == nullptr || std::string(c.pszLeftOut) != setting.pszName) {
                    values.emplace_back(setting.pszName, setting.pszData);
                }
            }
            testsupport::WriteStringValuesAt(strRoot, kKeyPath, values, c.nMode);
        }
        testsupport::CSyslogReceiver log(dir.File("log.sock"));
        testsupport::ProcessOptions options;
        options.strWorkDir = dir.Path();
        options.extraEnv = {{"HKLM_ROOT", strRoot}, {"SYSLOG_SOCKET", log.Path()}};
        options.nTimeoutMs = 30000;
        // With --exit-status the failed run ends with 1; without, with 0 as always.
        const testsupport::ProcessResult plain =
            testsupport::RunProcess({KESTRIN_SS_BINARY}, options);
        EXPECT_EQ(plain.nExitCode, 0) << plain.strStderr;
        EXPECT_EQ(log.Drain().size(), c.expectedIds.size());
        const testsupport::ProcessResult result =
            testsupport::RunProcess({KESTRIN_SS_BINARY, "--exit-status"}, options);
        EXPECT_FALSE(result.bTimedOut);
        EXPECT_EQ(result.nExitCode, 1) << result.strStderr;

        const std::vector<std::string> records = log.Drain();
        std::vector<std::string> ids;
        for (const std::string& strRecord : records) {
            const std::string::size_type nText = strRecord.find("]: ");
            ASSERT_NE(nText, std::string::npos) << strRecord;
            EXPECT_NE(strRecord.find("Kestrin_SS["), std::string::npos) << strRecord;
            ids.push_back(testsupport::EventIdOf(strRecord.substr(nText + 3)));
            for (const std::string& strText : c.expectedTexts) {
                EXPECT_NE(strRecord.find(strText), std::string::npos) << strRecord;
            }
            // No record carries a setting's data (the key path and names are not data).
            for (const Setting& setting : kEight) {
                EXPECT_EQ(strRecord.find(setting.pszData), std::string::npos)
                    << setting.pszName << " in " << strRecord;
            }
        }
        EXPECT_EQ(ids, c.expectedIds);
        EXPECT_FALSE(testsupport::FileExists(dir.File("kestrindata.csv")));
        for (const Setting& setting : kEight) {
            EXPECT_EQ(result.strStderr.find(setting.pszData), std::string::npos);
        }
    }
}

// The check writes nothing: the driver manager, which creates the user's data-source file
// whenever it looks for data sources and finds none, is kept from doing so, whether
// $ODBCINI names that file or the account's home folder holds it; an existing one is read
// and left as it was. $HOME stays as it was too.
TEST(ImporterRunTest, CheckLeavesNoDataSourceFileBehind) {
    const std::string strHomeIni = OdbcUserFileOfThisAccount();
    const struct {
        const char* pszLabel;
        bool bOdbcIni;    // ODBCINI names a file in the test's folder
        bool bFileThere;  // that file exists before
    } cases[] = {{"ODBCINI names a missing file", true, false},
                 {"ODBCINI names an existing file", true, true},
                 {"no ODBCINI: the home folder's file", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszLabel);
        if (!c.bOdbcIni && testsupport::FileExists(strHomeIni)) {
            continue;  // this account has data sources of its own: nothing to find out
        }
        testsupport::CTempDir dir;
        {
            std::vector<std::pair<std::string, std::string>> values;
            values.reserve(kEight.size());
            for (const Setting& setting : kEight) {
                values.emplace_back(setting.pszName, setting.pszData);
            }
            testsupport::WriteStringValuesAt(dir.File("hklm"), kKeyPath, values, 0600);
        }
        dir.Write("home/.profile", "");
        const std::string strIni = dir.File("odbc/user.ini");
        // The machine's files (ODBCSYSINI's folder): no data sources, no drivers.
        dir.Write("odbc/odbcinst.ini", "");
        dir.Write("odbc/odbc.ini", "");
        if (c.bFileThere) {
            dir.Write("odbc/user.ini", "[Other]\nDriver=/nowhere.so\n");
        }
        testsupport::ProcessOptions options;
        options.strWorkDir = dir.Path();
        options.extraEnv = {{"HKLM_ROOT", dir.File("hklm")},
                            {"SYSLOG_SOCKET", dir.File("none.sock")},
                            {"HOME", dir.File("home")},
                            {"ODBCSYSINI", dir.File("odbc")}};
        if (c.bOdbcIni) {
            options.extraEnv["ODBCINI"] = strIni;
        } else {
            options.removeEnv = {"ODBCINI"};
        }
        options.nTimeoutMs = 30000;
        const auto before = testsupport::TreeSnapshot(dir.Path());
        const testsupport::ProcessResult result =
            testsupport::RunProcess({KESTRIN_SS_BINARY, "--check"}, options);
        EXPECT_EQ(result.nExitCode, 1) << result.strStdout;
        EXPECT_NE(result.strStdout.find("FAIL  data source: "), std::string::npos)
            << result.strStdout;
        EXPECT_EQ(testsupport::TreeSnapshot(dir.Path()), before);
        if (!c.bOdbcIni) {
            EXPECT_FALSE(testsupport::FileExists(strHomeIni)) << strHomeIni;
        }
    }
}

// A server that sends neither a Content-Length nor chunks: a body it cuts short at a row
// boundary cannot be told from a whole one, so the check warns (and still passes).
TEST(ImporterRunTest, CheckWarnsOfABodyWithoutLengthOrChunks) {
    const struct {
        const char* pszLabel;
        std::string strHead;
        const char* pszVerdict;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "ok    snapshot server: "},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "ok    snapshot server: "},
        {"neither", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nabc", "warn  snapshot server: "},
        {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nabc",
         "warn  snapshot server: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszLabel);
        testsupport::CFaultServer server;
        server.AddConnection({testsupport::Send(c.strHead)});
        ASSERT_TRUE(server.Start());
        testsupport::CTempDir dir;
        {
            std::vector<std::pair<std::string, std::string>> values;
            values.reserve(kEight.size());
            for (const Setting& setting : kEight) {
                values.emplace_back(setting.pszName, std::string(setting.pszName) == "Server"
                                                         ? server.Address()
                                                         : std::string(setting.pszData));
            }
            testsupport::WriteStringValuesAt(dir.File("hklm"), kKeyPath, values, 0600);
        }
        testsupport::ProcessOptions options;
        options.strWorkDir = dir.Path();
        options.extraEnv = {{"HKLM_ROOT", dir.File("hklm")},
                            {"SYSLOG_SOCKET", dir.File("none.sock")},
                            {"ODBCSYSINI", dir.Path()},
                            {"ODBCINI", "/dev/null"}};
        dir.Write("odbc.ini", "");
        dir.Write("odbcinst.ini", "");
        options.nTimeoutMs = 30000;
        const testsupport::ProcessResult result =
            testsupport::RunProcess({KESTRIN_SS_BINARY, "--check"}, options);
        const std::vector<std::string> lines =
            testsupport::LinesStartingWith(result.strStdout, c.pszVerdict);
        ASSERT_EQ(lines.size(), 1U) << result.strStdout;
        if (std::string(c.pszVerdict).rfind("warn", 0) == 0) {
            EXPECT_NE(lines[0].find("answered 200 with neither a Content-Length nor chunks"),
                      std::string::npos)
                << lines[0];
            EXPECT_NE(lines[0].find("Hint: have the server send a Content-Length"),
                      std::string::npos);
        }
        EXPECT_TRUE(testsupport::LinesStartingWith(result.strStdout, "FAIL  snapshot").empty());
    }
}

}  // namespace
