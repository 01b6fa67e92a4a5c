// The system log as a reporter (the real environment's, and where the reports of a thread
// without a route go): each report becomes one record of the system log under the identity
// "Kestrin_SS", with severity error or informational from the event type. The record text is
// "0xXXXXXXXX <category name>: <message text with the insertion strings in place>".
//
// On the journal (see platform/SystemLog.h for where records go) the record also carries
// MESSAGE_ID (the report's fixed ID from Events.def), KESTRIN_EVENT_ID ("0x%08X"),
// KESTRIN_CATEGORY and KESTRIN_STRING1, KESTRIN_STRING2, ... (the insertion strings), the
// same again as KESTRIN_STRING_A, KESTRIN_STRING_B, ... for the journal catalogue's texts;
// its MESSAGE keeps the database texts' line breaks.
//
// The log socket is opened and closed around every single report. A record the log cannot
// take (no socket, or its queue stays full for CSystemLog::kSendWaitMs) is written to
// standard error instead, so no record is lost: the service's journal keeps standard error.
// When standard error is a terminal every record is printed there too.
#pragma once

#include <vector>

#include "importer/reports/EventReporter.h"
#include "platform/SystemLog.h"

class CSyslogEventReporter : public CEventReporter {
public:
    void ReportEvent(std::uint16_t wType, std::uint16_t wCategory, std::uint32_t dwEventId,
                     const std::vector<std::string>& insertionStrings) override;

    // The journal fields of one report beyond the standard ones.
    static std::vector<platform::CSystemLog::Field> JournalFields(
        std::uint16_t wCategory, std::uint32_t dwEventId,
        const std::vector<std::string>& insertionStrings);
};
