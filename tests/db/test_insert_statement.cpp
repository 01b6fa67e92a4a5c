// The statements of the ImportedPRs writer, and its behaviour while unbound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "importer/database/ImportedPRs.h"
#include "tests/support/RecordingEventReporter.h"

namespace {

// The INSERT the session prepares takes one parameter per value the writer binds and holds
// no text of its own a value could end: no quote, no placeholder beyond the ten.
TEST(InsertStatementTest, OneParameterPerValueAndNoLiteralInTheText) {
    const std::string strInsert = CImportedPRs::kInsertStatement;
    EXPECT_EQ(std::count(strInsert.begin(), strInsert.end(), '?'),
              static_cast<std::ptrdiff_t>(CImportedPRs::kValueCount));
    EXPECT_EQ(strInsert.find_first_of("'\"\\"), std::string::npos);
    EXPECT_EQ(strInsert.rfind("INSERT INTO ImportedPRs VALUES(", 0), 0U);
    const std::string strDelete = CImportedPRs::kDeleteStatement;
    EXPECT_EQ(strDelete.find_first_of("?'\"\\"), std::string::npos);
}

TEST(InsertStatementTest, UnboundWriterSendsNothingAndReportsNothing) {
    testsupport::CRecordingEventReporter reporter;
    CImportedPRs writer;
    EXPECT_EQ(writer.DeleteAll(), 1);
    EXPECT_EQ(writer.Insert("a", "b", "c", "d", "e", "f", "g", "h", "i", "j"), 1);
    EXPECT_TRUE(reporter.Events().empty());
}

}  // namespace
