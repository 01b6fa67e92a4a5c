// The importer's metrics for a monitoring system: one file in the Prometheus text format
// (what node-exporter's textfile collector reads), replaced as a whole at the end of every
// run that could open its settings key (MetricsFile), whatever the outcome.
//
// What the file holds (every name starts with kestrin_import_, each with # HELP and # TYPE):
//
//   last_run_timestamp_seconds                 when the last run ended (Unix time)
//   last_run_event_id                          the report that ended it (0 when none)
//   last_run_success                           1 when it committed or found nothing new
//   last_run_step_duration_seconds{step=...}   download, read, database (0: not reached)
//   last_commit_timestamp_seconds              when an import was last committed (0: never)
//   last_commit_rows, last_commit_snapshot_bytes   that import's rows and snapshot size
//   runs_total{outcome=...}                    committed, failed, unchanged: counters
//
// The counters and the last commit's values are carried over from the file being replaced
// (values that are missing or unreadable there start at 0), so they survive from run to run
// as long as the file does. The file is written beside itself and renamed over the old one
// (platform::posix::ReplaceFileDurably), mode 0644: a reader sees the old file or the whole
// new one, never a part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CRunMetrics {
public:
    enum class EOutcome { kCommitted, kFailed, kUnchanged };

    // Values carried from run to run.
    struct Carried {
        std::uint64_t nCommitted = 0;
        std::uint64_t nFailed = 0;
        std::uint64_t nUnchanged = 0;
        double dLastCommitTime = 0;
        std::uint64_t nLastCommitRows = 0;
        std::uint64_t nLastCommitBytes = 0;
    };

    // One run.
    struct Run {
        double dEndTime = 0;  // Unix time
        std::uint32_t dwEventId = 0;
        EOutcome eOutcome = EOutcome::kFailed;
        double dDownloadSeconds = 0;
        double dReadSeconds = 0;
        double dDatabaseSeconds = 0;
        std::uint64_t nRows = 0;           // kCommitted: rows imported
        std::uint64_t nSnapshotBytes = 0;  // kCommitted: the snapshot's size
    };

    // The largest metrics file read back for its carried values.
    static constexpr std::size_t kMaxPreviousBytes = std::size_t{64} * 1024;

    // The carried values of a metrics text (those missing or malformed stay 0).
    static Carried ParseCarried(const std::string& strText);
    // The file's text after run, given the values carried from before it.
    static std::string Format(const Carried& previous, const Run& run);
    // Replaces strPath with the metrics after run, carrying the values of the file it
    // replaces. 0, or the errno value of the step that failed (the old file then stays).
    static int Write(const std::string& strPath, const Run& run);
    // Whether the folder of strPath can take the file: "" when it can, otherwise why not.
    static std::string WhyFolderRefuses(const std::string& strPath);
};
