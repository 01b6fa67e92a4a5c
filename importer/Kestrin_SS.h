// The importer's application object: one unattended import per start.
//
// Run states (each arrow is made by the function named on it):
//
//   Starting --m_pSocketLayer->Start()--> SocketsUp --ReadSettings()--> Configured
//   Configured --FetchSnapshot()--> Downloaded --m_csvFile.Load()--> Parsed
//   Parsed --ImportSnapshot()--> Imported (or import failed, reported by the import)
//   Configured --FetchSnapshot() answered 304 (SkipUnchanged)--> Unchanged (nothing to do)
//
// With MetricsFile set, every run that opened its settings key ends by replacing that file
// with the run's metrics (RunMetrics.h), whatever the outcome, a stop by signal included.
//
// The machine is reached through the environment given to the constructor (ImporterEnv.h):
// the reports of a run go to it through the run's outcome (RunOutcome.h).
//
// Any step that fails ends the run at once; InitInstance() always returns false and the
// program ends through the shell's exit routine: with status 0, or, with --exit-status,
// 0 only when the import was committed or the snapshot was unchanged, and 1 otherwise.
//
// With --check, InitInstance() runs the same steps up to, and not including, any change
// (CImportCheck) and the exit status tells whether every check passed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/RequestOptions.h"
#include "importer/RunMetrics.h"
#include "importer/RunOutcome.h"
#include "importer/csv/CSVFile.h"
#include "importer/settings/ImportSettings.h"
#include "platform/AppShell.h"
#include "platform/EventCatalogue.h"
#include "store/SettingsStore.h"

class CImportedPRs;
class CImporterEnv;
class CRegistry;
class CTrelliumDB;
namespace platform {
class CSocketLayer;
}

class CKestrin_SSApp : public platform::CAppShell {
public:
    static constexpr const char* kSettingsKey = "SOFTWARE\\Halvorn\\KestrinImport\\1.0";
    static constexpr const char* kSnapshotFile = "kestrindata.csv";

    // One of the eight settings: its value name, where it is kept, and whether it is a
    // password (read only from a key that other accounts cannot read).
    struct SettingField {
        const char* pszName;
        std::string ImportSettings::*pValue;
        bool bSecret;
    };
    static constexpr std::size_t kSettingCount = 8;
    // The settings in the order ReadSettings() reads them.
    static const SettingField kSettingFields[kSettingCount];
    // The optional setting that names a CA bundle for an https Server.
    static constexpr const char* kServerCAFileName = "ServerCAFile";
    // The optional settings that change what a run notices; each absent or empty is off.
    static constexpr const char* kHeaderMatchName = "HeaderMatch";
    static constexpr const char* kSkipUnchangedName = "SkipUnchanged";
    static constexpr const char* kAcceptGzipName = "AcceptGzip";
    static constexpr const char* kMetricsFileName = "MetricsFile";
    static constexpr const char* kMaxSnapshotBytesName = "MaxSnapshotBytes";
    // Beside the snapshot: the ETag and Last-Modified of the snapshot last committed, kept
    // with SkipUnchanged (written durably, only after the commit).
    static constexpr const char* kValidatorsFile = "kestrindata.csv.validators";
    // Free space the download leaves in the working folder.
    static constexpr std::uint64_t kFreeSpaceMargin = std::uint64_t{64} << 20;

    // Reaches the machine through env (not owned), which must outlive the application.
    explicit CKestrin_SSApp(CImporterEnv& env);
    CKestrin_SSApp(const CKestrin_SSApp&) = delete;
    CKestrin_SSApp& operator=(const CKestrin_SSApp&) = delete;
    ~CKestrin_SSApp() override;

    // With --check, the preflight check instead of an import.
    bool InitInstance() override;
    // 0; with --exit-status, 0 when this run committed an import and 1 otherwise; with
    // --check, 0 when every check passed and 1 otherwise.
    int ExitInstance() override;
    // Takes "--exit-status" and "--check".
    bool AcceptOption(const std::string& strOption) override;

    // One report without insertion strings: the free LogEvent with an empty format.
    static void LogEvent(std::uint16_t wType, std::uint16_t wCategory, std::uint32_t dwEventId);
    static void LogEvent(std::uint16_t wType, std::uint16_t wCategory, events::EventId<0> eventId) {
        LogEvent(wType, wCategory, eventId.dwValue);
    }

    // The steps of a run, in order. Each returns 0 on success and 1 after its report.
    int StartSockets();
    int ReadSettings();
    // 0 downloaded, 1 failed (after its report), 2 unchanged (304, after report 0x0000120F).
    int FetchSnapshot();
    int ImportSnapshot();

    // The most rows one execution carries when ImportSnapshot() finds parameter arrays in a
    // transaction (CTrelliumDB::kDefaultArrayRows unless changed); 1 executes one row per
    // call everywhere, as benchmarks compare.
    void SetArrayRows(std::size_t nRows) { m_nArrayRows = nRows; }

