#include "launcher/LauncherEnv.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "launcher/LauncherEvents.h"

CLauncherEnv::~CLauncherEnv() = default;

bool CLauncherEnv::Sync(int nFd, const char* /*pszWhat*/) {
    return ::fsync(nFd) == 0;
}

std::vector<std::string> CLauncherEnv::TakeProxyFailure() {
    return {};
}

void CLauncherEnv::LogEvent(std::uint32_t dwEventId,
                            const std::vector<std::string>& insertionStrings) {
    LogRecord(true, CLauncherEvents::FormatRecord(dwEventId, insertionStrings));
}

void CLauncherEnv::Checkpoint(const char* /*pszStep*/) {}

std::vector<uid_t> CLauncherEnv::TrustedAccounts() {
    std::vector<uid_t> accounts = {AccountId()};
    const char* pszService = std::getenv("VARDEX_SERVICE_ACCOUNT");
    const std::string strService =
        pszService != nullptr && pszService[0] != '\0' ? pszService : "vardex";
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* pUser = nullptr;
    if (::getpwnam_r(strService.c_str(), &pw, buffer.data(), buffer.size(), &pUser) == 0 &&
        pUser != nullptr) {
        accounts.push_back(pUser->pw_uid);
    }
    return accounts;
}

long CLauncherEnv::CheckKeyTrust(const std::string& strPath, platform::TrustVerdict* pVerdict) {
    std::vector<PathAccess> chain;
    const long nResult = GetKeyWriters(strPath, &chain);
    if (nResult != store::CSettingsStore::kOk) {
        return nResult;
    }
    if (chain.empty()) {
        return store::CSettingsStore::kErrNotFound;
    }
    const uid_t nAccount = AccountId();
    // The store's folders are its own: strict, sticky or not.
    *pVerdict = platform::CPathTrust(TrustedAccounts(), true)
                    .Evaluate(chain, [this, nAccount](gid_t nGroup) {
                        return GroupHasOtherMembers(nGroup, nAccount);
                    });
    return store::CSettingsStore::kOk;
}
