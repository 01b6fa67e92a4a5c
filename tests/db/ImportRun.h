// Running the importer's import step on a real database: snapshot files written for a test,
// and an application object whose snapshot reader has loaded one.
#pragma once

#include <cstddef>
#include <string>

#include "importer/Kestrin_SS.h"
#include "importer/PlatformImporterEnv.h"
#include "tests/db/TestBackend.h"
#include "tests/support/RecordingEventReporter.h"

namespace dbtest {

// Two rows a previous import left in the table.
inline const Rows kPreviousRows = {{"old-a", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
                                   {"old-b", "1", "2", "3", "4", "5", "6", "7", "8", "9"}};

// A snapshot file of nColumns columns; every field quoted.
std::string CsvOf(const Rows& rows, std::size_t nColumns = 10);

// nRows ten-field rows whose first field is strPrefix and the row's index.
Rows Numbered(std::size_t nRows, const std::string& strPrefix);

// Runs the import step of an importer whose snapshot reader has loaded strCsv from
// "kestrindata.csv" in the working folder. Reports made before the import are dropped; those
// of the import go to the reporter, whichever thread runs it.
class CImportRun {
public:
    CImportRun(CTestBackend& backend, testsupport::CRecordingEventReporter& reporter);
    CKestrin_SSApp& App() { return m_app; }
    int Run(const std::string& strCsv);

private:
    CTestBackend& m_backend;
    testsupport::CRecordingEventReporter& m_reporter;
    CPlatformImporterEnv m_machine;
    CKestrin_SSApp m_app{m_machine};
};

}  // namespace dbtest
