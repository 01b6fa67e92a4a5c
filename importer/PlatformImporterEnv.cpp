/*
 * Answers the importer's questions about its surroundings by passing each one to the system
 * clocks, the settings store, the current folder, the log, the HTTP client or the ODBC helper.
 */
#include "importer/PlatformImporterEnv.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include "http/HttpGet.h"
#include "importer/database/OdbcUserFile.h"
#include "store/SettingsStore.h"

double CPlatformImporterEnv::UnixTime() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::chrono::steady_clock::time_point CPlatformImporterEnv::SteadyTime() {
    // Readings of this clock never go back when the system time is set, so the difference of two
    // is a duration; UnixTime() gives the date instead.
    return std::chrono::steady_clock::now();
}

std::string CPlatformImporterEnv::SettingsStoreRoot() {
    return store::CSettingsStore::RootFolder();
}

std::string CPlatformImporterEnv::WorkingFolder() {
    // The buffer counts the closing NUL, so a path of 4096 bytes or more makes getcwd fail, and
    // the caller gets an empty string.
    std::vector<char> buffer(4096);
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        return std::string();
    }
    return buffer.data();
}

bool CPlatformImporterEnv::WorkingFolderFreeBytes(std::uint64_t* pnBytes) {
    struct statvfs space {};
    // On failure *pnBytes keeps its old value. Otherwise the block count is widened before it is
    // multiplied by f_frsize, the unit it is counted in: 2,000,000 blocks of 4096 bytes give
    // 8,192,000,000, more than 32 bits hold.
    if (::statvfs(".", &space) != 0) {
        return false;
    }
    *pnBytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    return true;
}

void CPlatformImporterEnv::ReportEvent(std::uint16_t wType, std::uint16_t wCategory,
                                       std::uint32_t dwEventId,
                                       const std::vector<std::string>& insertionStrings) {
    m_systemLog.ReportEvent(wType, wCategory, dwEventId, insertionStrings);
}

int CPlatformImporterEnv::FetchSnapshot(CHttpGet& client, const std::string& strServer,
                                        const std::string& strScript,
                                        const std::string& strOutputFile,
                                        const std::string& strUser,
                                        const std::string& strPassword) {
    return client.Get(strServer, strScript, strOutputFile, strUser, strPassword);
}

void CPlatformImporterEnv::PrepareOdbc() {
    KeepOdbcUserFileAsIs();
}
