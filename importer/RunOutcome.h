// The outcome of one run of the importer, as its reports make it, for everything that asks
// after it: the metrics (which report ended the run), the stop of a run by a signal (whether
// the run has made its outcome meanwhile) and the last resort of a run out of memory.
//
// Every report of the run passes through it: it is the environment the run routes its
// reports to (CReportRoute), forwarding each to the run's own environment. Reports are
// delivered one at a time under Lock(), so a report made on another thread (the stop of a
// run) comes before or after another one, never inside it; a caller may hold the lock across
// several steps (it is recursive), such as seeing that no outcome is made and making one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "importer/ImporterEnv.h"

class CRunOutcome : public CForwardingImporterEnv {
public:
    // The run's reports go on to pTarget (not owned, never null).
    explicit CRunOutcome(CImporterEnv* pTarget) : CForwardingImporterEnv(pTarget) {}

    // Notes the report, then forwards it, under Lock().
    void ReportEvent(std::uint16_t wType, std::uint16_t wCategory, std::uint32_t dwEventId,
                     const std::vector<std::string>& insertionStrings) override;

    // Whether the run has made its outcome: an error report (every failure ends a run) or the
    // commit's report 0x00001403.
    bool Made() const { return m_bMade.load(); }
    // Marks the end of the run, whatever its outcome (an unchanged snapshot makes none);
    // from then on Ended() is true and nothing stops the run any more. Call with Lock() held.
    void End() { m_bEnded.store(true); }
    bool Ended() const { return m_bEnded.load(); }
    // The report that ended the run: its first error report, or else its last report (0
    // when it made none).
    std::uint32_t EventId() const;

    std::recursive_mutex& Lock() { return m_lock; }

private:
    std::recursive_mutex m_lock;
    std::atomic<bool> m_bMade{false};
    std::atomic<bool> m_bEnded{false};
    std::atomic<std::uint32_t> m_dwFirstError{0};
    std::atomic<std::uint32_t> m_dwLast{0};
};
