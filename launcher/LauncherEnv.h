// What the launcher needs of the machine, in one place: the settings store and the rights
// on its folders, downloads, flushing files to disk, the system log, messages to the user
// and starting a program.
//
// The launcher reaches the machine only through the CLauncherEnv it is given, so a test can
// hand it one that records calls or makes one of them fail. CPlatformLauncherEnv is the real
// one. The settings calls have the settings store's contract (store/SettingsStore.h),
// always below HKEY_LOCAL_MACHINE. Files of the Downloads folder are reached through
// CDownloadsFolder (launcher/DownloadsFolder.h), which calls Sync() here for every flush.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/SettingsStore.h"

class CLauncherEnv {
public:
    // Owner and rights of one file or folder.
    struct PathAccess {
        std::string strPath;
        mode_t nMode = 0;
        uid_t nOwner = 0;
        gid_t nGroup = 0;
    };

    virtual ~CLauncherEnv();

    // Settings store, as store::CSettingsStore (root HKEY_LOCAL_MACHINE).
    virtual long OpenKey(const std::string& strPath, store::HKEY* phKey) = 0;
    virtual long EnumValue(store::HKEY hKey, std::uint32_t dwIndex, char* pName,
                           std::uint32_t* pcchName, unsigned char* pData,
                           std::uint32_t* pcbData) = 0;
    virtual long QueryDefaultValue(store::HKEY hKey, char* pData, std::int32_t* pcbData) = 0;
    virtual long SetValue(store::HKEY hKey, const std::string& strName, std::uint32_t dwType,
                          const unsigned char* pData, std::uint32_t cbData) = 0;
    virtual long CloseKey(store::HKEY hKey) = 0;

    // Who may change the key at strPath: the owner and rights of its value file (when it
    // has one), of its folder and of every folder above it up to the store's root folder,
    // in that order. kOk, or the store's error when the key cannot be opened or a folder
    // cannot be examined (*pChain is then incomplete).
    virtual long GetKeyWriters(const std::string& strPath, std::vector<PathAccess>* pChain) = 0;
    // Whether the group nGroup has a member other than root and nAccount (listed in the
    // group, or having it as primary group). true when that cannot be told.
    virtual bool GroupHasOtherMembers(gid_t nGroup, uid_t nAccount) = 0;
    // The account the launcher runs as.
    virtual uid_t AccountId() = 0;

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
    // KESTRIN_STRING1, ...).
    virtual void LogEvent(std::uint32_t dwEventId,
                          const std::vector<std::string>& insertionStrings);

    // Shows a warning to the user and returns when it has been closed.
    virtual void ShowMessage(const std::string& strText) = 0;

    // Starts a program without waiting for it. 0 on success, an errno value otherwise.
    virtual int StartProgram(const std::vector<std::string>& argv) = 0;

    // Called as an update passes each of its steps (names in Vardex_Loader.h). Does nothing
    // in the real program; a test uses it to stop a run at a chosen point.
    virtual void Checkpoint(const char* pszStep);
};
