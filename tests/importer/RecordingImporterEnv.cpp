#include "tests/importer/RecordingImporterEnv.h"

#include <sys/statvfs.h>

#include <utility>

namespace testsupport {

CRecordingImporterEnv::CRecordingImporterEnv(std::string strSettingsStoreRoot,
                                             std::string strWorkingFolder)
    : CForwardingImporterEnv(&m_machine),
      m_strSettingsStoreRoot(std::move(strSettingsStoreRoot)),
      m_strWorkingFolder(std::move(strWorkingFolder)) {}

std::string CRecordingImporterEnv::WorkingFolder() {
    return m_strWorkingFolder.empty() ? CForwardingImporterEnv::WorkingFolder()
                                      : m_strWorkingFolder;
}

bool CRecordingImporterEnv::WorkingFolderFreeBytes(std::uint64_t* pnBytes) {
    if (m_strWorkingFolder.empty()) {
        return CForwardingImporterEnv::WorkingFolderFreeBytes(pnBytes);
    }
    struct statvfs space {};
    if (::statvfs(m_strWorkingFolder.c_str(), &space) != 0) {
        return false;
    }
    *pnBytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    return true;
}

std::string CRecordingImporterEnv::SettingsStoreRoot() {
    return m_strSettingsStoreRoot.empty() ? CForwardingImporterEnv::SettingsStoreRoot()
                                          : m_strSettingsStoreRoot;
}

CRecordingImporterEnv::~CRecordingImporterEnv() = default;

void CRecordingImporterEnv::ReportEvent(std::uint16_t wType, std::uint16_t wCategory,
                                        std::uint32_t dwEventId,
                                        const std::vector<std::string>& insertionStrings) {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back({wType, wCategory, dwEventId, insertionStrings});
}

int CRecordingImporterEnv::FetchSnapshot(CHttpGet& client, const std::string& strServer,
                                         const std::string& strScript,
                                         const std::string& strOutputFile,
                                         const std::string& strUser,
                                         const std::string& strPassword) {
    m_fetches.push_back(strServer + strScript + " -> " + strOutputFile);
    return CForwardingImporterEnv::FetchSnapshot(client, strServer, strScript, strOutputFile,
                                                 strUser, strPassword);
}

void CRecordingImporterEnv::PrepareOdbc() {
    ++m_nOdbcPrepared;
    CForwardingImporterEnv::PrepareOdbc();
}

std::vector<RecordedEvent> CRecordingImporterEnv::Events() const {
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
}

std::vector<std::uint32_t> CRecordingImporterEnv::Ids() const {
    std::vector<std::uint32_t> ids;
    for (const RecordedEvent& event : Events()) {
        ids.push_back(event.dwEventId);
    }
    return ids;
}

}  // namespace testsupport
