// What the launcher needs of the machine, in one place: the settings store and the rights
// on its folders, downloads, flushing files to disk, the system log, messages to the user
// and starting a program.
//
// The launcher reaches the machine only through the CLauncherEnv it is given, so a test can
// hand it one that records calls or makes one of them fail. CPlatformLauncherEnv is the real
// one; CForwardingLauncherEnv passes every call on to another environment, so a wrapper
// overrides only the calls it changes (the check's environment, the tests' recording one).
// The settings calls read and write single string values of the settings store
// (store/SettingsStore.h), always below HKEY_LOCAL_MACHINE. Files of the Downloads folder are
// reached through CDownloadsFolder (launcher/DownloadsFolder.h), which calls Sync() here for every
// flush.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "platform/EventCatalogue.h"
#include "platform/PathTrust.h"
#include "store/SettingsStore.h"

class CLauncherEnv {
public:
    // Owner, rights and ACL write grants of one file or folder.
    using PathAccess = platform::PathFacts;

    virtual ~CLauncherEnv();

    // What ReadValue() found: the value read, no such key or value, or a value that exists
    // but cannot be read (its data does not fit), which an optional setting must not take for
    // an absent one.
    enum class ValueRead { kRead, kAbsent, kUnreadable };

    // The string value strName of the key strPath below HKEY_LOCAL_MACHINE. Values are found
    // by exact name among the key's values; "(Default)" names the key's unnamed value; data
    // of more than 128 bytes cannot be read (kUnreadable); the text ends at the first NUL.
    // *pstrValue is set only with kRead. Keys are never created or locked.
    virtual ValueRead ReadValue(const std::string& strPath, const std::string& strName,
                                std::string* pstrValue) = 0;
    // Writes strValue as the string value strName of the existing key strPath (never
    // created). The store's result: kOk, or its error (nothing written).
    virtual long WriteValue(const std::string& strPath, const std::string& strName,
                            const std::string& strValue) = 0;

    // Who may change the key at strPath: the owner, rights and ACL write grants of its value
    // file (when it has one), of its folder and of every folder above it up to the store's
    // root folder, in that order. kOk, or the store's error when the key cannot be opened or a
    // folder cannot be examined (*pChain is then incomplete).
    virtual long GetKeyWriters(const std::string& strPath, std::vector<PathAccess>* pChain) = 0;
    // Who may change the file strPath (absolute): the owner, rights and ACL write grants of
    // the file and of every folder above it up to "/", in that order, links not followed (a
    // link is an entry of its own). false when one cannot be examined: *pstrFailed names it
    // and *pChain holds those before it.
    virtual bool GetPathWriters(const std::string& strPath, std::vector<PathAccess>* pChain,
                                std::string* pstrFailed);
    // Whether the group nGroup has a member other than root, nAccount and the update
    // service's account (listed in the group, or having it as primary group). true when that
    // cannot be told.
    virtual bool GroupHasOtherMembers(gid_t nGroup, uid_t nAccount) = 0;
    // The account the launcher runs as.
    virtual uid_t AccountId() = 0;

    // The accounts besides root whose changes the launcher trusts: its own (AccountId()) and
    // the update service's, "vardex" (or the account VARDEX_SERVICE_ACCOUNT names), when that
    // account exists.
    std::vector<uid_t> TrustedAccounts();
    // Whether the key at strPath can be changed by no account but root and TrustedAccounts()
    // (the rule of platform/PathTrust.h over GetKeyWriters() and GroupHasOtherMembers()):
    // kOk with the verdict in *pVerdict; kErrNotFound when the key does not exist; the
    // store's error when it cannot be examined.
    long CheckKeyTrust(const std::string& strPath, platform::TrustVerdict* pVerdict);

    // One HTTP GET without credentials into the file open for writing as nOutputFd (which
    // stays open; the body starts at its beginning and the file is cut to the body's
    // length). Returns the HTTP status (200: the body is stored) or a negative code; a body
    // larger than nMaxBytes fails. Every wait is bounded. For an https:// server, strCAFile
    // names the only CAs trusted ("" for the system's trust store).
    virtual int Download(const std::string& strServer, const std::string& strCAFile,
                         const std::string& strPath, int nOutputFd, std::uint64_t nMaxBytes) = 0;
    // When the last Download() failed at the proxy the environment names (https_proxy,
    // http_proxy, ...): the three insertion strings of the record kProxyFailed (the proxy as
    // host:port, the URL, what failed), never a credential; otherwise empty. Forgets them.
    // Default: always empty.
    virtual std::vector<std::string> TakeProxyFailure();

    // Flushes the file or folder open as nFd to disk (fsync). pszWhat names it for tests:
    // "front-end", "signature", "manifest" or "folder". true on success.
    virtual bool Sync(int nFd, const char* pszWhat);

