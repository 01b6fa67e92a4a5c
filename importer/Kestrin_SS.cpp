#include "importer/Kestrin_SS.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#include "http/HttpGet.h"
#include "importer/ImportCheck.h"
#include "importer/database/DBException.h"
#include "importer/database/ImportedPRs.h"
#include "importer/database/OdbcUserFile.h"
#include "importer/database/TrelliumDB.h"
#include "importer/download/HttpEventSink.h"
#include "importer/reports/LogEvent.h"
#include "importer/reports/TerminalProgress.h"
#include "importer/settings/Registry.h"
#include "platform/SocketLayer.h"
#include "platform/StopSignals.h"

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

CKestrin_SSApp::CKestrin_SSApp()
    : m_pSocketLayer(platform::CSocketLayer::Default()),
      m_bExitStatus(false),
      m_bCommitted(false),
      m_nArrayRows(CTrelliumDB::kDefaultArrayRows),
      m_bCheck(false),
      m_nCheckStatus(1),
      m_bInTransaction(false) {}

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
    // A stop (SIGTERM, SIGINT) ends the run with its own record; see OnStopSignal().
    static_cast<void>(
        platform::CStopSignals::Install([this](int nSignal) { OnStopSignal(nSignal); }));
    try {
        RunSteps();
    } catch (const std::bad_alloc&) {
        // Out of memory anywhere in the run (a transaction is rolled back by ImportSnapshot()
        // before this): the run still ends with one record, the documented one.
        const std::lock_guard<std::recursive_mutex> lock(ReportLock());
        if (!RunOutcomeMade()) {
            ::LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_READ_SHORT, "%s",
                       kSnapshotFile);
        }
    }
    // The run has its outcome: a later signal ends the process as signals do.
    platform::CStopSignals::Uninstall();
    return false;
}

void CKestrin_SSApp::RunSteps() {
    KeepOdbcUserFileAsIs();  // no empty ~/.odbc.ini left behind by the driver manager
    if (StartSockets() != 0 || ReadSettings() != 0 || FetchSnapshot() != 0 ||
        m_csvFile.Load(kSnapshotFile) != 0) {
        return;
    }
    // The outcome is told by the reports; the result only feeds --exit-status.
    m_bCommitted = ImportSnapshot() == 0;
}

void CKestrin_SSApp::OnStopSignal(int nSignal) {
    // On the watcher's thread. Outside a transaction nothing needs undoing: the record is
    // made and the process ends at once. Inside one, the import notices the stop between
    // two statements, rolls back and makes the record; should it not end within
    // kStopGraceMs (a statement that hangs), the record is made here and the process ends,
    // and the database drops the transaction with the connection.
    const int nStatus = m_bExitStatus ? 1 : 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
    while (m_bInTransaction.load() && !RunOutcomeMade() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::lock_guard<std::recursive_mutex> lock(ReportLock());
    if (RunOutcomeMade()) {
        return;  // the run has made its outcome and ends by itself
    }
    ::LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_IMPORT, IMPORT_STOPPED, "%d", nSignal);
    std::fflush(nullptr);
    ::_exit(nStatus);
}

int CKestrin_SSApp::ExitInstance() {
    if (m_bCheck) {
        return m_nCheckStatus;
    }
    return m_bExitStatus && !m_bCommitted ? 1 : 0;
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
    if (registry.Open(store::HKEY_LOCAL_MACHINE, kSettingsKey) != 0) {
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
    for (const SettingField& field : kSettingFields) {
        if (CheckSecretIsPrivate(registry, field) != 0 ||
            registry.ReadString(field.pszName, m_settings.*field.pValue) != 0) {
            return 1;
        }
    }
    if (ReadServerCAFile(registry) == 1) {
        return 1;
    }
    registry.Close();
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
    const int nStatus = http.Get(m_settings.Server, m_settings.Script, kSnapshotFile,
                                 m_settings.Kestrin_Uid, m_settings.Kestrin_Pwd);
    if (pbBodyDelimited != nullptr) {
        *pbBodyDelimited = http.HeadDelimitsBody();
    }
    return nStatus;
}

int CKestrin_SSApp::FetchSnapshot() {
    return RequestSnapshot(false) == 200 ? 0 : 1;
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
