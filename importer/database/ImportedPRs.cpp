#include "importer/database/ImportedPRs.h"

#include "importer/database/DBException.h"
#include "importer/database/TrelliumDB.h"
#include "importer/reports/LogEvent.h"

CImportedPRs::CImportedPRs()
    : m_pDatabase(nullptr), m_nMaxStatements(1), m_nMaxBytes(0), m_nPending(0) {}

CImportedPRs::~CImportedPRs() = default;

void CImportedPRs::SetDatabase(CTrelliumDB* pDatabase) {
    m_pDatabase = pDatabase;
}

int CImportedPRs::DeleteAll() {
    if (m_pDatabase == nullptr) {
        return 1;
    }
    try {
        m_pDatabase->ExecuteDirect(kDeleteStatement);
    } catch (const CDBException& error) {
        LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_TABLE_WRITER, DB_DELETE_FAILED, "%s%s",
                 error.m_strStateText.c_str(), error.m_strMessageText.c_str());
        return 1;
    }
    return 0;
}

int CImportedPRs::CountColumns(int* pnColumns, CDBException* pError) {
    if (m_pDatabase == nullptr) {
        return 1;
    }
    try {
        SQLSMALLINT nColumns = 0;
        m_pDatabase->ExecuteDirect(kShapeQuery, &nColumns);
        *pnColumns = nColumns;
    } catch (const CDBException& error) {
        *pError = error;
        return 1;
    }
    return 0;
}

int CImportedPRs::ColumnNames(std::vector<std::string>* pNames, CDBException* pError) {
    if (m_pDatabase == nullptr) {
        return 1;
    }
    try {
        m_pDatabase->ResultColumnNames(kShapeQuery, pNames);
    } catch (const CDBException& error) {
        *pError = error;
        return 1;
    }
    return 0;
}

std::string CImportedPRs::BuildInsert(const std::string* const (&values)[10]) {
    static constexpr const char kHead[] = "INSERT INTO ImportedPRs VALUES(";
    std::size_t nSize = sizeof(kHead) + 2;
    for (int i = 0; i < 10; ++i) {
        nSize += values[i]->size() + 4;
    }
    std::string strSql;
    strSql.reserve(nSize);
    strSql += kHead;
    for (int i = 0; i < 10; ++i) {
        if (i > 0) {
            strSql += ", ";
        }
        strSql += '\'';
        strSql += *values[i];
        strSql += '\'';
    }
    strSql += ");";
    return strSql;
}

void CImportedPRs::SetBatchBounds(std::size_t nMaxStatements, std::size_t nMaxBytes) {
    m_nMaxStatements = nMaxStatements > 1 ? nMaxStatements : 1;
    m_nMaxBytes = nMaxBytes;
}

int CImportedPRs::Send(const std::string& strSql, std::size_t nStatements) {
    try {
        if (nStatements == 1) {
            m_pDatabase->ExecuteDirect(strSql);
        } else {
            m_pDatabase->ExecuteBatch(strSql, nStatements);
        }
    } catch (const CDBException& error) {
        LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_TABLE_WRITER, DB_INSERT_FAILED, "%s%s",
                 error.m_strStateText.c_str(), error.m_strMessageText.c_str());
        return 1;
    }
    return 0;
}

int CImportedPRs::SendPending() {
    if (m_pDatabase == nullptr) {
        return 1;
    }
    if (m_nPending == 0) {
        return 0;
    }
    const std::size_t nStatements = m_nPending;
    m_nPending = 0;
    const int nResult = Send(m_strPending, nStatements);
    m_strPending.clear();
    return nResult;
}

int CImportedPRs::Insert(const std::string& str0, const std::string& str1, const std::string& str2,
                         const std::string& str3, const std::string& str4, const std::string& str5,
                         const std::string& str6, const std::string& str7, const std::string& str8,
                         const std::string& str9) {
    if (m_pDatabase == nullptr) {
        return 1;
    }
    const std::string* const values[10] = {&str0, &str1, &str2, &str3, &str4,
                                           &str5, &str6, &str7, &str8, &str9};
    if (m_nMaxStatements <= 1) {
        return Send(BuildInsert(values), 1);
    }
    const std::string strSql = BuildInsert(values);
    if (m_nPending > 0 && m_strPending.size() + strSql.size() > m_nMaxBytes && SendPending() != 0) {
        return 1;
    }
    m_strPending += strSql;
    ++m_nPending;
    if (m_nPending >= m_nMaxStatements || m_strPending.size() >= m_nMaxBytes) {
        return SendPending();
    }
    return 0;
}
