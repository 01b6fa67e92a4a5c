// The launcher's real environment: the machine-wide settings store, the HTTP client in its
// silent build with bounded waits, fsync, the system log, the GTK warning dialog (standard
// error without a display) and posix_spawnp in a session of its own.
#pragma once

#include "launcher/LauncherEnv.h"

class CPlatformLauncherEnv : public CLauncherEnv {
public:
    // Bounds of every download: connecting, and each single wait for bytes.
    static constexpr int kConnectTimeoutMs = 10000;
    static constexpr int kReceiveTimeoutMs = 30000;
    // The launcher's identity in the system log.
    static constexpr const char* kLogIdentity = "Vardex_Loader";

    CPlatformLauncherEnv();
    CPlatformLauncherEnv(int nConnectTimeoutMs, int nReceiveTimeoutMs);
    ~CPlatformLauncherEnv() override;

    long OpenKey(const std::string& strPath, store::HKEY* phKey) override;
    long EnumValue(store::HKEY hKey, std::uint32_t dwIndex, char* pName, std::uint32_t* pcchName,
                   unsigned char* pData, std::uint32_t* pcbData) override;
    long QueryDefaultValue(store::HKEY hKey, char* pData, std::int32_t* pcbData) override;
    long SetValue(store::HKEY hKey, const std::string& strName, std::uint32_t dwType,
                  const unsigned char* pData, std::uint32_t cbData) override;
    long CloseKey(store::HKEY hKey) override;
    long GetKeyWriters(const std::string& strPath, std::vector<PathAccess>* pChain) override;
    bool GroupHasOtherMembers(gid_t nGroup, uid_t nAccount) override;
    uid_t AccountId() override;

    // The body reaches nOutputFd through its /proc/self/fd name, so the file written is
    // always the one the caller created, whatever the Downloads folder holds by then.
    int Download(const std::string& strServer, const std::string& strCAFile,
                 const std::string& strPath, int nOutputFd, std::uint64_t nMaxBytes) override;
    std::vector<std::string> TakeProxyFailure() override;

    void LogRecord(bool bError, const std::string& strText) override;
    void LogEvent(std::uint32_t dwEventId,
                  const std::vector<std::string>& insertionStrings) override;

    // Caption: the executable's name without extension ("Vardex_Loader" before Run()).
    void ShowMessage(const std::string& strText) override;

    int StartProgram(const std::vector<std::string>& argv) override;

private:
    int m_nConnectTimeoutMs;
    int m_nReceiveTimeoutMs;
    std::vector<std::string> m_proxyFailure;  // of the last Download()
};
