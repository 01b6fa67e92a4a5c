// A reporter that records every report instead of sending it. The reports made on the
// thread that creates it are routed to it while it lives (CReportRoute); a report made on
// another thread reaches it only through a route of that thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "importer/reports/EventReporter.h"

namespace testsupport {

struct RecordedEvent {
    std::uint16_t wType;
    std::uint16_t wCategory;
    std::uint32_t dwEventId;
    std::vector<std::string> strings;
};

class CRecordingEventReporter : public CEventReporter {
public:
    CRecordingEventReporter() = default;
    CRecordingEventReporter(const CRecordingEventReporter&) = delete;
    CRecordingEventReporter& operator=(const CRecordingEventReporter&) = delete;
    ~CRecordingEventReporter() override = default;

    void ReportEvent(std::uint16_t wType, std::uint16_t wCategory, std::uint32_t dwEventId,
                     const std::vector<std::string>& insertionStrings) override;

    const std::vector<RecordedEvent>& Events() const { return m_events; }
    std::vector<std::uint32_t> Ids() const;
    void Clear() { m_events.clear(); }

private:
    std::vector<RecordedEvent> m_events;
    const CReportRoute m_route{*this};  // last: routes only a recorder fully made
};

}  // namespace testsupport
