#include "launcher/PlatformLauncherEnv.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "http/HttpGet.h"
#include "launcher/LauncherEvents.h"
#include "launcher/UpdateService.h"
#include "platform/AppShell.h"
#include "platform/MessageDialog.h"
#include "platform/PathTrust.h"
#include "platform/ProcessStart.h"
#include "platform/SystemLog.h"
#include "store/SettingsStore.h"

using store::CSettingsStore;

namespace {

// The owner, rights and ACL write grants of strPath (a link's own unless bFollow).
bool AccessOf(const std::string& strPath, bool bFollow, CLauncherEnv::PathAccess* pAccess) {
    return platform::CPathTrust::ReadFacts(strPath, bFollow, pAccess);
}

// The longest value data read, with its NUL.
constexpr std::uint32_t kValueBufferBytes = 128;

}  // namespace

CPlatformLauncherEnv::CPlatformLauncherEnv()
    : CPlatformLauncherEnv(kConnectTimeoutMs, kReceiveTimeoutMs) {}

CPlatformLauncherEnv::CPlatformLauncherEnv(int nConnectTimeoutMs, int nReceiveTimeoutMs)
    : m_nConnectTimeoutMs(nConnectTimeoutMs), m_nReceiveTimeoutMs(nReceiveTimeoutMs) {}

CPlatformLauncherEnv::~CPlatformLauncherEnv() = default;

CLauncherEnv::ValueRead CPlatformLauncherEnv::ReadValue(const std::string& strPath,
                                                        const std::string& strName,
                                                        std::string* pstrValue) {
    store::HKEY hKey = 0;
    if (CSettingsStore::OpenKey(store::HKEY_LOCAL_MACHINE, strPath, &hKey) != CSettingsStore::kOk) {
        return ValueRead::kAbsent;
    }
    std::array<char, kValueBufferBytes> data{};
    std::uint32_t cbData = 0;
    bool bFound = false;
    bool bTooLong = false;
    if (strName == "(Default)") {
        auto cbDefault = static_cast<std::int32_t>(kValueBufferBytes);
        bFound =
            CSettingsStore::QueryDefaultValue(hKey, data.data(), &cbDefault) == CSettingsStore::kOk;
        cbData = bFound && cbDefault > 0 ? static_cast<std::uint32_t>(cbDefault) : 0;
    } else {
        std::array<char, kValueBufferBytes> name{};
        for (std::uint32_t dwIndex = 0;; ++dwIndex) {
            std::uint32_t cchName = kValueBufferBytes;
            cbData = kValueBufferBytes;
            const long nResult =
                CSettingsStore::EnumValue(hKey, dwIndex, name.data(), &cchName, nullptr,
                                          reinterpret_cast<unsigned char*>(data.data()), &cbData);
            if (nResult == CSettingsStore::kOk) {
                if (strName.compare(0, std::string::npos, name.data(), cchName) == 0) {
                    bFound = true;
                    break;
                }
                continue;
            }
            if (nResult != CSettingsStore::kErrMoreData) {
                break;  // past the last value, or the walk failed
            }
            // Name or data did not fit: look at the name alone. A name that does not fit
            // cannot be the wanted one; the wanted value with data that does not fit cannot
            // be read.
            cchName = kValueBufferBytes;
            if (CSettingsStore::EnumValue(hKey, dwIndex, name.data(), &cchName, nullptr, nullptr,
                                          nullptr) == CSettingsStore::kOk &&
                strName.compare(0, std::string::npos, name.data(), cchName) == 0) {
                bTooLong = true;
                break;
            }
        }
    }
    CSettingsStore::CloseKey(hKey);
    if (bTooLong || (bFound && cbData > kValueBufferBytes)) {
        return ValueRead::kUnreadable;
    }
    if (!bFound) {
        return ValueRead::kAbsent;
    }
    std::string::size_type nLength = 0;
    while (nLength < cbData && data[nLength] != '\0') {
        ++nLength;
    }
    pstrValue->assign(data.data(), nLength);
    return ValueRead::kRead;
}

long CPlatformLauncherEnv::WriteValue(const std::string& strPath, const std::string& strName,
                                      const std::string& strValue) {
    store::HKEY hKey = 0;
    long nResult = CSettingsStore::OpenKey(store::HKEY_LOCAL_MACHINE, strPath, &hKey);
    if (nResult != CSettingsStore::kOk) {
        return nResult;
    }
    nResult = CSettingsStore::SetValue(hKey, strName, store::REG_SZ,
                                       reinterpret_cast<const unsigned char*>(strValue.c_str()),
                                       static_cast<std::uint32_t>(strValue.size() + 1));
    CSettingsStore::CloseKey(hKey);
    return nResult;
}

