#include "importer/Kestrin_SS.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "http/BodyLimit.h"
#include "http/HttpGet.h"
#include "importer/ImportCheck.h"
#include "importer/ImporterEnv.h"
#include "importer/RunMetrics.h"
#include "importer/database/DBException.h"
#include "importer/database/ImportedPRs.h"
#include "importer/database/TrelliumDB.h"
#include "importer/download/HttpEventSink.h"
#include "importer/reports/LogEvent.h"
#include "importer/reports/TerminalProgress.h"
#include "importer/settings/Registry.h"
#include "platform/AsciiCase.h"
#include "platform/PosixFile.h"
#include "platform/SocketLayer.h"
#include "platform/StopSignals.h"

namespace {

// A column name for a report: control characters shown as "?", at most kMaxShownName bytes
// (then "..." follows).
constexpr std::size_t kMaxShownName = 128;
std::string ShownName(const std::string& strName) {
    std::string strShown = strName.substr(0, kMaxShownName);
    for (char& ch : strShown) {
        const auto nByte = static_cast<unsigned char>(ch);
        if (nByte < 0x20 || nByte == 0x7F) {
            ch = '?';
        }
    }
    return strName.size() > kMaxShownName ? strShown + "..." : strShown;
}

// The ETag and Last-Modified lines of the validators file.
constexpr const char* kETagLine = "ETag: ";
constexpr const char* kLastModifiedLine = "Last-Modified: ";

}  // namespace

const CKestrin_SSApp::SettingField CKestrin_SSApp::kSettingFields[kSettingCount] = {
    {"Kestrin_Uid", &ImportSettings::Kestrin_Uid, false},
    {"Kestrin_Pwd", &ImportSettings::Kestrin_Pwd, true},
    {"Server", &ImportSettings::Server, false},
    {"Script", &ImportSettings::Script, false},
    {"DB_Uid", &ImportSettings::DB_Uid, false},
    {"DB_Pwd", &ImportSettings::DB_Pwd, true},
    {"DB_Server", &ImportSettings::DB_Server, false},
    {"DB_Address", &ImportSettings::DB_Address, false},
};

CKestrin_SSApp::CKestrin_SSApp(CImporterEnv& env)
    : m_env(env),
      m_outcome(&env),
      m_pSocketLayer(platform::CSocketLayer::Default()),
      m_bExitStatus(false),
      m_bCommitted(false),
      m_bUnchanged(false),
      m_bMetricsFileRead(false),
      m_bConditional(false),
      m_nArrayRows(CTrelliumDB::kDefaultArrayRows),
      m_bCheck(false),
      m_nCheckStatus(1),
      m_bInTransaction(false),
      m_dDownloadSeconds(0),
      m_dReadSeconds(0),
      m_dDatabaseSeconds(0) {}

CKestrin_SSApp::~CKestrin_SSApp() = default;

void CKestrin_SSApp::LogEvent(std::uint16_t wType, std::uint16_t wCategory,
                              std::uint32_t dwEventId) {
    ::LogEvent(wType, wCategory, dwEventId, "");
}

bool CKestrin_SSApp::InitInstance() {
    if (m_bCheck) {
        // Until the check has ended (or should it throw), it counts as failed.
        m_nCheckStatus = 1;
        CImportCheck check(*this, stdout);
        m_nCheckStatus = check.Run();
        return false;
    }
    // Every report of the run, on this thread and on a stop's, passes through m_outcome.
    const CReportRoute route(m_outcome);
    // A stop (SIGTERM, SIGINT) ends the run with its own record; see OnStopSignal().
    static_cast<void>(
        platform::CStopSignals::Install([this](int nSignal) { OnStopSignal(nSignal); }));
    try {
        RunSteps();
    } catch (const std::bad_alloc&) {
        // Out of memory anywhere in the run (a transaction is rolled back by
        // ImportSnapshot() before this): the run still ends with one record, the
        // documented one.
        const std::lock_guard<std::recursive_mutex> lock(m_outcome.Lock());
        if (!m_outcome.Made()) {
            ::LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_READ_SHORT, "%s",
                       kSnapshotFile);
        }
    }
    {
        // The run has its outcome: a stop that comes now changes nothing, and a later signal
        // ends the process as signals do.
        const std::lock_guard<std::recursive_mutex> lock(m_outcome.Lock());
        m_outcome.End();
    }
    platform::CStopSignals::Uninstall();
    WriteMetrics(m_bCommitted   ? CRunMetrics::EOutcome::kCommitted
                 : m_bUnchanged ? CRunMetrics::EOutcome::kUnchanged
                                : CRunMetrics::EOutcome::kFailed,
                 m_outcome.EventId());
    return false;
}

