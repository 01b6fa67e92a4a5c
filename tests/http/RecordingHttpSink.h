// A report sink that keeps every outcome the client hands it, for the tests of one download.
#pragma once

#include <vector>

#include "http/HttpReportSink.h"

class CRecordingHttpSink : public CHttpReportSink {
public:
    void Report(const HttpReport& report) override { m_reports.push_back(report); }

    const std::vector<HttpReport>& Reports() const { return m_reports; }
    // The outcomes of one kind, in order.
    std::vector<HttpReport> Of(EHttpOutcome eOutcome) const {
        std::vector<HttpReport> found;
        for (const HttpReport& report : m_reports) {
            if (report.eOutcome == eOutcome) {
                found.push_back(report);
            }
        }
        return found;
    }

private:
    std::vector<HttpReport> m_reports;
};