    // Pieces of the steps, shared with the preflight check (importer/ImportCheck.h).
    // Opens the settings key of the environment's store into registry; 0, or 1 after report
    // 0xC0001502.
    int OpenSettingsKey(CRegistry& registry);
    // 0 when field may be read from the open key; 1 after report 0xC0001501 when it is a
    // password and other accounts can read the key.
    static int CheckSecretIsPrivate(const CRegistry& registry, const SettingField& field);
    // Reads ServerCAFile from the open key as ReadSettings() does: the result of
    // CRegistry::ReadOptionalString() (0 read, 2 absent, 1 after its report).
    int ReadServerCAFile(CRegistry& registry);
    // Reads the optional settings (all but MetricsFile, which ReadSettings() reads first) as
    // ReadSettings() does: 0, or 1 after report 0xC0001500 for a value too long or not one
    // the setting takes ("", "0" or "1" for a switch; a number of bytes for
    // MaxSnapshotBytes).
    int ReadOptionalSettings(CRegistry& registry);
    int ReadMetricsFile(CRegistry& registry);
    // Whether a switch setting is on.
    static bool IsOn(const std::string& strValue) { return strValue == "1"; }
    // The validators kept by the last committed import in the working folder (empty when
    // none or unreadable).
    HttpValidators KeptValidators();
    // Compares the snapshot's header fields with the table's column names (HeaderMatch);
    // 0 when they are equal, 1 after report 0xC0001108 naming the first difference.
    static int CompareHeader(const std::vector<std::string>& header,
                             const std::vector<std::string>& columns);
    // Sends the snapshot request (with the one Basic retry) and, unless bHeadOnly, stores
    // the body in kSnapshotFile in the working folder. The final HTTP status (200: stored, or with
    // bHeadOnly: answered and nothing read or stored; 304 with SkipUnchanged: unchanged since the
    // kept validators) or a negative CHttpGet result. The request carries what the optional
    // settings ask for, and the body is bounded by the reader's 4 GiB, MaxSnapshotBytes and
    // the working folder's free space less kFreeSpaceMargin. *pbBodyDelimited, when given,
    // tells whether the last head gave the body an end (CHttpGet::HeadDelimitsBody).
    int RequestSnapshot(bool bHeadOnly, bool* pbBodyDelimited = nullptr);
    // Opens database with the connection string built from the settings; 0, or 1 after
    // report 0xC0001600.
    int OpenDatabase(CTrelliumDB& database);

    // The environment the application was given.
    CImporterEnv& Env() { return m_env; }

    // The socket layer used by InitInstance(); the default one unless a test replaces it.
    void SetSocketLayer(platform::CSocketLayer* pLayer) { m_pSocketLayer = pLayer; }

    const ImportSettings& Settings() const { return m_settings; }
    const CCSVFile& Snapshot() const { return m_csvFile; }
    // For tests and tools that run single steps of the chain.
    ImportSettings& Settings() { return m_settings; }
    CCSVFile& Snapshot() { return m_csvFile; }

    // Longest a stop waits for an import inside a transaction to roll back and report.
    static constexpr int kStopGraceMs = 10000;

private:
    // The steps of a run after the socket layer up to the first that fails, each timed for
    // the metrics.
    void RunSteps();
    // Seconds since start by the environment's steady clock.
    double SecondsSince(std::chrono::steady_clock::time_point start);
    // The body of ImportSnapshot() inside its transaction: abandon() rolls back and returns
    // 1, stopped() rolls back and reports when a stop was asked for.
    int ImportRows(CTrelliumDB& database, CImportedPRs& writer, bool bTransaction,
                   const std::function<int()>& abandon, const std::function<bool()>& stopped);
    // A SIGTERM or SIGINT, on the watcher's thread: makes report 0xC0001406, writes the
    // metrics of the stopped run and ends the process with the run's failure status, unless
    // the run's outcome was made (or the run ended) meanwhile.
    void OnStopSignal(int nSignal);
    // Keeps (SkipUnchanged) or forgets the validators after a commit.
    void KeepValidators() const;
    // Replaces MetricsFile with this run's metrics, when it was read and is set. The run's
    // rows and snapshot size count only for eOutcome kCommitted.
    void WriteMetrics(CRunMetrics::EOutcome eOutcome, std::uint32_t dwOutcomeId) const;

    CImporterEnv& m_env;
    CRunOutcome m_outcome;  // every report of the run passes through it
    ImportSettings m_settings;
    CCSVFile m_csvFile;
    platform::CSocketLayer* m_pSocketLayer;
    bool m_bExitStatus;  // --exit-status was given
    bool m_bCommitted;   // ImportSnapshot() committed the rows of this run
    bool m_bUnchanged;   // the server answered 304: nothing to import
    // MetricsFile has been read (it is not written again): the metrics can be written.
    std::atomic<bool> m_bMetricsFileRead;
    bool m_bConditional;                  // the last request carried a validator (SkipUnchanged)
    HttpValidators m_responseValidators;  // of the snapshot downloaded this run
    std::size_t m_nArrayRows;

    bool m_bCheck;                       // --check was given
    int m_nCheckStatus;                  // the exit status of the check
    std::atomic<bool> m_bInTransaction;  // ImportSnapshot() holds a session with changes
    // The steps' durations for the metrics, in seconds (0: not reached or not ended).
    std::atomic<double> m_dDownloadSeconds;
    std::atomic<double> m_dReadSeconds;
    std::atomic<double> m_dDatabaseSeconds;
};
