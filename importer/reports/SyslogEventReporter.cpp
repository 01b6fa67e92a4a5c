#include "importer/reports/SyslogEventReporter.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "importer/reports/EventMessages.h"
#include "importer/reports/LogEvent.h"
#include "platform/PrintableText.h"
#include "platform/SystemLog.h"

std::vector<platform::CSystemLog::Field> CSyslogEventReporter::JournalFields(
    std::uint16_t wCategory, std::uint32_t dwEventId,
    const std::vector<std::string>& insertionStrings) {
    std::vector<platform::CSystemLog::Field> fields;
    const EventEntry* pEntry = FindEvent(dwEventId);
    if (pEntry != nullptr && pEntry->pszMessageId[0] != '\0') {
        fields.push_back({"MESSAGE_ID", pEntry->pszMessageId});
    }
    char szId[16];
    std::snprintf(szId, sizeof(szId), "0x%08X", static_cast<unsigned>(dwEventId));
    fields.push_back({"KESTRIN_EVENT_ID", szId});
    fields.push_back({"KESTRIN_CATEGORY", std::to_string(wCategory)});
    for (platform::CSystemLog::Field& field :
         platform::CSystemLog::NumberedFields("KESTRIN_STRING", insertionStrings)) {
        fields.push_back(std::move(field));
    }
    return fields;
}

void CSyslogEventReporter::ReportEvent(std::uint16_t wType, std::uint16_t wCategory,
                                       std::uint32_t dwEventId,
                                       const std::vector<std::string>& insertionStrings) {
    try {
        const std::string strText =
            CEventMessages::FormatRecord(dwEventId, wCategory, insertionStrings);
        const platform::CSystemLog::Severity severity = wType == EVENTLOG_ERROR_TYPE
                                                            ? platform::CSystemLog::Severity::Error
                                                            : platform::CSystemLog::Severity::Info;
        bool bDelivered = false;
        platform::CSystemLog log;
        if (log.Open("Kestrin_SS")) {
            bDelivered =
                log.Write(severity, strText, JournalFields(wCategory, dwEventId, insertionStrings));
            log.Close();
        }
        // A record the log did not take goes to standard error, which the service's journal
        // keeps; on a terminal every record is shown there as well. Either way as one line
        // with its control characters escaped: a text from outside (a database message, a
        // field of the snapshot) must neither steer the terminal nor forge journal lines.
        if (!bDelivered || ::isatty(STDERR_FILENO) == 1) {
            std::fprintf(stderr, "Kestrin_SS: %s\n", platform::PrintableText(strText).c_str());
        }
    } catch (...) {
        // A report that cannot be built is dropped; the caller is never told.
    }
}
