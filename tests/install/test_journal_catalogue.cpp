// The journal catalogue as journalctl -x shows it beside a record: every "@NAME@" of its texts
// is one that journalctl fills in (letters and "_" only) and that the record carries, and a
// real systemd-journald, started for the test in a mount and PID namespace of its own, takes
// both programs' records, which journalctl -x then explains with their values in place.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "importer/reports/EventMessages.h"
#include "launcher/LauncherEvents.h"
#include "platform/SystemLog.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CTempDir;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunProcess;

// The highest %N of a message text.
std::size_t InsertionCount(const std::string& strText) {
    std::size_t nCount = 0;
    for (std::size_t n = strText.find('%'); n != std::string::npos; n = strText.find('%', n + 1)) {
        if (n + 1 < strText.size() && strText[n + 1] >= '1' && strText[n + 1] <= '9') {
            nCount = std::max(nCount, static_cast<std::size_t>(strText[n + 1] - '0'));
        }
    }
    return nCount;
}

// Each catalogue entry's text by its MESSAGE_ID.
std::map<std::string, std::string> CatalogueEntries(const std::string& strCatalogue) {
    std::map<std::string, std::string> entries;
    const std::string strHead = "\n-- ";
    for (std::size_t n = strCatalogue.find(strHead); n != std::string::npos;) {
        const std::size_t nNext = strCatalogue.find(strHead, n + 1);
        const std::string strId = strCatalogue.substr(n + strHead.size(), 32);
        entries[strId] = strCatalogue.substr(n, nNext == std::string::npos ? nNext : nNext - n);
        n = nNext;
    }
    return entries;
}

TEST(JournalCatalogueTest, EveryPlaceholderIsOneJournalctlFillsFromTheRecord) {
    const std::map<std::string, std::string> entries =
        CatalogueEntries(ReadFile(KESTRIN_CATALOGUE_FILE));
    std::map<std::string, std::size_t> insertions;  // by MESSAGE_ID
    for (const CEventMessages::Entry& entry : CEventMessages::Table()) {
        insertions[entry.pszMessageId] = InsertionCount(entry.pszText);
    }
    for (const CLauncherEvents::Entry& entry : CLauncherEvents::Table()) {
        insertions[entry.pszMessageId] = InsertionCount(entry.pszText);
    }
    ASSERT_EQ(entries.size(), insertions.size());
    // journalctl replaces "@" + [A-Z_]+ + "@" by the record's field of that name and leaves
    // everything else as it is.
    const std::regex filled("@([A-Z_]+)@");
    const std::regex anyPlaceholder("@[A-Za-z0-9_]+@");
    for (const auto& [strId, strText] : entries) {
        SCOPED_TRACE(strId);
        ASSERT_EQ(insertions.count(strId), 1U);
        std::set<std::string> sent;  // the lettered fields a record of this report carries
        std::vector<std::string> values(insertions[strId], "v");
        for (const platform::CSystemLog::Field& field :
             platform::CSystemLog::NumberedFields("KESTRIN_STRING", values)) {
            sent.insert(field.strName);
        }
        std::string strShown;
        std::size_t nFilled = 0;
        for (std::sregex_iterator it(strText.begin(), strText.end(), filled), end; it != end;
             ++it) {
            EXPECT_EQ(sent.count((*it)[1].str()), 1U) << (*it)[1].str() << " is not sent";
            ++nFilled;
        }
        strShown = std::regex_replace(strText, filled, "value");
        EXPECT_FALSE(std::regex_search(strShown, anyPlaceholder)) << strShown;
        EXPECT_EQ(nFilled > 0, insertions[strId] > 0) << strText;
    }
}

// The catalogue database that journalctl --update-catalog makes from the built catalogue,
// below strRoot.
bool UpdateCatalogue(const std::string& strRoot) {
    fs::create_directories(strRoot + "/usr/lib/systemd/catalog");
    fs::create_directories(strRoot + "/var/lib/systemd/catalog");
    fs::copy_file(KESTRIN_CATALOGUE_FILE, strRoot + "/usr/lib/systemd/catalog/kestrin.catalog");
    return RunProcess({"journalctl", "--root=" + strRoot, "--update-catalog"}).nExitCode == 0;
}

