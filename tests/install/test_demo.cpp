// The README's main job, scripts/demo.sh, run against this build: it must end well and show
// what it promises (the three success records, 300 rows, the verified update starting the
// opener), with the passwords hidden, and leave nothing behind.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::CTempDir;
using testsupport::ProcessOptions;
using testsupport::RunProcess;

TEST(DemoTest, MainJobImportsAndUpdatesOnTheEmbeddedDefault) {
    CTempDir tmp;
    ProcessOptions options;
    options.extraEnv = {{"KESTRIN_DEMO_PREBUILT", "1"},
                        {"KESTRIN_BUILD_DIR", KESTRIN_BINARY_DIR},
                        {"TMPDIR", tmp.Path()}};
    options.nTimeoutMs = 240000;
    const auto result =
        RunProcess({"bash", std::string(KESTRIN_SOURCE_DIR) + "/scripts/demo.sh"}, options);
    ASSERT_FALSE(result.bTimedOut);
    ASSERT_EQ(result.nExitCode, 0) << result.strStdout << result.strStderr;

    const std::string& strOut = result.strStdout;
    const auto posOf = [&](const std::string& strText) { return strOut.find(strText); };
    const auto nStored = posOf("0x0000120A HTTP download");
    const auto nRead = posOf("0x00001106 Snapshot file: 300 data rows");
    const auto nCommitted = posOf("0x00001403 Import: The import has been committed: 300 rows.");
    ASSERT_NE(nStored, std::string::npos) << strOut;
    ASSERT_NE(nRead, std::string::npos) << strOut;
    ASSERT_NE(nCommitted, std::string::npos) << strOut;
    EXPECT_LT(nStored, nRead);
    EXPECT_LT(nRead, nCommitted);
    EXPECT_EQ(strOut.find(" 0xC0"), std::string::npos) << "an error was reported:\n" << strOut;
    EXPECT_NE(posOf("Rows: 300"), std::string::npos);
    EXPECT_NE(posOf("Field9 = Steps:"), std::string::npos);
    EXPECT_NE(posOf("Kestrin_Pwd    REG_SZ    (hidden)"), std::string::npos);
    EXPECT_NE(posOf("manifest signature: verified with key ID "), std::string::npos) << strOut;
    EXPECT_NE(posOf("demo opener: asked to open "), std::string::npos) << strOut;
    EXPECT_NE(posOf("Vardex_FE-2026-11-02 1730.mde"), std::string::npos);
    EXPECT_NE(posOf("CurrentVersion    REG_SZ    2026-12-21 0800"), std::string::npos);

    // The demo folder, its nginx and its log receiver are gone.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

}  // namespace
