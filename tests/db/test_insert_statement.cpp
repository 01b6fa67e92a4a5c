// The statements of the ImportedPRs writer, and its behaviour while unbound.
#include <gtest/gtest.h>

#include <string>

#include "importer/database/ImportedPRs.h"
#include "tests/support/RecordingEventReporter.h"

namespace {

TEST(InsertStatementTest, TenParametersInOrderAndNoValueInTheText) {
    EXPECT_STREQ(CImportedPRs::kInsertStatement,
                 "INSERT INTO ImportedPRs VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
}

TEST(InsertStatementTest, DeleteStatementIsExact) {
    EXPECT_STREQ(CImportedPRs::kDeleteStatement, "DELETE FROM ImportedPRs;");
}

TEST(InsertStatementTest, UnboundWriterSendsNothingAndReportsNothing) {
    testsupport::CRecordingEventReporter reporter;
    CImportedPRs writer;
    EXPECT_EQ(writer.DeleteAll(), 1);
    EXPECT_EQ(writer.Insert("a", "b", "c", "d", "e", "f", "g", "h", "i", "j"), 1);
    EXPECT_TRUE(reporter.Events().empty());
}

}  // namespace
