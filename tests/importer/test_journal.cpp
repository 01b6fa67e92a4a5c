// The importer's records on the journal's native protocol, read back by a receiver of the
// test's own (JOURNAL_SOCKET): every field of a record from the real program, a database
// message with line breaks kept as one record, and a log that stops reading, where every
// record still arrives or is written to standard error, within a bounded wait.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "importer/reports/EventCatalogue.h"
#include "importer/reports/SyslogEventReporter.h"
#include "platform/SystemLog.h"
#include "tests/support/JournalReceiver.h"
#include "tests/support/Process.h"
#include "tests/support/SyslogReceiver.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::CJournalReceiver;
using testsupport::CScopedEnv;
using testsupport::CSyslogReceiver;
using testsupport::CTempDir;
using testsupport::JournalRecord;

constexpr const char* kKeyPath = "SOFTWARE\\Halvorn\\KestrinImport\\1.0";

// The importer with an empty settings store: its one record is 0xC0001502.
testsupport::ProcessResult RunWithoutSettings(const CTempDir& dir,
                                              const std::map<std::string, std::string>& env) {
    testsupport::ProcessOptions options;
    options.strWorkDir = dir.Path();
    options.extraEnv = {{"HKLM_ROOT", dir.File("no-store")}};
    options.extraEnv.insert(env.begin(), env.end());
    options.removeEnv = {"JOURNAL_SOCKET", "SYSLOG_SOCKET"};
    options.nTimeoutMs = 30000;
    return testsupport::RunProcess({KESTRIN_SS_BINARY}, options);
}

TEST(JournalTest, RecordOfTheProgramCarriesEveryField) {
    CTempDir dir;
    CJournalReceiver journal(dir.File("journal.sock"));
    CSyslogReceiver syslog(dir.File("syslog.sock"));
    // Both named: the journal is used.
    const testsupport::ProcessResult result = RunWithoutSettings(
        dir, {{"JOURNAL_SOCKET", journal.Path()}, {"SYSLOG_SOCKET", syslog.Path()}});
    EXPECT_EQ(result.nExitCode, 0) << result.strStderr;
    EXPECT_EQ(result.strStderr, "");  // delivered, and standard error is no terminal
    EXPECT_TRUE(syslog.Drain().empty());

    const std::vector<JournalRecord> records = journal.Drain();
    ASSERT_EQ(records.size(), 1U);
    const JournalRecord& record = records[0];
    EXPECT_TRUE(record.bWellFormed);
    const EventEntry* pEntry = FindEvent(SETTINGS_KEY_UNOPENED);
    ASSERT_NE(pEntry, nullptr);
    const std::map<std::string, std::string> expected = {
        {"MESSAGE", std::string("0xC0001502 Settings: The settings key ") + kKeyPath +
                        " (root -2147483646) cannot be opened."},
        {"PRIORITY", "3"},
        {"SYSLOG_FACILITY", "1"},
        {"SYSLOG_IDENTIFIER", "Kestrin_SS"},
        {"SYSLOG_PID", std::to_string(record.nSenderPid)},
        {"MESSAGE_ID", pEntry->pszMessageId},
        {"KESTRIN_EVENT_ID", "0xC0001502"},
        {"KESTRIN_CATEGORY", "5"},
        {"KESTRIN_STRING1", kKeyPath},
        {"KESTRIN_STRING2", "-2147483646"},
        {"KESTRIN_STRING_A", kKeyPath},
        {"KESTRIN_STRING_B", "-2147483646"},
    };
    EXPECT_EQ(record.fields, expected);
    EXPECT_EQ(record.names.size(), expected.size()) << "a field was sent twice";
    EXPECT_GT(record.nSenderPid, 0);
}

