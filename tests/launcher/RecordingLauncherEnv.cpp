#include "tests/launcher/RecordingLauncherEnv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

using store::CSettingsStore;

namespace testsupport {

CRecordingLauncherEnv::CRecordingLauncherEnv() : m_http(2000, 3000) {
    const char* const folders[] = {"/hklm/SOFTWARE/Halvorn/Trellium/Publisher",
                                   "/hklm/SOFTWARE/Halvorn/Trellium", "/hklm/SOFTWARE/Halvorn",
                                   "/hklm/SOFTWARE", "/hklm"};
    auto add = [this](const char* pszPath, mode_t nMode) {
        PathAccess access;
        access.strPath = pszPath;
        access.nMode = nMode;
        m_keyWriters.push_back(access);
    };
    add("/hklm/SOFTWARE/Halvorn/Trellium/Publisher/values.reg", S_IFREG | 0644);
    for (const char* pszFolder : folders) {
        add(pszFolder, S_IFDIR | 0755);
    }
}

CRecordingLauncherEnv::~CRecordingLauncherEnv() = default;

std::string CRecordingLauncherEnv::Fold(const std::string& strPath) {
    std::string strFolded = strPath;
    std::transform(strFolded.begin(), strFolded.end(), strFolded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return strFolded;
}

CRecordingLauncherEnv::Key* CRecordingLauncherEnv::Find(store::HKEY hKey) {
    const auto it = m_handles.find(hKey);
    if (it == m_handles.end()) {
        return nullptr;
    }
    return &m_keys[it->second];
}

long CRecordingLauncherEnv::OpenKey(const std::string& strPath, store::HKEY* phKey) {
    if (m_keys.count(Fold(strPath)) == 0) {
        return CSettingsStore::kErrNotFound;
    }
    *phKey = m_hNext++;
    m_handles[*phKey] = Fold(strPath);
    ++m_nOpenKeys;
    return CSettingsStore::kOk;
}

long CRecordingLauncherEnv::EnumValue(store::HKEY hKey, std::uint32_t dwIndex, char* pName,
                                      std::uint32_t* pcchName, unsigned char* pData,
                                      std::uint32_t* pcbData) {
    Key* pKey = Find(hKey);
    if (pKey == nullptr) {
        return CSettingsStore::kErrInvalidHandle;
    }
    if (dwIndex >= pKey->values.size()) {
        return CSettingsStore::kErrNoMoreItems;
    }
    const auto& [strName, strData] = pKey->values[dwIndex];
    if (strName.size() >= *pcchName) {
        return CSettingsStore::kErrMoreData;
    }
    std::memcpy(pName, strName.c_str(), strName.size() + 1);
    *pcchName = static_cast<std::uint32_t>(strName.size());
    if (pData != nullptr) {
        if (strData.size() > *pcbData) {
            *pcbData = static_cast<std::uint32_t>(strData.size());
            return CSettingsStore::kErrMoreData;
        }
        std::copy(strData.begin(), strData.end(), pData);
        *pcbData = static_cast<std::uint32_t>(strData.size());
    }
    return CSettingsStore::kOk;
}

long CRecordingLauncherEnv::QueryDefaultValue(store::HKEY hKey, char* pData,
                                              std::int32_t* pcbData) {
    Key* pKey = Find(hKey);
    if (pKey == nullptr) {
        return CSettingsStore::kErrInvalidHandle;
    }
    if (!pKey->bHasDefault) {
        return CSettingsStore::kErrNotFound;
    }
    const auto nNeeded = static_cast<std::int32_t>(pKey->strDefault.size() + 1);
    if (nNeeded > *pcbData) {
        return CSettingsStore::kErrMoreData;
    }
    std::memcpy(pData, pKey->strDefault.c_str(), pKey->strDefault.size() + 1);
    *pcbData = nNeeded;
    return CSettingsStore::kOk;
}

long CRecordingLauncherEnv::SetValue(store::HKEY hKey, const std::string& strName,
                                     std::uint32_t /*dwType*/, const unsigned char* pData,
                                     std::uint32_t cbData) {
    Key* pKey = Find(hKey);
    if (pKey == nullptr) {
        return CSettingsStore::kErrInvalidHandle;
    }
    if (m_failWrites.count(strName) != 0) {
        return CSettingsStore::kErrAccessDenied;
    }
    m_journal.push_back("write " + strName);
    const std::string strData(reinterpret_cast<const char*>(pData), cbData);
    for (auto& [strExisting, strOld] : pKey->values) {
        if (strExisting == strName) {
            strOld = strData;
            return CSettingsStore::kOk;
        }
    }
    pKey->values.emplace_back(strName, strData);
    return CSettingsStore::kOk;
}

long CRecordingLauncherEnv::CloseKey(store::HKEY hKey) {
    if (m_handles.erase(hKey) != 0) {
        --m_nOpenKeys;
    }
    return CSettingsStore::kOk;
}

long CRecordingLauncherEnv::GetKeyWriters(const std::string& strPath,
                                          std::vector<PathAccess>* pChain) {
    if (m_keys.count(Fold(strPath)) == 0) {
        return CSettingsStore::kErrNotFound;
    }
    *pChain = m_keyWriters;
    return CSettingsStore::kOk;
}

bool CRecordingLauncherEnv::GroupHasOtherMembers(gid_t nGroup, uid_t /*nAccount*/) {
    return m_sharedGroups.count(nGroup) != 0;
}

uid_t CRecordingLauncherEnv::AccountId() {
    return ::geteuid();
}

int CRecordingLauncherEnv::Download(const std::string& strServer, const std::string& strCAFile,
                                    const std::string& strPath, int nOutputFd,
                                    std::uint64_t nMaxBytes) {
    m_requests.push_back(strPath);
    return m_http.Download(strServer, strCAFile, strPath, nOutputFd, nMaxBytes);
}

bool CRecordingLauncherEnv::Sync(int nFd, const char* pszWhat) {
    m_journal.push_back(std::string("sync ") + pszWhat);
    return CLauncherEnv::Sync(nFd, pszWhat);
}

void CRecordingLauncherEnv::LogRecord(bool /*bError*/, const std::string& strText) {
    m_records.push_back(strText);
}

void CRecordingLauncherEnv::ShowMessage(const std::string& strText) {
    m_messages.push_back(strText);
}

int CRecordingLauncherEnv::StartProgram(const std::vector<std::string>& argv) {
    m_started.push_back(argv);
    return m_nStartResult;
}

void CRecordingLauncherEnv::Checkpoint(const char* pszStep) {
    m_steps.emplace_back(pszStep);
}

void CRecordingLauncherEnv::SetString(const std::string& strKey, const std::string& strName,
                                      const std::string& strValue) {
    SetRaw(strKey, strName, std::string(strValue.c_str(), strValue.size() + 1));
}

void CRecordingLauncherEnv::SetRaw(const std::string& strKey, const std::string& strName,
                                   const std::string& strData) {
    Key& key = m_keys[Fold(strKey)];
    for (auto& [strExisting, strOld] : key.values) {
        if (strExisting == strName) {
            strOld = strData;
            return;
        }
    }
    key.values.emplace_back(strName, strData);
}

void CRecordingLauncherEnv::SetDefault(const std::string& strKey, const std::string& strValue) {
    Key& key = m_keys[Fold(strKey)];
    key.bHasDefault = true;
    key.strDefault = strValue;
}

void CRecordingLauncherEnv::RemoveValue(const std::string& strKey, const std::string& strName) {
    Key& key = m_keys[Fold(strKey)];
    key.values.erase(std::remove_if(key.values.begin(), key.values.end(),
                                    [&](const auto& value) { return value.first == strName; }),
                     key.values.end());
}

std::string CRecordingLauncherEnv::GetString(const std::string& strKey,
                                             const std::string& strName) const {
    const auto it = m_keys.find(Fold(strKey));
    if (it != m_keys.end()) {
        for (const auto& [strExisting, strData] : it->second.values) {
            if (strExisting == strName) {
                return std::string(strData.c_str());
            }
        }
    }
    return "<missing>";
}

}  // namespace testsupport
