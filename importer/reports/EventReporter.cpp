#include "importer/reports/EventReporter.h"

#include "importer/reports/SyslogEventReporter.h"

namespace {

thread_local CEventReporter* t_pRouted = nullptr;

CEventReporter& SystemLog() {
    static CSyslogEventReporter* const s_pSystemLog = new CSyslogEventReporter();
    return *s_pSystemLog;
}

}  // namespace

CReportRoute::CReportRoute(CEventReporter& reporter) : m_pPrevious(t_pRouted) {
    t_pRouted = &reporter;
}

CReportRoute::~CReportRoute() {
    t_pRouted = m_pPrevious;
}

CEventReporter& CReportRoute::OfThisThread() {
    return t_pRouted != nullptr ? *t_pRouted : SystemLog();
}
