// Writer of the table ImportedPRs: empties it, inserts one row of ten values.
#pragma once

#include <string>

class CTrelliumDB;

class CImportedPRs {
public:
    CImportedPRs();
    virtual ~CImportedPRs();

    void SetDatabase(CTrelliumDB* pDatabase);
    int DeleteAll();
    int Insert(const std::string& str0, const std::string& str1, const std::string& str2,
               const std::string& str3, const std::string& str4, const std::string& str5,
               const std::string& str6, const std::string& str7, const std::string& str8,
               const std::string& str9);

private:
    CTrelliumDB* m_pDatabase;
};