    // One record in the system log under the launcher's identity ("Vardex_Loader"):
    // strText is the whole record text, an error when bError. Never fails towards the caller.
    virtual void LogRecord(bool bError, const std::string& strText) = 0;
    // One of the launcher's records (launcher/LauncherEvents.def) with its insertion
    // strings. By default its text goes to LogRecord(); the real environment sends the
    // journal's fields with it as well (MESSAGE_ID, KESTRIN_EVENT_ID, KESTRIN_CATEGORY,
    // KESTRIN_STRING1, ... and KESTRIN_STRING_A, ...).
    virtual void LogEvent(std::uint32_t dwEventId,
                          const std::vector<std::string>& insertionStrings);
    // One record of the launcher's catalogue (CLauncherEvents::k...) through LogEvent():
    // compiles only with as many strings as the record has places.
    template <std::size_t N>
    void Report(events::EventId<N> eventId, const std::string (&insertionStrings)[N]) {
        LogEvent(eventId.dwValue, std::vector<std::string>(std::begin(insertionStrings),
                                                           std::end(insertionStrings)));
    }
    // What LogEvent() does by default: the record's text to LogRecord(), as an error.
    void LogEventText(std::uint32_t dwEventId, const std::vector<std::string>& insertionStrings);

    // Whether the account running the launcher may write the file or folder strPath (for a
    // folder: create and remove files in it).
    virtual bool MayWrite(const std::string& strPath) = 0;

    // What the update service answered (launcher/UpdateService.h): whether the installed
    // front-end is current and may be started, and the messages for the user, in order.
    struct ServiceAnswer {
        bool bStart = false;
        std::vector<std::string> messages;
        // Not to be started because the update server could not be asked, and why (a
        // launcher with StartWhenOffline may then start a verified installed copy).
        bool bOffline = false;
        std::string strOfflineWhy;
    };
    enum class ServiceCall {
        kAnswered,   // *pAnswer holds the answer
        kNoService,  // nobody listens at the service's socket
        kBroken,     // the service was reached but gave no complete answer in time
    };
    // Asks the update service for an update. *pstrWhy says why it gave no answer.
    virtual ServiceCall AskUpdateService(ServiceAnswer* pAnswer, std::string* pstrWhy) = 0;

    // Shows a warning to the user and returns when it has been closed.
    virtual void ShowMessage(const std::string& strText) = 0;

    // Starts a program without waiting for it. 0 on success, an errno value otherwise.
    virtual int StartProgram(const std::vector<std::string>& argv) = 0;

    // Called as an update passes each of its steps (names in Vardex_Loader.h). Does nothing
    // in the real program; a test uses it to stop a run at a chosen point.
    virtual void Checkpoint(const char* pszStep);

    // The time now, in seconds since 1970 (UTC): the system's clock by default. Signed
    // manifests expire against it.
    virtual std::int64_t Now();
};

// Passes every call on to the environment given (not owned, never null), which a derived
// class may change afterwards with SetTarget().
class CForwardingLauncherEnv : public CLauncherEnv {
public:
    explicit CForwardingLauncherEnv(CLauncherEnv* pTarget) : m_pTarget(pTarget) {}

    ValueRead ReadValue(const std::string& strPath, const std::string& strName,
                        std::string* pstrValue) override;
    long WriteValue(const std::string& strPath, const std::string& strName,
                    const std::string& strValue) override;
    long GetKeyWriters(const std::string& strPath, std::vector<PathAccess>* pChain) override;
    bool GetPathWriters(const std::string& strPath, std::vector<PathAccess>* pChain,
                        std::string* pstrFailed) override;
    bool GroupHasOtherMembers(gid_t nGroup, uid_t nAccount) override;
    uid_t AccountId() override;
    int Download(const std::string& strServer, const std::string& strCAFile,
                 const std::string& strPath, int nOutputFd, std::uint64_t nMaxBytes) override;
    std::vector<std::string> TakeProxyFailure() override;
    bool Sync(int nFd, const char* pszWhat) override;
    void LogRecord(bool bError, const std::string& strText) override;
    void LogEvent(std::uint32_t dwEventId,
                  const std::vector<std::string>& insertionStrings) override;
    bool MayWrite(const std::string& strPath) override;
    ServiceCall AskUpdateService(ServiceAnswer* pAnswer, std::string* pstrWhy) override;
    void ShowMessage(const std::string& strText) override;
    int StartProgram(const std::vector<std::string>& argv) override;
    void Checkpoint(const char* pszStep) override;
    std::int64_t Now() override;

protected:
    CLauncherEnv* Target() const { return m_pTarget; }
    void SetTarget(CLauncherEnv* pTarget) { m_pTarget = pTarget; }

private:
    CLauncherEnv* m_pTarget;
};