TEST(JournalTest, LineBreaksOfADatabaseMessageStayInOneRecord) {
    CTempDir dir;
    CJournalReceiver journal(dir.File("journal.sock"));
    const CScopedEnv env("JOURNAL_SOCKET", journal.Path());
    CSyslogEventReporter reporter;
    const std::string strState = "State:08001,Native:101,Origin:[unixODBC][Driver]\n";
    const std::string strMessage = "could not connect to server\n\tIs the server running?\n";
    reporter.ReportEvent(1, 6, 0xC0001600, {strState, strMessage});
    reporter.ReportEvent(4, 4, 0x00001403, {"3"});

    const std::vector<JournalRecord> records = journal.Drain();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_TRUE(records[0].bWellFormed);
    EXPECT_EQ(records[0].fields.at("MESSAGE"),
              "0xC0001600 Database session: The database connection cannot be opened. "
              "State:08001,Native:101,Origin:[unixODBC][Driver]\n"
              " could not connect to server\n\tIs the server running?");
    EXPECT_EQ(records[0].fields.at("KESTRIN_STRING1"), strState);
    EXPECT_EQ(records[0].fields.at("KESTRIN_STRING2"), strMessage);
    EXPECT_EQ(records[0].fields.at("KESTRIN_STRING_B"), strMessage);
    EXPECT_EQ(records[0].fields.at("PRIORITY"), "3");
    EXPECT_EQ(records[1].fields.at("MESSAGE"),
              "0x00001403 Import: The import has been committed: 3 rows.");
    EXPECT_EQ(records[1].fields.at("PRIORITY"), "6");
    EXPECT_EQ(records[1].fields.at("KESTRIN_CATEGORY"), "4");
}

TEST(JournalTest, FieldsOfTheTwoFormsParseBack) {
    const std::string strRecord =
        platform::CSystemLog::JournalRecord(platform::CSystemLog::Severity::Error, "id", 42,
                                            "one\ntwo", {{"A", ""}, {"B", "\n"}, {"C", "x=y"}});
    const JournalRecord record = CJournalReceiver::Parse(strRecord);
    EXPECT_TRUE(record.bWellFormed);
    EXPECT_EQ(record.fields.at("MESSAGE"), "one\ntwo");
    EXPECT_EQ(record.fields.at("A"), "");
    EXPECT_EQ(record.fields.at("B"), "\n");
    EXPECT_EQ(record.fields.at("C"), "x=y");
    EXPECT_EQ(record.fields.at("SYSLOG_PID"), "42");
}

// A log whose queue is full: the program waits for room (bounded), and a record the log
// still does not take goes to standard error. Either way no record is lost.
TEST(JournalTest, FullLogIsWaitedOnAndAnUndeliveredRecordGoesToStandardError) {
    const std::string strText = std::string("0xC0001502 Settings: The settings key ") + kKeyPath +
                                " (root -2147483646) cannot be opened.";
    const int kWaitMs = platform::CSystemLog::kSendWaitMs;
    for (const bool bReadsAgain : {true, false}) {
        SCOPED_TRACE(bReadsAgain ? "the log reads again after a second" : "the log never reads");
        CTempDir dir;
        CJournalReceiver journal(dir.File("journal.sock"));
        ASSERT_GT(testsupport::FillDatagramQueue(journal.Path()), 0);
        std::vector<JournalRecord> records;
        std::thread reader;
        if (bReadsAgain) {
            reader = std::thread([&]() {
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                records = journal.Drain();
            });
        }
        const auto start = std::chrono::steady_clock::now();
        const testsupport::ProcessResult result =
            RunWithoutSettings(dir, {{"JOURNAL_SOCKET", journal.Path()}});
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (reader.joinable()) {
            reader.join();
        }
        EXPECT_EQ(result.nExitCode, 0);
        EXPECT_LT(elapsed, std::chrono::milliseconds(kWaitMs + 2000));
        for (JournalRecord& record : journal.Drain()) {
            records.push_back(std::move(record));
        }
        std::vector<std::string> messages;
        for (const JournalRecord& record : records) {
            if (record.fields.count("MESSAGE") != 0) {
                messages.push_back(record.fields.at("MESSAGE"));
            }
        }
        if (bReadsAgain) {
            EXPECT_EQ(messages, std::vector<std::string>{strText});
            EXPECT_EQ(result.strStderr, "");
        } else {
            EXPECT_TRUE(messages.empty());
            EXPECT_GE(elapsed, std::chrono::milliseconds(kWaitMs));
            EXPECT_EQ(result.strStderr, "Kestrin_SS: " + strText + "\n");
        }
    }
}

TEST(JournalTest, WithoutAnyLogSocketTheRecordGoesToStandardError) {
    CTempDir dir;
    const testsupport::ProcessResult result =
        RunWithoutSettings(dir, {{"SYSLOG_SOCKET", dir.File("nothing-here.sock")}});
    EXPECT_EQ(result.nExitCode, 0);
    EXPECT_EQ(result.strStderr, std::string("Kestrin_SS: 0xC0001502 Settings: The settings key ") +
                                    kKeyPath + " (root -2147483646) cannot be opened.\n");
}

}  // namespace