long CPlatformLauncherEnv::GetKeyWriters(const std::string& strPath,
                                         std::vector<PathAccess>* pChain) {
    pChain->clear();
    store::HKEY hKey = 0;
    long nResult = CSettingsStore::OpenKey(store::HKEY_LOCAL_MACHINE, strPath, &hKey);
    if (nResult != CSettingsStore::kOk) {
        return nResult;
    }
    // The key's folder: the root followed by the key's path as stored (the store names
    // every folder as its key was created and follows no link below the root).
    std::string strStored;
    nResult = CSettingsStore::GetKeyPath(hKey, &strStored);
    CSettingsStore::CloseKey(hKey);
    if (nResult != CSettingsStore::kOk) {
        return nResult;
    }
    const std::string strRoot = CSettingsStore::RootFolder();
    std::replace(strStored.begin(), strStored.end(), '\\', '/');
    std::string strFolder = strRoot + "/" + strStored;
    struct stat st {};
    const std::string strFile = strFolder + "/values.reg";
    if (::lstat(strFile.c_str(), &st) == 0) {
        PathAccess access;
        if (!AccessOf(strFile, false, &access)) {
            return CSettingsStore::kErrAccessDenied;
        }
        pChain->push_back(std::move(access));
    }
    for (;;) {
        const bool bRoot = strFolder.size() <= strRoot.size();
        // The root folder itself may be a link; below it nothing is followed.
        PathAccess access;
        if (!AccessOf(strFolder, bRoot, &access)) {
            return CSettingsStore::kErrAccessDenied;
        }
        pChain->push_back(std::move(access));
        if (bRoot) {
            return CSettingsStore::kOk;
        }
        strFolder.erase(strFolder.rfind('/'));
    }
}

bool CPlatformLauncherEnv::GroupHasOtherMembers(gid_t nGroup, uid_t nAccount) {
    std::vector<uid_t> trusted = TrustedAccounts();
    trusted.push_back(nAccount);
    return platform::CPathTrust(trusted).GroupHasOtherMembers(nGroup);
}

uid_t CPlatformLauncherEnv::AccountId() {
    return ::geteuid();
}

int CPlatformLauncherEnv::Download(const std::string& strServer, const std::string& strCAFile,
                                   const std::string& strPath, int nOutputFd,
                                   std::uint64_t nMaxBytes) {
    // Only a proxy failure is kept: the launcher's other records say what the result means.
    class CProxyFailureSink : public CHttpReportSink {
    public:
        explicit CProxyFailureSink(std::vector<std::string>* pFailure) : m_pFailure(pFailure) {}
        void Report(const HttpReport& report) override {
            if (report.eOutcome == EHttpOutcome::kProxyFailed) {
                *m_pFailure = {report.strProxy, report.strUrl, report.strProxyFailure};
            }
        }

    private:
        std::vector<std::string>* m_pFailure;
    };
    m_proxyFailure.clear();
    CProxyFailureSink sink(&m_proxyFailure);
    CHttpGet http(&sink);
    http.SetTimeouts(m_nConnectTimeoutMs, m_nReceiveTimeoutMs);
    http.SetCAFile(strCAFile);
    http.SetMaxBodySize(nMaxBytes);
    http.SetFollowOutputLink(true);  // the name of a descriptor held open here
    return http.Get(strServer, strPath, "/proc/self/fd/" + std::to_string(nOutputFd));
}

std::vector<std::string> CPlatformLauncherEnv::TakeProxyFailure() {
    std::vector<std::string> failure;
    failure.swap(m_proxyFailure);
    return failure;
}

void CPlatformLauncherEnv::LogRecord(bool bError, const std::string& strText) {
    platform::CSystemLog log;
    if (log.Open(kLogIdentity)) {
        static_cast<void>(log.Write(
            bError ? platform::CSystemLog::Severity::Error : platform::CSystemLog::Severity::Info,
            strText));
    }
}

void CPlatformLauncherEnv::LogEvent(std::uint32_t dwEventId,
                                    const std::vector<std::string>& insertionStrings) {
    std::vector<platform::CSystemLog::Field> fields;
    for (const CLauncherEvents::Entry& entry : CLauncherEvents::Table()) {
        if (entry.dwEventId == dwEventId && entry.pszMessageId[0] != '\0') {
            fields.push_back({"MESSAGE_ID", entry.pszMessageId});
        }
    }
    char szId[16];
    std::snprintf(szId, sizeof(szId), "0x%08X", static_cast<unsigned>(dwEventId));
    fields.push_back({"KESTRIN_EVENT_ID", szId});
    fields.push_back({"KESTRIN_CATEGORY", std::to_string(CLauncherEvents::kCategory)});
    for (platform::CSystemLog::Field& field :
         platform::CSystemLog::NumberedFields("KESTRIN_STRING", insertionStrings)) {
        fields.push_back(std::move(field));
    }
    if (m_nCaller >= 0) {
        fields.push_back({"KESTRIN_CALLER_UID", std::to_string(m_nCaller)});
    }
    platform::CSystemLog log;
    if (log.Open(kLogIdentity)) {
        static_cast<void>(
            log.Write(CLauncherEvents::IsError(dwEventId) ? platform::CSystemLog::Severity::Error
                                                          : platform::CSystemLog::Severity::Info,
                      CLauncherEvents::FormatRecord(dwEventId, insertionStrings), fields));
    }
}

bool CPlatformLauncherEnv::MayWrite(const std::string& strPath) {
    return ::faccessat(AT_FDCWD, strPath.c_str(), W_OK, AT_EACCESS) == 0;
}

CLauncherEnv::ServiceCall CPlatformLauncherEnv::AskUpdateService(ServiceAnswer* pAnswer,
                                                                 std::string* pstrWhy) {
    return launcher::AskUpdateService(launcher::UpdateServiceSocket(), pAnswer, pstrWhy);
}

void CPlatformLauncherEnv::ShowMessage(const std::string& strText) {
    std::string strCaption = platform::CAppShell::ExecutableName();
    if (strCaption.empty()) {
        strCaption = "Vardex_Loader";
    }
    platform::CMessageDialog::Show(strCaption, strText);
}

int CPlatformLauncherEnv::StartProgram(const std::vector<std::string>& argv) {
    return platform::CProcessStart::Start(argv);
}
