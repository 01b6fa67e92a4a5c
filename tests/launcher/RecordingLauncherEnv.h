// A launcher environment for tests: an in-memory settings store whose writes can be made to
// fail by value name, with the owner and rights of each key's files (and of chosen files
// outside the store) set by the test, downloads either real (the HTTP client with short time
// limits, forwarded to a real environment) or served from a folder of documents without any server
// (UseDocuments()), real flushes, and messages, log records and program starts recorded instead of
// shown, sent or run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/LauncherEnv.h"
#include "launcher/PlatformLauncherEnv.h"

namespace testsupport {

class CRecordingLauncherEnv : public CForwardingLauncherEnv {
public:
    CRecordingLauncherEnv();
    ~CRecordingLauncherEnv() override;

    ValueRead ReadValue(const std::string& strPath, const std::string& strName,
                        std::string* pstrValue) override;
    long WriteValue(const std::string& strPath, const std::string& strName,
                    const std::string& strValue) override;
    long GetKeyWriters(const std::string& strPath, std::vector<PathAccess>* pChain) override;
    // The real chain, with the entries m_pathFacts holds in place of theirs.
    bool GetPathWriters(const std::string& strPath, std::vector<PathAccess>* pChain,
                        std::string* pstrFailed) override;
    bool GroupHasOtherMembers(gid_t nGroup, uid_t nAccount) override;
    uid_t AccountId() override;
    int Download(const std::string& strServer, const std::string& strCAFile,
                 const std::string& strPath, int nOutputFd, std::uint64_t nMaxBytes) override;
    bool Sync(int nFd, const char* pszWhat) override;
    void LogRecord(bool bError, const std::string& strText) override;
    // The record's text, recorded by LogRecord().
    void LogEvent(std::uint32_t dwEventId,
                  const std::vector<std::string>& insertionStrings) override;
    bool MayWrite(const std::string& strPath) override;
    // No service unless m_strServiceSocket names one; then the real exchange with it.
    ServiceCall AskUpdateService(ServiceAnswer* pAnswer, std::string* pstrWhy) override;
    void ShowMessage(const std::string& strText) override;
    int StartProgram(const std::vector<std::string>& argv) override;
    void Checkpoint(const char* pszStep) override;

    // Downloads from strServer are answered from the files below strRoot (the request path
    // appended to it): 200 with the file's bytes, 404 when there is no such regular file,
    // CHttpGet::kErrBody when it is larger than allowed. No server is needed; downloads from
    // any other server stay real.
    void UseDocuments(const std::string& strServer, const std::string& strRoot) {
        m_strDocumentServer = strServer;
        m_strDocumentRoot = strRoot;
    }

    // Store contents. Values keep the order in which they were first set.
    void SetString(const std::string& strKey, const std::string& strName,
                   const std::string& strValue);
    void SetRaw(const std::string& strKey, const std::string& strName, const std::string& strData);
    void SetDefault(const std::string& strKey, const std::string& strValue);
    void RemoveValue(const std::string& strKey, const std::string& strName);
    // The value's text up to its NUL; "<missing>" when absent.
    std::string GetString(const std::string& strKey, const std::string& strName) const;

    // Writes of these value names fail with access denied.
    std::set<std::string> m_failWrites;
    // What GetKeyWriters() reports for the key strKey, for a test to change: the value file
    // "/hklm/<key's folders>/values.reg", then its folders up to the root "/hklm", all
    // root's and writable by root alone until changed.
    std::vector<PathAccess>& KeyWriters(const std::string& strKey);
    // Facts GetPathWriters() reports for these paths instead of the file system's.
    std::map<std::string, PathAccess> m_pathFacts;
    // Groups that have members besides root and the launcher's account.
    std::set<gid_t> m_sharedGroups;
    // Called at every checkpoint, after it is recorded (when set).
    std::function<void(const char*)> m_onCheckpoint;
    // What MayWrite() says of every path.
    bool m_bMayWrite = true;
    // The update service's socket; "" for none.
    std::string m_strServiceSocket;
    // Result of StartProgram (0: started).
    int m_nStartResult = 0;

    std::vector<std::string> m_messages;
    std::vector<std::vector<std::string>> m_started;
    std::vector<std::string> m_requests;  // request paths, in order
    std::vector<std::string> m_steps;     // checkpoints passed
    // Flushes and writes in order: "sync <what>" and "write <value name>".
    std::vector<std::string> m_journal;
    std::vector<std::string> m_records;  // system-log records, in order

private:
    struct Key {
        bool bHasDefault = false;
        std::string strDefault;
        std::vector<std::pair<std::string, std::string>> values;  // name, raw data
    };
    static std::string Fold(const std::string& strPath);
    int ServeDocument(const std::string& strPath, int nOutputFd, std::uint64_t nMaxBytes) const;

    std::map<std::string, Key> m_keys;                            // by folded path
    std::map<std::string, std::vector<PathAccess>> m_keyWriters;  // by folded path
    std::string m_strDocumentServer;
    std::string m_strDocumentRoot;
    CPlatformLauncherEnv m_http;
};

}  // namespace testsupport
