// Splitting of report formats into insertion strings, and the record text of a report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "importer/reports/EventMessages.h"
#include "importer/reports/LogEvent.h"
#include "tests/support/Process.h"
#include "tests/support/RecordingEventReporter.h"
#include "tests/support/SyslogReceiver.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::CRecordingEventReporter;

TEST(LogEventTest, FormatsSplitIntoOneInsertionStringPerSegment) {
    CRecordingEventReporter reporter;
    LogEvent(EVENTLOG_ERROR_TYPE, 2, 0xC0001202, "%s%d", "host.example", 8080);
    LogEvent(EVENTLOG_ERROR_TYPE, 5, 0xC0001500, "%s%s%d", "Script",
             "SOFTWARE\\Halvorn\\KestrinImport\\1.0", static_cast<int>(0x80000002u));
    LogEvent(EVENTLOG_INFORMATION_TYPE, 4, 0x00001403, "%d", 0);
    LogEvent(EVENTLOG_ERROR_TYPE, 4, 0xC0001404, "");
    LogEvent(EVENTLOG_ERROR_TYPE, 1, 0xC0001100, "%s", "");
    LogEvent(EVENTLOG_ERROR_TYPE, 1, 0xC0001100, "before%s", "x");
    // A lone "%" is a segment of its own here, unlike in printf, so "%%s" takes one argument.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    LogEvent(EVENTLOG_ERROR_TYPE, 1, 0xC0001100, "%%s", "unused");
#pragma GCC diagnostic pop
    LogEvent(EVENTLOG_ERROR_TYPE, 1, 0xC0001105, "%d%d", -4, 0);
    LogEvent(EVENTLOG_ERROR_TYPE, 1, 0xC0001105, "%x%X", 255, 255);
    // A row count past 2^31 (and past 2^32) stays positive and whole.
    LogEvent(EVENTLOG_INFORMATION_TYPE, 4, 0x00001403, "%lld", 4294967295LL);
    LogEvent(EVENTLOG_INFORMATION_TYPE, 4, 0x00001403, "%lld%ld", 2147483648LL * 4, -5L);

    const std::vector<std::vector<std::string>> expected = {
        {"host.example", "8080"},
        {"Script", "SOFTWARE\\Halvorn\\KestrinImport\\1.0", "-2147483646"},
        {"0"},
        {},
        {""},
        {"x"},
        {"", "unused"},
        {"-4", "0"},
        {"ff", "FF"},
        {"4294967295"},
        {"8589934592", "-5"},
    };
    ASSERT_EQ(reporter.Events().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reporter.Events()[i].strings, expected[i]) << "report " << i;
    }
    EXPECT_EQ(reporter.Events()[0].wType, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(reporter.Events()[0].wCategory, 2);
    EXPECT_EQ(reporter.Events()[0].dwEventId, 0xC0001202u);
}

TEST(EventMessagesTest, RecordStartsWithIdAndCategoryAndFillsPlaces) {
    EXPECT_EQ(CEventMessages::FormatRecord(0xC0001500, 5, {"Script", "SOFTWARE\\X", "-2147483646"}),
              "0xC0001500 Settings: The setting Script cannot be read from the key "
              "SOFTWARE\\X (root -2147483646).");
    EXPECT_EQ(CEventMessages::FormatRecord(0x00001403, 4, {"3"}),
              "0x00001403 Import: The import has been committed: 3 rows.");
}

TEST(EventMessagesTest, EveryTextHasAsManyPlacesAsItsFormatGives) {
    const std::map<std::uint32_t, int> places = {
        {0xC0001100, 1}, {0xC0001101, 1}, {0xC0001102, 1}, {0xC0001103, 1}, {0xC0001104, 2},
        {0xC0001105, 2}, {0x00001106, 2}, {0xC0001107, 1}, {0xC0001200, 1}, {0xC0001201, 1},
        {0xC0001202, 2}, {0xC0001203, 2}, {0xC0001204, 2}, {0xC0001205, 1}, {0xC0001206, 2},
        {0xC0001207, 0}, {0xC0001208, 2}, {0xC0001209, 1}, {0x0000120A, 2}, {0xC000120B, 0},
        {0xC000120C, 1}, {0xC000120D, 2}, {0xC000120E, 3}, {0xC0001300, 2}, {0xC0001301, 2},
        {0x00001403, 1}, {0xC0001404, 0}, {0xC0001405, 2}, {0xC0001500, 3}, {0xC0001501, 2},
        {0xC0001502, 2}, {0xC0001600, 2}};
    for (const auto& [dwEventId, nPlaces] : places) {
        const EventEntry* pEntry = FindEvent(dwEventId);
        ASSERT_NE(pEntry, nullptr) << std::hex << dwEventId;
        int nHighest = 0;
        for (const char* p = pEntry->pszText; *p != '\0'; ++p) {
            if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
                nHighest = std::max(nHighest, p[1] - '0');
            }
        }
        EXPECT_EQ(nHighest, nPlaces) << std::hex << dwEventId;
    }
    for (const CEventMessages::Entry& entry : CEventMessages::Table()) {
        const std::uint16_t wCategory = static_cast<std::uint16_t>((entry.dwEventId >> 8) & 0xF);
        EXPECT_EQ(entry.wCategory, wCategory) << std::hex << entry.dwEventId;
    }
}

