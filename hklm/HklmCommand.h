// The settings store's admin command: query, add, delete, import, export and access rights
// of keys below HKEY_LOCAL_MACHINE, with key names written as the Windows reg tool writes
// them ("HKLM\SOFTWARE\..." or "HKEY_LOCAL_MACHINE\SOFTWARE\...").
//
// Run() takes the arguments after the program name and returns the exit status: 0 done,
// 1 failed (a message on standard error says why), 2 wrong usage (usage on standard error).
// Messages never carry value data; query shows the data of values whose names look like a
// password as "(hidden)". A failed import writes nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/RegFile.h"
#include "store/SettingsStore.h"

class CHklmCommand {
public:
    static constexpr mode_t kDefaultKeyMode = 0600;

    int Run(const std::vector<std::string>& args);

    static void PrintUsage(std::FILE* pOut);

    // "HKLM\A\B", "HKEY_LOCAL_MACHINE\A\B" (any letter case, trailing "\" allowed) to "A\B".
    // False for another root.
    static bool ParseKeyName(const std::string& strName, std::string* pstrPath);

    // Whether a value name looks like it holds a password.
    static bool IsSecretName(const std::string& strName);

private:
    struct Options {
        std::vector<std::string> positional;
        std::string strKeyPath;  // of the key the first operand names, for commands on a key
        bool bHaveName = false;  // /v or /ve
        std::string strName;
        bool bAllValues = false;      // /va
        bool bRecursive = false;      // /s
        bool bForce = false;          // /f
        bool bOverwriteFile = false;  // /y
        bool bHaveType = false;
        std::string strType;
        bool bHaveData = false;
        std::string strData;
        bool bHaveMode = false;
        mode_t nMode = kDefaultKeyMode;
    };

    bool ParseOptions(const std::vector<std::string>& args, Options* pOptions);

    int Query(const Options& options);
    int Add(const Options& options);
    int Delete(const Options& options);
    int Import(const Options& options);
    int Export(const Options& options);
    int Chmod(const Options& options);
    int Chown(const Options& options);

    int QueryKey(store::HKEY hKey, const std::string& strPath, const Options& options);
    // false with *pstrError naming the key that cannot be read and why.
    bool ExportKey(store::HKEY hKey, const std::string& strPath, std::string* pstrText,
                   std::string* pstrError);

    static bool ParseMode(const std::string& strText, mode_t* pnMode);
    static std::string ResultText(long nResult);

    int UsageError(const std::string& strWhy);
    int Failure(const std::string& strMessage);
};
