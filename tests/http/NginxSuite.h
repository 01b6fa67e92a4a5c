// Fixture of the tests that download from one real nginx, started once for the whole suite:
// Suite (the test class itself, derived from CNginxSuite<Suite>) provides
// "static void Configure(testsupport::CNginxServer& server)", which writes the documents
// and the server configuration before the start. A suite whose nginx did not start fails
// each of its tests. Every test has a fresh temporary folder and a recording reporter.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/NginxServer.h"
#include "tests/support/RecordingEventReporter.h"
#include "tests/support/TempDir.h"

template <typename Suite>
class CNginxSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pServer = std::make_unique<testsupport::CNginxServer>();
        Suite::Configure(*s_pServer);
        s_bStarted = s_pServer->Start();
    }
    static void TearDownTestSuite() { s_pServer.reset(); }

    void SetUp() override {
        if (!s_bStarted) {
            GTEST_FAIL() << "nginx did not start";
        }
    }

    static inline std::unique_ptr<testsupport::CNginxServer> s_pServer;
    static inline bool s_bStarted = false;

    testsupport::CTempDir m_dir;
    testsupport::CRecordingEventReporter m_reporter;
};