double CKestrin_SSApp::SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(m_env.SteadyTime() - start).count();
}

void CKestrin_SSApp::RunSteps() {
    m_env.PrepareOdbc();  // no empty ~/.odbc.ini left behind by the driver manager
    if (StartSockets() != 0) {
        return;
    }
    if (ReadSettings() != 0) {
        return;
    }
    auto start = m_env.SteadyTime();
    const int nFetched = FetchSnapshot();
    m_dDownloadSeconds.store(SecondsSince(start));
    if (nFetched == 2) {
        m_bUnchanged = true;
        return;
    }
    if (nFetched != 0) {
        return;
    }
    start = m_env.SteadyTime();
    const int nLoaded = m_csvFile.Load(kSnapshotFile, m_env.WorkingFolder());
    m_dReadSeconds.store(SecondsSince(start));
    if (nLoaded != 0) {
        return;
    }
    // The outcome is told by the reports; the result only feeds --exit-status.
    start = m_env.SteadyTime();
    m_bCommitted = ImportSnapshot() == 0;
    m_dDatabaseSeconds.store(SecondsSince(start));
    if (m_bCommitted) {
        KeepValidators();
    }
}

void CKestrin_SSApp::WriteMetrics(CRunMetrics::EOutcome eOutcome, std::uint32_t dwOutcomeId) const {
    if (!m_bMetricsFileRead.load() || m_settings.MetricsFile.empty()) {
        return;
    }
    CRunMetrics::Run run;
    run.dEndTime = m_env.UnixTime();
    run.dwEventId = dwOutcomeId;
    run.eOutcome = eOutcome;
    run.dDownloadSeconds = m_dDownloadSeconds.load();
    run.dReadSeconds = m_dReadSeconds.load();
    run.dDatabaseSeconds = m_dDatabaseSeconds.load();
    if (eOutcome == CRunMetrics::EOutcome::kCommitted) {
        run.nRows = m_csvFile.GetRowCount();
        run.nSnapshotBytes = m_csvFile.GetFileLength();
    }
    const int nError = CRunMetrics::Write(
        platform::posix::PathIn(m_env.WorkingFolder(), m_settings.MetricsFile), run);
    if (nError != 0) {
        // No report of its own: the run's outcome is already in the log.
        std::fprintf(stderr, "Kestrin_SS: the metrics file %s cannot be written: %s\n",
                     m_settings.MetricsFile.c_str(), std::strerror(nError));
    }
}

