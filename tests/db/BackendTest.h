// Fixture of the tests that run against a real database: one CTestBackend per test, and a
// recording reporter. A back-end that is not available skips the test, unless the run
// demands it (KESTRIN_REQUIRE_PG=1 for PostgreSQL, KESTRIN_REQUIRE_MARIADB=1 for MariaDB), in which
// case the test fails.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/db/TestBackend.h"
#include "tests/support/RecordingEventReporter.h"

namespace dbtest {

class CBackendTest : public testing::TestWithParam<EBackend> {
protected:
    void SetUp() override;
    // Prepares the back-end again in a fresh folder, with extra data-source lines, or
    // without the data source at all.
    bool PrepareWith(const std::string& strDsnExtra, bool bRegister = true);

    std::unique_ptr<CTestBackend> m_pBackend;
    testsupport::CRecordingEventReporter m_reporter;
};

std::string ParamName(const testing::TestParamInfo<EBackend>& info);

}  // namespace dbtest
