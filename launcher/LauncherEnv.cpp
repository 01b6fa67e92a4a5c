/*
 * Supplies the base behaviour of the launcher's environment and a wrapper that hands its calls to
 * another environment. A record's ID and strings become text here and end at the virtual
 * LogRecord(). CheckKeyTrust() gathers facts through GetKeyWriters() and judges them with
 * TrustedAccounts() and GroupHasOtherMembers(). Neither CheckKeyTrust() nor TrustedAccounts() is
 * virtual, so on a wrapper they run on the wrapper itself and reach the target through the virtual
 * calls they make.
 */
#include "launcher/LauncherEnv.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "launcher/LauncherEvents.h"

CLauncherEnv::~CLauncherEnv() = default;

// One attempt only: an interrupted fsync() counts as a failure too, with errno left for the
// caller.
bool CLauncherEnv::Sync(int nFd, const char* /*pszWhat*/) {
    return ::fsync(nFd) == 0;
}

bool CLauncherEnv::GetPathWriters(const std::string& strPath, std::vector<PathAccess>* pChain,
                                  std::string* pstrFailed) {
    return platform::CPathTrust::ChainFacts(strPath, "/", pChain, pstrFailed);
}

std::vector<std::string> CLauncherEnv::TakeProxyFailure() {
    return {};
}

void CLauncherEnv::LogEvent(std::uint32_t dwEventId,
                            const std::vector<std::string>& insertionStrings) {
    LogEventText(dwEventId, insertionStrings);
}

void CLauncherEnv::LogEventText(std::uint32_t dwEventId,
                                const std::vector<std::string>& insertionStrings) {
    // The severity comes from the event ID alone, so callers cannot mark a record differently from
    // its catalogue entry.
    LogRecord(CLauncherEvents::IsError(dwEventId),
              CLauncherEvents::FormatRecord(dwEventId, insertionStrings));
}

void CLauncherEnv::Checkpoint(const char* /*pszStep*/) {}

std::vector<uid_t> CLauncherEnv::TrustedAccounts() {
    std::vector<uid_t> accounts = {AccountId()};
    const char* pszService = std::getenv("VARDEX_SERVICE_ACCOUNT");
    // A variable set to an empty text counts as unset, so the lookup is then for "vardex".
    const std::string strService =
        pszService != nullptr && pszService[0] != '\0' ? pszService : "vardex";
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* pUser = nullptr;
    // getpwnam_r() also returns 0 when no such account exists and then leaves pUser null, hence
    // both tests. A failed lookup, or an entry too large for the buffer, only leaves the service
    // out: the list gets shorter, never wider.
    if (::getpwnam_r(strService.c_str(), &pw, buffer.data(), buffer.size(), &pUser) == 0 &&
        pUser != nullptr) {
        accounts.push_back(pUser->pw_uid);
    }
    return accounts;
}

// *pVerdict is written only on the path that returns kOk; after any other result the caller must
// not read it.
long CLauncherEnv::CheckKeyTrust(const std::string& strPath, platform::TrustVerdict* pVerdict) {
    std::vector<PathAccess> chain;
    const long nResult = GetKeyWriters(strPath, &chain);
    if (nResult != store::CSettingsStore::kOk) {
        return nResult;
    }
    // With no entries there is nothing to judge, so this is reported as a missing key instead of
    // passing an empty chain on for a verdict.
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

std::int64_t CLauncherEnv::Now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

CLauncherEnv::ValueRead CForwardingLauncherEnv::ReadValue(const std::string& strPath,
                                                          const std::string& strName,
                                                          std::string* pstrValue) {
    return m_pTarget->ReadValue(strPath, strName, pstrValue);
}

// Writes reach the target's store unless a derived class overrides this.
long CForwardingLauncherEnv::WriteValue(const std::string& strPath, const std::string& strName,
                                        const std::string& strValue) {
    return m_pTarget->WriteValue(strPath, strName, strValue);
}

long CForwardingLauncherEnv::GetKeyWriters(const std::string& strPath,
                                           std::vector<PathAccess>* pChain) {
    return m_pTarget->GetKeyWriters(strPath, pChain);
}

bool CForwardingLauncherEnv::GetPathWriters(const std::string& strPath,
                                            std::vector<PathAccess>* pChain,
                                            std::string* pstrFailed) {
    return m_pTarget->GetPathWriters(strPath, pChain, pstrFailed);
}

bool CForwardingLauncherEnv::GroupHasOtherMembers(gid_t nGroup, uid_t nAccount) {
    return m_pTarget->GroupHasOtherMembers(nGroup, nAccount);
}

uid_t CForwardingLauncherEnv::AccountId() {
    return m_pTarget->AccountId();
}

int CForwardingLauncherEnv::Download(const std::string& strServer, const std::string& strCAFile,
                                     const std::string& strPath, int nOutputFd,
                                     std::uint64_t nMaxBytes) {
    return m_pTarget->Download(strServer, strCAFile, strPath, nOutputFd, nMaxBytes);
}

// Must reach the environment that ran the last Download(); a SetTarget() between the two calls
// would ask a different one.
std::vector<std::string> CForwardingLauncherEnv::TakeProxyFailure() {
    return m_pTarget->TakeProxyFailure();
}

bool CForwardingLauncherEnv::Sync(int nFd, const char* pszWhat) {
    return m_pTarget->Sync(nFd, pszWhat);
}

void CForwardingLauncherEnv::LogRecord(bool bError, const std::string& strText) {
    m_pTarget->LogRecord(bError, strText);
}

// The ID and strings go over whole, so the target can add its own fields. Its text then goes to
// the target's LogRecord(), not the wrapper's: a derived class that wants to catch every record
// must override both LogEvent() and LogRecord().
void CForwardingLauncherEnv::LogEvent(std::uint32_t dwEventId,
                                      const std::vector<std::string>& insertionStrings) {
    m_pTarget->LogEvent(dwEventId, insertionStrings);
}

bool CForwardingLauncherEnv::MayWrite(const std::string& strPath) {
    return m_pTarget->MayWrite(strPath);
}

CLauncherEnv::ServiceCall CForwardingLauncherEnv::AskUpdateService(ServiceAnswer* pAnswer,
                                                                   std::string* pstrWhy) {
    return m_pTarget->AskUpdateService(pAnswer, pstrWhy);
}

void CForwardingLauncherEnv::ShowMessage(const std::string& strText) {
    m_pTarget->ShowMessage(strText);
}

int CForwardingLauncherEnv::StartProgram(const std::vector<std::string>& argv) {
    return m_pTarget->StartProgram(argv);
}

void CForwardingLauncherEnv::Checkpoint(const char* pszStep) {
    m_pTarget->Checkpoint(pszStep);
}

// Without this override the wrapper would read the system clock even when its target keeps a time
// of its own.
std::int64_t CForwardingLauncherEnv::Now() {
    return m_pTarget->Now();
}
