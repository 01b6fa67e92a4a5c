// The launcher's catalogue of records: numbering in the importer's style, one insertion
// string per conversion and per place, and the record text as the system log gets it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "launcher/LauncherEvents.h"

namespace {

// The search resumes one character after the last match, so "%%" counts as two of "%".
int CountOf(const std::string& strText, const std::string& strWhat) {
    int nCount = 0;
    for (auto nPos = strText.find(strWhat); nPos != std::string::npos;
         nPos = strText.find(strWhat, nPos + 1)) {
        ++nCount;
    }
    return nCount;
}

TEST(LauncherEventsTest, CatalogueFollowsTheNumberingAndEveryPlaceHasItsString) {
    std::set<std::uint32_t> ids;
    std::uint32_t dwLast = 0;
    for (const CLauncherEvents::Entry& entry : CLauncherEvents::Table()) {
        SCOPED_TRACE(entry.pszSymbol);
        EXPECT_TRUE(ids.insert(entry.dwEventId).second);
        EXPECT_GT(entry.dwEventId & 0xFFFFU, dwLast) << "in the order of their numbers";
        dwLast = entry.dwEventId & 0xFFFFU;
        // 0xC0001807 shifted right by 30 bits gives 3, an error; 0x00001809 gives 0, information.
        EXPECT_EQ(entry.dwEventId >> 30U,
                  entry.wType == CLauncherEvents::EVENTLOG_ERROR_TYPE ? 3U : 0U)
            << "the type in the top two bits";
        EXPECT_TRUE(entry.wType == CLauncherEvents::EVENTLOG_ERROR_TYPE ||
                    entry.wType == CLauncherEvents::EVENTLOG_INFORMATION_TYPE);
        // 0xC0001807 leaves 0x1800 under this mask, which is 0x1000 plus 0x100 times a category of
        // 8.
        EXPECT_EQ((entry.dwEventId & 0xFF00U), 0x1000U + 0x100U * CLauncherEvents::kCategory);
        const int nConversions = CountOf(entry.pszFormat, "%s");
        // Equal counts mean that each percent sign begins a "%s"; a "%d" or "%%" would raise the
        // second count only.
        EXPECT_EQ(nConversions, CountOf(entry.pszFormat, "%"));
        // With three conversions, "%1" to "%3" must occur in both texts and "%4" to "%9" in
        // neither. Searching for "%1" would also match "%10", so the check suits entries of up to
        // nine strings.
        for (int i = 1; i <= 9; ++i) {
            const std::string strPlace = "%" + std::to_string(i);
            EXPECT_EQ(CountOf(entry.pszText, strPlace) > 0, i <= nConversions) << strPlace;
            EXPECT_EQ(CountOf(entry.pszInsertions, strPlace) > 0, i <= nConversions) << strPlace;
        }
        EXPECT_STRNE(entry.pszWhatToDo, "");
    }
    EXPECT_EQ(CLauncherEvents::FormatRecord(CLauncherEvents::kLockTimeout,
                                            {"/srv/.Vardex_Loader.lock", "120", "why"}),
              "0xC0001807 Front-end update: The update lock /srv/.Vardex_Loader.lock was not "
              "obtained within 120 seconds and the installed front-end fails its check: why; "
              "nothing is started.");
}

}  // namespace
