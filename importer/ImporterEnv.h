// What the importer needs of the machine, in one place: the clock, the settings store's
// root folder, the working folder, the system log, the HTTP fetch of the snapshot and the
// ODBC environment.
//
// The application object (CKestrin_SSApp) and its check (CImportCheck) reach the machine
// through the CImporterEnv they are given, so a test can hand them one that records reports
// or makes a call fail. CPlatformImporterEnv (PlatformImporterEnv.h) is the real one, made
// in main.cpp; CForwardingImporterEnv passes every call on to another environment, so a
// wrapper overrides only the calls it changes (the run's outcome, the tests' recording
// environment).
//
// Reports: the environment is the importer's system log. A run routes the reports of its
// thread to it (CReportRoute, reports/EventReporter.h), so that the stages, which report
// with LogEvent(), reach it without knowing it.
//
// Every call may be made from any thread; none throws. What a failing call leaves is said
// with each.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "importer/reports/EventReporter.h"

class CHttpGet;

class CImporterEnv : public CEventReporter {
public:
    ~CImporterEnv() override;

    // The time now, in seconds since 1970 (UTC): when a run ended, for the metrics.
    virtual double UnixTime() = 0;
    // A clock that never goes back, for the time the steps take.
    virtual std::chrono::steady_clock::time_point SteadyTime() = 0;

    // The settings store's root folder ($HKLM_ROOT, or the store's built-in default): the
    // importer reads its settings key in the store below it (CSettingsStore::OpenRoot).
    virtual std::string SettingsStoreRoot() = 0;

    // The working folder, in which the importer's files (kestrindata.csv, the validators
    // beside it, a relative MetricsFile) are found; records name them relative, as before.
    // Its absolute path, or "" for the process's current folder when that cannot be named
    // (removed, or not searchable). The real environment's is the process's current folder.
    virtual std::string WorkingFolder() = 0;
    // The bytes an unprivileged writer may still add in the working folder, or false when
    // that cannot be told (nothing is bounded by it then).
    virtual bool WorkingFolderFreeBytes(std::uint64_t* pnBytes) = 0;

    // One report into the system log (CEventReporter); never fails towards the caller, a
    // record that cannot be delivered goes to standard error (CSyslogEventReporter).
    void ReportEvent(std::uint16_t wType, std::uint16_t wCategory, std::uint32_t dwEventId,
                     const std::vector<std::string>& insertionStrings) override = 0;

    // Fetches the snapshot with client, set up by the caller (options, bounds, sink): the
    // result of CHttpGet::Get(strServer, strScript, strOutputFile, strUser, strPassword),
    // the final HTTP status or a negative CHttpGet result. The client's sink makes the
    // download's reports; a failure leaves what CHttpGet::Get() says it leaves.
    virtual int FetchSnapshot(CHttpGet& client, const std::string& strServer,
                              const std::string& strScript, const std::string& strOutputFile,
                              const std::string& strUser, const std::string& strPassword) = 0;

    // Prepares the ODBC driver manager's environment before the first ODBC call of a run or
    // a check (KeepOdbcUserFileAsIs(), database/OdbcUserFile.h): no empty user file of data
    // sources is left behind. Cannot fail.
    virtual void PrepareOdbc() = 0;
};

// Passes every call on to the environment given (not owned, never null).
class CForwardingImporterEnv : public CImporterEnv {
public:
    explicit CForwardingImporterEnv(CImporterEnv* pTarget) : m_pTarget(pTarget) {}

    double UnixTime() override;
    std::chrono::steady_clock::time_point SteadyTime() override;
    std::string SettingsStoreRoot() override;
    std::string WorkingFolder() override;
    bool WorkingFolderFreeBytes(std::uint64_t* pnBytes) override;
    void ReportEvent(std::uint16_t wType, std::uint16_t wCategory, std::uint32_t dwEventId,
                     const std::vector<std::string>& insertionStrings) override;
    int FetchSnapshot(CHttpGet& client, const std::string& strServer, const std::string& strScript,
                      const std::string& strOutputFile, const std::string& strUser,
                      const std::string& strPassword) override;
    void PrepareOdbc() override;

protected:
    CImporterEnv* Target() const { return m_pTarget; }

private:
    CImporterEnv* m_pTarget;
};
