// One open key of the settings store, for reading string values the way the importer does:
// by walking the key's values in order with a 128-character name buffer and a 128-byte data
// buffer, and comparing names exactly.
#pragma once

#include <string>

#include "store/SettingsStore.h"

class CRegistry {
public:
    CRegistry();
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;
    virtual ~CRegistry();

    // Closes any open key, then opens strKeyPath below HKEY_LOCAL_MACHINE of the store whose
    // root folder is strStoreRoot. 0 on success, 1 on failure (no report; the object stays
    // closed).
    int Open(const std::string& strStoreRoot, const std::string& strKeyPath);
    // Closes the key if open. Harmless twice.
    void Close();
    // Reads the value named exactly strName into strValue. 0 when found, 1 when not.
    // Closed: returns 1 without a report and without touching strValue. Otherwise strValue is
    // emptied first; a value that is absent or longer than 127 characters makes report
    // 0xC0001500 (name, key path, root handle) and leaves strValue empty.
    int ReadString(const std::string& strName, std::string& strValue);
    // As ReadString() for a value that may be left out: 0 when found, 2 when absent (no
    // report, strValue empty), 1 after report 0xC0001500 when present but too long.
    int ReadOptionalString(const std::string& strName, std::string& strValue);
    // Whether the open key's files can be read by accounts other than their owner (group or
    // others). A closed key, or one whose rights cannot be read, counts as not private.
    bool IsReadableByOthers() const;

    const std::string& GetKeyPath() const { return m_strKeyPath; }

private:
    enum class ELookup { Found, Absent, TooLong };
    // Finds the value named exactly strName; its text goes to strValue when found.
    ELookup Lookup(const std::string& strName, std::string& strValue) const;
    void ReportUnreadable(const std::string& strName) const;

    bool m_bOpen;
    std::string m_strKeyPath;
    store::HKEY m_hKey;
};