void CKestrin_SSApp::KeepValidators() const {
    const bool bKeep =
        IsOn(m_settings.SkipUnchanged) &&
        (!m_responseValidators.strETag.empty() || !m_responseValidators.strLastModified.empty());
    const std::string strFolder = m_env.WorkingFolder();
    if (!bKeep) {
        // Validators of an older snapshot must not make a later run skip this one.
        if (::unlink(platform::posix::PathIn(strFolder, kValidatorsFile).c_str()) != 0 &&
            errno != ENOENT) {
            std::fprintf(stderr, "Kestrin_SS: %s cannot be removed: %s\n", kValidatorsFile,
                         std::strerror(errno));
        }
        return;
    }
    std::string strText;
    if (!m_responseValidators.strETag.empty()) {
        strText += kETagLine + m_responseValidators.strETag + "\n";
    }
    if (!m_responseValidators.strLastModified.empty()) {
        strText += kLastModifiedLine + m_responseValidators.strLastModified + "\n";
    }
    const platform::posix::CUniqueFd folder(
        ::open(strFolder.empty() ? "." : strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int nError = folder.IsOpen() ? platform::posix::ReplaceFileDurably(
                                             folder.Get(), kValidatorsFile, strText, {})
                                       : errno;
    if (nError != 0) {
        // The next run then downloads the snapshot again.
        std::fprintf(stderr, "Kestrin_SS: %s cannot be written: %s\n", kValidatorsFile,
                     std::strerror(nError));
    }
}

HttpValidators CKestrin_SSApp::KeptValidators() {
    HttpValidators validators;
    const platform::posix::CUniqueFd file(
        ::open(platform::posix::PathIn(m_env.WorkingFolder(), kValidatorsFile).c_str(),
               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    std::string strText;
    if (!file.IsOpen() || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        platform::posix::ReadToEnd(file.Get(), 4 * kMaxValidatorLength, &strText) !=
            platform::posix::ReadOutcome::kOk) {
        return validators;
    }
    std::size_t nPos = 0;
    while (nPos < strText.size()) {
        std::size_t nEnd = strText.find('\n', nPos);
        if (nEnd == std::string::npos) {
            break;  // a line cut short is not used
        }
        const std::string strLine = strText.substr(nPos, nEnd - nPos);
        nPos = nEnd + 1;
        for (const auto& [pszKey, pstrValue] :
             {std::pair{kETagLine, &validators.strETag},
              std::pair{kLastModifiedLine, &validators.strLastModified}}) {
            const std::size_t nKey = std::strlen(pszKey);
            if (strLine.compare(0, nKey, pszKey) == 0 &&
                IsSendableValidator(strLine.substr(nKey))) {
                *pstrValue = strLine.substr(nKey);
            }
        }
    }
    return validators;
}

int CKestrin_SSApp::CompareHeader(const std::vector<std::string>& header,
                                  const std::vector<std::string>& columns) {
    const std::size_t nCompared =
        std::max({header.size(), columns.size(), std::size_t{CImportedPRs::kValueCount}});
    for (std::size_t i = 0; i < nCompared; ++i) {
        const bool bBoth = i < header.size() && i < columns.size();
        if (bBoth && i < std::size_t{CImportedPRs::kValueCount} &&
            platform::EqualsIgnoringAsciiCase(header[i], columns[i])) {
            continue;
        }
        // The snapshot's name comes from outside: shown printable and cut to a sane length.
        const std::string strSnapshotName =
            i < header.size() ? ShownName(header[i]) : std::string();
        const std::string strTableName = i < columns.size() ? ShownName(columns[i]) : std::string();
        ::LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_HEADER_MISMATCH, "%s%d%s%s",
                   kSnapshotFile, static_cast<int>(i + 1), strSnapshotName.c_str(),
                   strTableName.c_str());
        return 1;
    }
    return 0;
}

void CKestrin_SSApp::OnStopSignal(int nSignal) {
    // On the watcher's thread. Outside a transaction nothing needs undoing: the record is
    // made, the metrics written and the process ends at once. Inside one, the import
    // notices the stop between two statements, rolls back and makes the record; should it
    // not end within kStopGraceMs (a statement that hangs), the record is made here and the
    // process ends, and the database drops the transaction with the connection.
    const int nStatus = m_bExitStatus ? 1 : 0;
    const auto deadline = m_env.SteadyTime() + std::chrono::milliseconds(kStopGraceMs);
    while (m_bInTransaction.load() && !m_outcome.Made() && m_env.SteadyTime() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Held until the process ends: the run's thread makes no report and writes no metrics
    // of its own meanwhile.
    const std::lock_guard<std::recursive_mutex> lock(m_outcome.Lock());
    if (m_outcome.Made() || m_outcome.Ended()) {
        return;  // the run has made its outcome and ends by itself
    }
    {
        const CReportRoute route(m_outcome);
        ::LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_IMPORT, IMPORT_STOPPED, "%d", nSignal);
    }
    // A stopped run has failed; the steps that ended count with their durations.
    WriteMetrics(CRunMetrics::EOutcome::kFailed, m_outcome.EventId());
    std::fflush(nullptr);
    ::_exit(nStatus);
}

int CKestrin_SSApp::ExitInstance() {
    if (m_bCheck) {
        return m_nCheckStatus;
    }
    return m_bExitStatus && !m_bCommitted && !m_bUnchanged ? 1 : 0;
}

bool CKestrin_SSApp::AcceptOption(const std::string& strOption) {
    if (strOption == "--exit-status" && !m_bExitStatus) {
        m_bExitStatus = true;
        return true;
    }
    if (strOption == "--check" && !m_bCheck) {
        m_bCheck = true;
        return true;
    }
    return false;
}

int CKestrin_SSApp::StartSockets() {
    if (!m_pSocketLayer->Start()) {
        LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_IMPORT, SOCKETS_FAILED);
        return 1;
    }
    return 0;
}

int CKestrin_SSApp::OpenSettingsKey(CRegistry& registry) {
    if (registry.Open(m_env.SettingsStoreRoot(), kSettingsKey) != 0) {
        ::LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SETTINGS, SETTINGS_KEY_UNOPENED, "%s%d",
                   kSettingsKey, static_cast<int>(store::HKEY_LOCAL_MACHINE));
        return 1;
    }
    return 0;
}

int CKestrin_SSApp::CheckSecretIsPrivate(const CRegistry& registry, const SettingField& field) {
    // A password kept in a key that other accounts can read is not used.
    if (field.bSecret && registry.IsReadableByOthers()) {
        ::LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SETTINGS, SECRET_NOT_PRIVATE, "%s%s",
                   field.pszName, kSettingsKey);
        return 1;
    }
    return 0;
}