TEST(JournalCatalogueTest, JournalctlExplainsRealRecordsWithTheirValues) {
    const char* pszJournald = "/lib/systemd/systemd-journald";
    if (::geteuid() != 0 || ::access(pszJournald, X_OK) != 0 ||
        !fs::exists("/etc/systemd/journald.conf") ||
        !fs::is_directory("/var/lib/systemd/catalog") ||
        RunProcess({"unshare", "--mount", "--pid", "--fork", "--mount-proc", "true"}).nExitCode !=
            0) {
        GTEST_SKIP() << "needs root, systemd-journald with its journald.conf, and mount and PID "
                        "namespaces";
    }
    CTempDir dir;
    ASSERT_TRUE(UpdateCatalogue(dir.File("root")));
    fs::create_directories(dir.File("run"));
    fs::create_directories(dir.File("journal"));
    fs::create_directories(dir.File("work"));
    fs::create_directories(dir.File("app/Downloads"));
    // The importer finds no settings key (0xC0001502: key path, root); the launcher finds its
    // state key but no Publisher key (0xC0001802: key path, value name).
    dir.Write("Trellium.reg",
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn\\Trellium\\1.3]\n"
              "\"ServerName\"=\"updates\"\n\"ServerPort\"=\"80\"\n"
              "\"LatestFile\"=\"/Latest.txt\"\n\"AppDir\"=\"" +
                  dir.File("app") +
                  "\"\n\"CurrentVersion\"=\"\"\n\"AppFile\"=\"\"\n"
                  "\"OldFile1\"=\"\"\n\"OldFile2\"=\"\"\n");
    ProcessOptions storeOptions;
    storeOptions.extraEnv = {{"HKLM_ROOT", dir.File("store")}};
    const ProcessResult import =
        RunProcess({HKLM_BINARY, "import", dir.File("Trellium.reg")}, storeOptions);
    ASSERT_EQ(import.nExitCode, 0) << import.strStderr;

    // In the namespaces /run, the journal's folders, journald's settings and the catalogue
    // database are the test's own; journald keeps the records in /run/log/journal, reads
    // neither the kernel's log nor its audit records, forwards nothing, and ends with the
    // namespace.
    dir.Write("journald.conf",
              "[Journal]\nStorage=volatile\nReadKMsg=no\nAudit=no\nForwardToSyslog=no\n"
              "ForwardToKMsg=no\nForwardToConsole=no\nForwardToWall=no\n");
    fs::create_directories(dir.File("journald.conf.d"));
    const std::string strScript =
        "set -eu\n"
        "T=$1\n"
        "mount --bind \"$T/run\" /run\n"
        "J=/run/log/journal\n"
        "if [ -d /var/log/journal ]; then mount --bind \"$T/journal\" /var/log/journal; fi\n"
        "mount --bind \"$T/journald.conf\" /etc/systemd/journald.conf\n"
        "if [ -d /etc/systemd/journald.conf.d ]; then "
        "mount --bind \"$T/journald.conf.d\" /etc/systemd/journald.conf.d; fi\n"
        "mount --bind \"$T/root/var/lib/systemd/catalog\" /var/lib/systemd/catalog\n"
        "mkdir -p /run/systemd/journal\n" +
        std::string(pszJournald) +
        " >\"$T/journald.log\" 2>&1 &\n"
        "i=0; until [ -S /run/systemd/journal/socket ]; do i=$((i+1)); "
        "[ $i -lt 100 ] || exit 3; sleep 0.1; done\n"
        "(cd \"$T/work\" && HKLM_ROOT=\"$T/no-store\" \"$2\")\n"
        "HKLM_ROOT=\"$T/store\" \"$3\" || true\n"
        "i=0; until [ \"$(journalctl -D \"$J\" -q -o cat KESTRIN_EVENT_ID=0xC0001502 "
        "+ KESTRIN_EVENT_ID=0xC0001802 | wc -l)\" -ge 2 ]; do i=$((i+1)); "
        "[ $i -lt 100 ] || exit 4; sleep 0.1; done\n"
        "journalctl -D \"$J\" -x -q --no-pager -t Kestrin_SS -t Vardex_Loader\n";
    const std::string strScriptFile = dir.Write("in-namespace.sh", strScript);
    ProcessOptions options;
    options.removeEnv = {"JOURNAL_SOCKET", "SYSLOG_SOCKET", "DISPLAY", "WAYLAND_DISPLAY"};
    options.nTimeoutMs = 60000;
    const ProcessResult result =
        RunProcess({"unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "sh",
                    strScriptFile, dir.Path(), KESTRIN_SS_BINARY, VARDEX_LOADER_BINARY},
                   options);
    ASSERT_EQ(result.nExitCode, 0)
        << result.strStdout << result.strStderr << ReadFile(dir.File("journald.log"));

    const std::string& strShown = result.strStdout;
    EXPECT_NE(strShown.find("Subject: 0xC0001502 Settings: The settings key "
                            "SOFTWARE\\Halvorn\\KestrinImport\\1.0 (root -2147483646) cannot be "
                            "opened."),
              std::string::npos)
        << strShown;
    EXPECT_NE(strShown.find("Subject: 0xC0001802 Front-end update: The publisher key "
                            "SOFTWARE\\Halvorn\\Trellium\\Publisher is missing"),
              std::string::npos)
        << strShown;
    EXPECT_FALSE(std::regex_search(strShown, std::regex("@[A-Za-z0-9_]+@"))) << strShown;
}

}  // namespace
