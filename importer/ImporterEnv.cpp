/*
 * Each call goes unchanged to the target and its result comes straight back, so the target must
 * outlive the wrapper.
 */
#include "importer/ImporterEnv.h"

// The one virtual function this class declares that is not pure; defining it here gives the vtable
// a single home.
CImporterEnv::~CImporterEnv() = default;

double CForwardingImporterEnv::UnixTime() {
    return m_pTarget->UnixTime();
}

std::chrono::steady_clock::time_point CForwardingImporterEnv::SteadyTime() {
    return m_pTarget->SteadyTime();
}

std::string CForwardingImporterEnv::SettingsStoreRoot() {
    return m_pTarget->SettingsStoreRoot();
}

std::string CForwardingImporterEnv::WorkingFolder() {
    return m_pTarget->WorkingFolder();
}

// On false, RequestSnapshot() adds no free-space limit and ignores the count.
bool CForwardingImporterEnv::WorkingFolderFreeBytes(std::uint64_t* pnBytes) {
    return m_pTarget->WorkingFolderFreeBytes(pnBytes);
}

void CForwardingImporterEnv::ReportEvent(std::uint16_t wType, std::uint16_t wCategory,
                                         std::uint32_t dwEventId,
                                         const std::vector<std::string>& insertionStrings) {
    m_pTarget->ReportEvent(wType, wCategory, dwEventId, insertionStrings);
}

// The client goes on by reference, because RequestSnapshot() reads the response validators from
// that same object after the fetch.
int CForwardingImporterEnv::FetchSnapshot(CHttpGet& client, const std::string& strServer,
                                          const std::string& strScript,
                                          const std::string& strOutputFile,
                                          const std::string& strUser,
                                          const std::string& strPassword) {
    return m_pTarget->FetchSnapshot(client, strServer, strScript, strOutputFile, strUser,
                                    strPassword);
}

void CForwardingImporterEnv::PrepareOdbc() {
    m_pTarget->PrepareOdbc();
}