int CKestrin_SSApp::ReadSettings() {
    CRegistry registry;
    if (OpenSettingsKey(registry) != 0) {
        return 1;
    }
    // Read first, so that a run that fails on any later setting still writes its metrics.
    const int nMetricsFile = ReadMetricsFile(registry);
    m_bMetricsFileRead.store(true);
    if (nMetricsFile == 1) {
        return 1;
    }
    for (const SettingField& field : kSettingFields) {
        if (CheckSecretIsPrivate(registry, field) != 0 ||
            registry.ReadString(field.pszName, m_settings.*field.pValue) != 0) {
            return 1;
        }
    }
    if (ReadServerCAFile(registry) == 1 || ReadOptionalSettings(registry) != 0) {
        return 1;
    }
    registry.Close();
    return 0;
}

int CKestrin_SSApp::ReadMetricsFile(CRegistry& registry) {
    return registry.ReadOptionalString(kMetricsFileName, m_settings.MetricsFile);
}

int CKestrin_SSApp::ReadOptionalSettings(CRegistry& registry) {
    const auto refuse = [&](const char* pszName) {
        ::LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SETTINGS, SETTING_UNREADABLE, "%s%s%d", pszName,
                   kSettingsKey, static_cast<int>(store::HKEY_LOCAL_MACHINE));
        return 1;
    };
    for (const auto& [pszName, pstrValue] :
         {std::pair{kHeaderMatchName, &m_settings.HeaderMatch},
          std::pair{kSkipUnchangedName, &m_settings.SkipUnchanged},
          std::pair{kAcceptGzipName, &m_settings.AcceptGzip}}) {
        if (registry.ReadOptionalString(pszName, *pstrValue) == 1) {
            return 1;
        }
        if (!pstrValue->empty() && *pstrValue != "0" && *pstrValue != "1") {
            return refuse(pszName);
        }
    }
    if (registry.ReadOptionalString(kMaxSnapshotBytesName, m_settings.MaxSnapshotBytes) == 1) {
        return 1;
    }
    const std::string& strMax = m_settings.MaxSnapshotBytes;
    if (!strMax.empty() &&
        (strMax.size() > 19 || strMax.find_first_not_of("0123456789") != std::string::npos ||
         std::strtoull(strMax.c_str(), nullptr, 10) == 0)) {
        return refuse(kMaxSnapshotBytesName);
    }
    return 0;
}

