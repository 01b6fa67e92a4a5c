// Receiver of the importer's reports, and the route LogEvent() (LogEvent.h) sends them by.
//
// A report made with LogEvent() goes to the reporter of the innermost CReportRoute alive on
// the thread that makes it; on a thread without one it goes to the system log
// (CSyslogEventReporter). The importer's application object routes the reports of its run
// to its environment (importer/ImporterEnv.h); a test routes those of the part it runs to a
// recording reporter. There is no process-wide reporter to replace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CEventReporter {
public:
    virtual ~CEventReporter() = default;

    // One report. Must not throw; a report that cannot be delivered is dropped.
    virtual void ReportEvent(std::uint16_t wType, std::uint16_t wCategory, std::uint32_t dwEventId,
                             const std::vector<std::string>& insertionStrings) = 0;
};

// While it lives, the reports made on the thread that created it go to reporter (not owned,
// which must outlive it); then again to where they went before. Routes nest; each must end
// on the thread that made it, the innermost first.
class CReportRoute {
public:
    explicit CReportRoute(CEventReporter& reporter);
    CReportRoute(const CReportRoute&) = delete;
    CReportRoute& operator=(const CReportRoute&) = delete;
    ~CReportRoute();

    // Where a report made on this thread goes now.
    static CEventReporter& OfThisThread();

private:
    CEventReporter* m_pPrevious;
};