// Every report the importer's code makes names its catalogue entry, with the entry's type,
// category and format: a call that drifted from the catalogue (or names a bare number) fails.
TEST(EventMessagesTest, EveryCallSiteUsesItsCatalogueEntry) {
    const std::regex call(
        R"re((?:^|[^\w])LogEvent\(\s*([^,]+),\s*([^,]+),\s*([^,]+),\s*"([^"]*)")re");
    int nCalls = 0;
    for (const auto& file : std::filesystem::recursive_directory_iterator(
             std::string(KESTRIN_SOURCE_DIR) + "/importer")) {
        if (file.path().extension() != ".cpp" || file.path().filename() == "LogEvent.cpp") {
            continue;
        }
        const std::string strSource = testsupport::ReadFile(file.path().string());
        for (std::sregex_iterator it(strSource.begin(), strSource.end(), call), end; it != end;
             ++it) {
            const std::string strWhere = file.path().filename().string() + ": " + (*it)[0].str();
            const std::string strType = (*it)[1];
            const std::string strCategory = (*it)[2];
            const std::string strSymbol = (*it)[3];
            if (strSymbol == "dwEventId") {
                continue;  // CKestrin_SSApp::LogEvent passes its caller's report on
            }
            ++nCalls;
            const EventEntry* pEntry = nullptr;
            for (const EventEntry& entry : kEventCatalogue) {
                if (strSymbol == entry.pszSymbol) {
                    pEntry = &entry;
                }
            }
            ASSERT_NE(pEntry, nullptr) << strWhere;
            EXPECT_EQ(strType, pEntry->wType == EVENTLOG_ERROR_TYPE ? "EVENTLOG_ERROR_TYPE"
                                                                    : "EVENTLOG_INFORMATION_TYPE")
                << strWhere;
            std::string strCategorySymbol;
            for (const EventCategoryEntry& category : kEventCategories) {
                if (category.wCategory == pEntry->wCategory) {
                    strCategorySymbol = category.pszSymbol;
                }
            }
            EXPECT_EQ(strCategory, strCategorySymbol) << strWhere;
            EXPECT_EQ((*it)[4].str(), pEntry->pszFormat) << strWhere;
        }
    }
    EXPECT_GT(nCalls, 10);
}

// The default reporter writes one record per report to a real datagram socket: user facility,
// severity error (3) or informational (6) from the event type, identity Kestrin_SS.
TEST(SyslogEventReporterTest, OneRecordPerReportWithSeverityFromTheEventType) {
    testsupport::CTempDir dir;
    testsupport::CSyslogReceiver log(dir.File("log.sock"));
    testsupport::CScopedEnv env("SYSLOG_SOCKET", log.Path());
    LogEvent(EVENTLOG_ERROR_TYPE, 5, 0xC0001500, "%s%s%d", "Script", "SOFTWARE\\X",
             static_cast<int>(0x80000002u));
    LogEvent(EVENTLOG_INFORMATION_TYPE, 4, 0x00001403, "%d", 12);
    const std::vector<std::string> records = log.Drain();
    ASSERT_EQ(records.size(), 2u);
    const std::string strHead = "]: ";
    struct Expect {
        const char* pszPri;
        const char* pszText;
    };
    const Expect expected[] = {
        {"<11>",
         "0xC0001500 Settings: The setting Script cannot be read from the key SOFTWARE\\X (root "
         "-2147483646)."},
        {"<14>", "0x00001403 Import: The import has been committed: 12 rows."},
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].rfind(expected[i].pszPri, 0), 0u) << records[i];
        EXPECT_NE(records[i].find(" Kestrin_SS[" + std::to_string(::getpid()) + strHead),
                  std::string::npos)
            << records[i];
        EXPECT_EQ(records[i].substr(records[i].find(strHead) + strHead.size()),
                  expected[i].pszText);
    }
}

TEST(SyslogEventReporterTest, WithoutLogSocketTheReportIsDropped) {
    testsupport::CTempDir dir;
    testsupport::CScopedEnv env("SYSLOG_SOCKET", dir.File("no-such.sock"));
    LogEvent(EVENTLOG_ERROR_TYPE, 4, 0xC0001404, "");
    testsupport::CSyslogReceiver log(dir.File("no-such.sock"));
    LogEvent(EVENTLOG_ERROR_TYPE, 4, 0xC0001404, "");
    EXPECT_EQ(log.DrainTexts(),
              std::vector<std::string>{"0xC0001404 Import: The socket layer cannot be started."});
}

}  // namespace