int CKestrin_SSApp::ReadServerCAFile(CRegistry& registry) {
    // Optional; when absent the system's trust store serves an https Server.
    return registry.ReadOptionalString(kServerCAFileName, m_settings.ServerCAFile);
}

int CKestrin_SSApp::RequestSnapshot(bool bHeadOnly, bool* pbBodyDelimited) {
    CHttpEventSink sink;
    CHttpGet http(&sink);
    http.SetCAFile(m_settings.ServerCAFile);
    http.SetStopAfterHead(bHeadOnly);

    HttpRequestOptions options;
    if (IsOn(m_settings.SkipUnchanged)) {
        const HttpValidators kept = KeptValidators();
        options.strIfNoneMatch = kept.strETag;
        if (kept.strETag.empty()) {
            options.strIfModifiedSince = kept.strLastModified;
        }
    }
    options.bAcceptGzip = IsOn(m_settings.AcceptGzip);
    http.SetRequestOptions(options);
    m_bConditional = !options.strIfNoneMatch.empty() || !options.strIfModifiedSince.empty();

    // The body may be no larger than the reader takes (an inflated body larger than that is
    // a compression bomb), than MaxSnapshotBytes, and than the working folder can hold.
    CBodyLimit limit;
    limit.Add(CCSVFile::kMaxFileBytes, "the snapshot reader's bound", true);
    if (!m_settings.MaxSnapshotBytes.empty()) {
        limit.Add(std::strtoull(m_settings.MaxSnapshotBytes.c_str(), nullptr, 10),
                  kMaxSnapshotBytesName);
    }
    const std::string strFolder = m_env.WorkingFolder();
    http.SetOutputFolder(strFolder);
    std::uint64_t nFree = 0;
    if (m_env.WorkingFolderFreeBytes(&nFree)) {
        // The old snapshot's blocks are freed when the download empties it.
        struct stat info {};
        if (::lstat(platform::posix::PathIn(strFolder, kSnapshotFile).c_str(), &info) == 0 &&
            S_ISREG(info.st_mode) && info.st_nlink == 1) {
            nFree += static_cast<std::uint64_t>(info.st_blocks) * 512;
        }
        limit.Add(nFree > kFreeSpaceMargin ? nFree - kFreeSpaceMargin : 0,
                  "the working folder's free space less 64 MiB");
    }
    http.SetBodyLimit(limit);

    const int nStatus =
        m_env.FetchSnapshot(http, m_settings.Server, m_settings.Script, kSnapshotFile,
                            m_settings.Kestrin_Uid, m_settings.Kestrin_Pwd);
    m_responseValidators = nStatus == 200 ? http.ResponseValidators() : HttpValidators();
    if (pbBodyDelimited != nullptr) {
        *pbBodyDelimited = http.HeadDelimitsBody();
    }
    return nStatus;
}

int CKestrin_SSApp::FetchSnapshot() {
    const int nStatus = RequestSnapshot(false);
    // Only an answer to the validators sent means "unchanged"; any other 304 is a failure
    // (reported by the client as a status other than 200).
    if (nStatus == 304 && m_bConditional) {
        return 2;
    }
    return nStatus == 200 ? 0 : 1;
}

int CKestrin_SSApp::OpenDatabase(CTrelliumDB& database) {
    return database.OpenSession(m_settings.DB_Uid, m_settings.DB_Pwd, m_settings.DB_Server,
                                m_settings.DB_Address);
}

