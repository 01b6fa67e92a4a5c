// Writer of the table ImportedPRs: owns the two statements the importer sends to it, one that
// empties the table and one that adds a row of ten values, and executes them on a session it
// does not own.
//
// Writer states (each arrow is made by the function named on it):
//
//   Unbound --SetDatabase(session)--> Bound --SetDatabase(nullptr)--> Unbound
//
// DeleteAll() and Insert() work only while bound; they never commit: whether a statement
// takes effect at once or at the end of a transaction is the session's state.
//
// Batches. By default each INSERT is sent in a call of its own. After SetBatchBounds() with
// more than one statement, Insert() only queues its statement, unchanged, and the queue is
// sent in one call (CTrelliumDB::ExecuteBatch) once it holds nMaxStatements statements or
// nMaxBytes bytes, or when SendPending() is called; a statement that alone exceeds nMaxBytes
// goes alone. Each row stays a statement of its own on the server. Batches are meant for a
// session that CanBatch() and is in a transaction: a failing batch is reported like a
// failing INSERT (0xC0001301 with the texts of the statement that failed) and is only
// undone by the transaction's rollback.
//
//   no rows pending --Insert()--> rows pending --batch full, or SendPending()--> sent
//   rows pending --the batch fails--> no rows pending (reported; roll back)
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class CDBException;
class CTrelliumDB;

class CImportedPRs {
public:
    static constexpr const char* kDeleteStatement = "DELETE FROM ImportedPRs;";
    // Bounds of a batch of INSERT statements; see bench/db for how they were chosen.
    static constexpr std::size_t kBatchStatements = 1000;
    static constexpr std::size_t kBatchBytes = std::size_t{256} * 1024;
    // Asks for the table's columns without rows: reads nothing and changes nothing.
    static constexpr const char* kShapeQuery = "SELECT * FROM ImportedPRs WHERE 1 = 0;";
    // Values an INSERT of Insert() gives the table, in column order.
    static constexpr int kValueCount = 10;

    CImportedPRs();
    CImportedPRs(const CImportedPRs&) = delete;
    CImportedPRs& operator=(const CImportedPRs&) = delete;
    virtual ~CImportedPRs();

    // Binds the writer to an open session (not owned; it must outlive the binding), or
    // unbinds it with nullptr.
    void SetDatabase(CTrelliumDB* pDatabase);

    // Executes "DELETE FROM ImportedPRs;". 0 when done (an already empty table included).
    // 1 when unbound (no report, nothing sent) or when the statement fails: then reported as
    // 0xC0001300 with the database texts; the session stays open and the writer bound.
    int DeleteAll();

    // Inserts one row positionally: "INSERT INTO ImportedPRs VALUES('v0', ..., 'v9');".
    // Each value must arrive with its single quotes already doubled; the writer only adds
    // the enclosing quotes, so a value can only ever be data. 0 when inserted (or, with
    // batches, queued, and the batch it may have completed sent); 1 when unbound (no report)
    // or when the statement or its batch fails (reported as 0xC0001301).
    int Insert(const std::string& str0, const std::string& str1, const std::string& str2,
               const std::string& str3, const std::string& str4, const std::string& str5,
               const std::string& str6, const std::string& str7, const std::string& str8,
               const std::string& str9);

    // Batches of at most nMaxStatements statements and nMaxBytes bytes from the next Insert()
    // on; nMaxStatements 1 (or 0) sends each statement in a call of its own again. Rows
    // still pending are sent first by the caller (SendPending).
    void SetBatchBounds(std::size_t nMaxStatements, std::size_t nMaxBytes);
    // Sends the rows still queued. 0 when there were none or they were inserted; 1 when
    // unbound or when the batch fails (reported as 0xC0001301). The queue is empty after.
    int SendPending();
    // Rows queued and not yet sent.
    std::size_t PendingRows() const { return m_nPending; }
    // The number of the table's columns, read with kShapeQuery (nothing is written). 0 when
    // known; 1 when unbound (error left as it was) or when the query fails (its database
    // texts in *pError). Makes no report.
    int CountColumns(int* pnColumns, CDBException* pError);

    // The names of the table's columns, in order, read with kShapeQuery (nothing is
    // written). 0 when known; 1 when unbound or when the query fails (its texts in *pError).
    // Makes no report.
    int ColumnNames(std::vector<std::string>* pNames, CDBException* pError);

    // The INSERT statement for ten values (quotes already doubled), as Insert() sends it.
    static std::string BuildInsert(const std::string* const (&values)[10]);

private:
    // Executes strSql, nStatements statements, and reports a failure as 0xC0001301.
    int Send(const std::string& strSql, std::size_t nStatements);

    CTrelliumDB* m_pDatabase;
    std::size_t m_nMaxStatements;
    std::size_t m_nMaxBytes;
    std::string m_strPending;
    std::size_t m_nPending;
};
