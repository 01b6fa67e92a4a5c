// The importer's ODBC session to the data source "Vardex".
#pragma once

#include <string>

class CTrelliumDB {
public:
    CTrelliumDB();
    CTrelliumDB(const CTrelliumDB&) = delete;
    CTrelliumDB& operator=(const CTrelliumDB&) = delete;
    virtual ~CTrelliumDB();

    // 0 when open, 1 when not (reported as 0xC0001600).
    int OpenSession(const std::string& strUid, const std::string& strPwd,
                    const std::string& strServer, const std::string& strAddress);
    // Executes one statement; throws CDBException on failure.
    void ExecuteDirect(const std::string& strSql);
    bool BeginTransaction();
    bool CommitTransaction();
    bool RollbackTransaction();
    void CloseSession();
};