int CKestrin_SSApp::ImportSnapshot() {
    // The table during one call (each arrow is made by the function named on it):
    //
    //   previous --OpenSession(), BeginTransaction(), DeleteAll()--> emptied, uncommitted
    //   emptied, uncommitted --Insert() for each row--> new rows, uncommitted
    //   new rows, uncommitted --CommitTransaction()--> new snapshot (0x00001403)
    //   uncommitted --a failure, then RollbackTransaction()--> previous
    //   new rows, uncommitted --CommitTransaction() fails--> previous (0xC0001405)
    //
    // Other readers see only the previous or the new snapshot. Without transaction support
    // every statement is committed on its own: DeleteAll() empties the table at once and a
    // failing Insert() leaves the rows before it.
    //
    // The rows go through one statement prepared after the DELETE, their values bound as
    // parameters. Inside the transaction, a driver that takes parameter arrays gets several
    // rows per execution (each row still an execution of its own on the server); a failing
    // row is rolled back like any other failure. Without a transaction each row goes alone,
    // so that a failure leaves exactly the rows before it.
    CTrelliumDB database;
    CImportedPRs writer;
    if (OpenDatabase(database) != 0) {
        return 1;
    }
    writer.SetDatabase(&database);
    if (IsOn(m_settings.HeaderMatch)) {
        // A table that cannot be asked for its columns is left to the DELETE to report.
        std::vector<std::string> columns;
        CDBException error;
        if (writer.ColumnNames(&columns, &error) == 0 &&
            CompareHeader(m_csvFile.GetHeaderFields(), columns) != 0) {
            writer.SetDatabase(nullptr);
            database.CloseSession();
            return 1;
        }
    }
    m_bInTransaction.store(true);
    const bool bTransaction = database.BeginTransaction();
    const auto abandon = [&]() {
        if (bTransaction) {
            static_cast<void>(database.RollbackTransaction());
        }
        writer.SetDatabase(nullptr);
        database.CloseSession();
        m_bInTransaction.store(false);
        return 1;
    };
    // A stop asked for (SIGTERM, SIGINT) is noticed between two statements: rolled back,
    // then its record.
    const auto stopped = [&]() {
        const int nSignal = platform::CStopSignals::Requested();
        if (nSignal == 0) {
            return false;
        }
        abandon();
        ::LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_IMPORT, IMPORT_STOPPED, "%d", nSignal);
        return true;
    };
    try {
        return ImportRows(database, writer, bTransaction, abandon, stopped);
    } catch (const std::bad_alloc&) {
        abandon();
        throw;
    }
}

int CKestrin_SSApp::ImportRows(CTrelliumDB& database, CImportedPRs& writer, bool bTransaction,
                               const std::function<int()>& abandon,
                               const std::function<bool()>& stopped) {
    if (writer.DeleteAll() != 0) {
        return abandon();
    }
    if (stopped()) {
        return 1;
    }
    database.SetArrayRows(bTransaction ? m_nArrayRows : 1);
    if (writer.PrepareInsert() != 0) {
        return abandon();
    }
    const std::uint32_t nRows = m_csvFile.GetRowCount();
    CTerminalProgress progress("Rows inserted");
    for (std::uint32_t nRow = 0; nRow < nRows; ++nRow) {
        std::string values[10];
        for (std::uint32_t nField = 0; nField < 10; ++nField) {
            values[nField] = m_csvFile.GetField(nRow, nField);
        }
        if (writer.Insert(values[0], values[1], values[2], values[3], values[4], values[5],
                          values[6], values[7], values[8], values[9]) != 0) {
            return abandon();
        }
        if (stopped()) {
            return 1;
        }
        progress.Update(nRow + 1 - writer.PendingRows(), nRows);
    }
    if (writer.SendPending() != 0) {
        return abandon();
    }
    if (stopped()) {
        return 1;
    }
    if (bTransaction && !database.CommitTransaction()) {
        const CDBException& error = database.LastTransactionError();
        ::LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_IMPORT, IMPORT_COMMIT_FAILED, "%s%s",
                   error.m_strStateText.c_str(), error.m_strMessageText.c_str());
        writer.SetDatabase(nullptr);
        database.CloseSession();
        m_bInTransaction.store(false);
        return 1;
    }
    progress.Finish(nRows, nRows);
    writer.SetDatabase(nullptr);
    database.CloseSession();
    m_bInTransaction.store(false);
    // The count as decimal text: past 2^31 rows it must not show as negative.
    ::LogEvent(EVENTLOG_INFORMATION_TYPE, CATEGORY_IMPORT, IMPORT_COMMITTED, "%s",
               std::to_string(nRows).c_str());
    return 0;
}
