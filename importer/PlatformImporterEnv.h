// The importer's real environment: the system clocks, the settings store's root as the
// store names it, the process's current folder, the system log (CSyslogEventReporter), the
// HTTP client as it is given, and the ODBC driver manager's user file kept as it is.
#pragma once

#include "importer/ImporterEnv.h"
#include "importer/reports/SyslogEventReporter.h"

class CPlatformImporterEnv : public CImporterEnv {
public:
    double UnixTime() override;
    std::chrono::steady_clock::time_point SteadyTime() override;
    std::string SettingsStoreRoot() override;
    std::string WorkingFolder() override;
    // statvfs(2) of the current folder: the blocks available to an unprivileged writer.
    bool WorkingFolderFreeBytes(std::uint64_t* pnBytes) override;
    void ReportEvent(std::uint16_t wType, std::uint16_t wCategory, std::uint32_t dwEventId,
                     const std::vector<std::string>& insertionStrings) override;
    int FetchSnapshot(CHttpGet& client, const std::string& strServer, const std::string& strScript,
                      const std::string& strOutputFile, const std::string& strUser,
                      const std::string& strPassword) override;
    void PrepareOdbc() override;

private:
    CSyslogEventReporter m_systemLog;
};
