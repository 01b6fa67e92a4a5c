// The importer's preflight check (Kestrin_SS --check): every step of a real run up to, and
// not including, any change, with one line per check on the output (platform/
// PreflightReport.h).
//
// What is checked, in order, each by the real step's own code:
//
//   settings        the key opens (CKestrin_SSApp::OpenSettingsKey), other accounts cannot
//                   read it (CheckSecretIsPrivate), and each of the eight values can be read
//                   (CRegistry::ReadString: present, at most 127 characters), the
//                   optional ServerCAFile (ReadServerCAFile), and each optional setting
//                   that is on (HeaderMatch, SkipUnchanged with the validators it would
//                   send, AcceptGzip, MaxSnapshotBytes, MetricsFile and whether its folder
//                   takes the file)
//   working folder  the current folder takes kestrindata.csv; with the SQLite driver, the
//                   database file the driver would open there exists (it is never created)
//   snapshot server the request with its one Basic retry answers 200 (or, with
//                   SkipUnchanged, 304); the client stops after the response head
//                   (RequestSnapshot(true)), so nothing is read or stored
//   database        the data source exists, the session opens with the real connection
//                   string (OpenDatabase), ImportedPRs exists and has ten columns (a query
//                   for its columns without rows; with HeaderMatch their names are shown),
//                   and transactions can be used (begun and rolled back with nothing in
//                   them)
//   system log      the socket the records would go to takes datagrams of the largest
//                   record (connected, nothing sent)
//
// What it leaves: nothing changed. No file is created or written (no snapshot file, no
// database file), no statement that writes is sent, no record reaches the system log (every
// report the steps make is caught while the check runs, and becomes the text of its line),
// and the settings are only read. A failed check names the event ID and text the real run
// would report, or says that the run would end without a record.
//
// A step whose inputs failed an earlier check is skipped (its line says why); a password
// from a key that others can read is not used for the server or the database, as in a run.
#pragma once

#include <cstdio>
#include <string>

#include "platform/PreflightReport.h"

class CKestrin_SSApp;
class CTrelliumDB;
class CCaughtReports;
class CRegistry;

class CImportCheck {
public:
    // The folder the packaged service runs in (its state directory).
    static constexpr const char* kServiceFolder = "/var/lib/kestrin";

    // Checks app's set-up (its settings are filled in as the check reads them). The lines go
    // to pOut (not owned).
    CImportCheck(CKestrin_SSApp& app, std::FILE* pOut);
    CImportCheck(const CImportCheck&) = delete;
    CImportCheck& operator=(const CImportCheck&) = delete;

    // Runs every check and prints the summary line. 0 when every check passed, 1 otherwise.
    int Run();

private:
    void CheckSockets();
    void CheckSettings();
    // The optional settings, one line for each that is on (none when all are off).
    void CheckOptionalSettings(CRegistry& registry);
    void CheckWorkingFolder(CTrelliumDB& database);
    void CheckServer();
    void CheckDatabase(CTrelliumDB& database);
    void CheckLog();

    bool SettingRead(const char* pszName) const;

    CKestrin_SSApp& m_app;
    platform::CPreflightReport m_report;
    CCaughtReports* m_pCaught;  // the reports of the steps, while Run() runs
    unsigned m_nSettingsRead;   // one bit per value of CKestrin_SSApp::kSettingFields
    bool m_bSecretsUsable;
    bool m_bCAFileRead;  // ServerCAFile read, or absent
    bool m_bDataSource;
    bool m_bSqlite;
    bool m_bDatabaseFileMissing;
    bool m_bHeaderMatch;  // HeaderMatch is on: the table's column names are shown
    std::string m_strDriver;
};
