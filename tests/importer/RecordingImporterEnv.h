// An importer environment for tests: the real machine (CPlatformImporterEnv) for everything
// but the system log, whose reports are recorded instead of sent; the snapshot fetches are
// recorded and go on to the real HTTP client. The settings store's root and the working
// folder are the ones given to the constructor (the machine's where none is).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "importer/ImporterEnv.h"
#include "importer/PlatformImporterEnv.h"
#include "tests/support/RecordingEventReporter.h"

namespace testsupport {

class CRecordingImporterEnv : public CForwardingImporterEnv {
public:
    explicit CRecordingImporterEnv(std::string strSettingsStoreRoot = std::string(),
                                   std::string strWorkingFolder = std::string());
    CRecordingImporterEnv(const CRecordingImporterEnv&) = delete;
    CRecordingImporterEnv& operator=(const CRecordingImporterEnv&) = delete;
    ~CRecordingImporterEnv() override;

    std::string SettingsStoreRoot() override;
    std::string WorkingFolder() override;
    // statvfs(2) of the working folder given, else as the machine's.
    bool WorkingFolderFreeBytes(std::uint64_t* pnBytes) override;
    // Recorded (from any thread), never sent.
    void ReportEvent(std::uint16_t wType, std::uint16_t wCategory, std::uint32_t dwEventId,
                     const std::vector<std::string>& insertionStrings) override;
    // Recorded as "<server><script> -> <file>", then made for real.
    int FetchSnapshot(CHttpGet& client, const std::string& strServer, const std::string& strScript,
                      const std::string& strOutputFile, const std::string& strUser,
                      const std::string& strPassword) override;
    // Counted, then done for real.
    void PrepareOdbc() override;

    std::vector<RecordedEvent> Events() const;
    std::vector<std::uint32_t> Ids() const;

    std::vector<std::string> m_fetches;
    int m_nOdbcPrepared = 0;

private:
    CPlatformImporterEnv m_machine;
    std::string m_strSettingsStoreRoot;
    std::string m_strWorkingFolder;
    mutable std::mutex m_lock;
    std::vector<RecordedEvent> m_events;
};

}  // namespace testsupport
