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
// Rows. Every row is one execution of the prepared statement kInsertStatement, its ten
// values bound as character input of their exact byte length: a value is never quoted,
// doubled or escaped, so no text and no server setting can change what is stored. The
// statement is prepared once (PrepareInsert(), after the DELETE; or by the first Insert()).
// When the session takes parameter arrays, Insert() only queues its row and the queue is
// executed as one array once it holds the session's ArrayRows() rows, or when SendPending()
// is called; a failing row is reported with its own diagnostics (0xC0001301) and only
// undone by the transaction's rollback. Without arrays each Insert() executes its row.
//
//   unprepared --PrepareInsert() or the first Insert()--> prepared
//   no rows pending --Insert()--> rows pending --array full, or SendPending()--> executed
//   rows pending --a row fails--> no rows pending (reported; roll back)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class CDBException;
class CTrelliumDB;

class CImportedPRs {
public:
    static constexpr const char* kDeleteStatement = "DELETE FROM ImportedPRs;";
    static constexpr const char* kInsertStatement =
        "INSERT INTO ImportedPRs VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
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

    // Prepares kInsertStatement on the session. 0 when prepared; 1 when unbound (no report)
    // or when the preparation fails (reported as 0xC0001301 with the database texts).
    int PrepareInsert();

    // Inserts one row positionally, the ten values in column order, each exactly as given
    // (the snapshot's text: quotes single, nothing escaped). 0 when inserted (or, with
    // arrays, queued, and the array it may have completed executed); 1 when unbound (no
    // report) or when the row, or a row of its array, fails (reported as 0xC0001301).
    int Insert(const std::string& str0, const std::string& str1, const std::string& str2,
               const std::string& str3, const std::string& str4, const std::string& str5,
               const std::string& str6, const std::string& str7, const std::string& str8,
               const std::string& str9);

    // Executes the rows still queued. 0 when there were none or they were inserted; 1 when
    // unbound or when a row fails (reported as 0xC0001301). The queue is empty after.
    int SendPending();
    // Rows queued and not yet executed.
    std::size_t PendingRows() const { return m_nPending; }
    // The number of the table's columns, read with kShapeQuery (nothing is written). 0 when
    // known; 1 when unbound (error left as it was) or when the query fails (its database
    // texts in *pError). Makes no report.
    int CountColumns(int* pnColumns, CDBException* pError);

private:
    // Reports a failure of the INSERT as 0xC0001301; returns 1.
    static int ReportInsertFailure(const CDBException& error);

    CTrelliumDB* m_pDatabase;
    bool m_bPrepared;
    // The queued rows' values, row after row, and views of them for the session.
    std::vector<std::string> m_pending;
    std::vector<std::string_view> m_views;
    std::size_t m_nPending;
};
