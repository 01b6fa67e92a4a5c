// Report call sites as the programs write them. Built as is it must compile; built with one of
// the CASE_... macros defined it holds one call whose strings do not match its report and must
// not compile (tests/compile/CMakeLists.txt runs each).
#include <string>

#include "importer/reports/LogEvent.h"
#include "launcher/LauncherEvents.h"

void ImporterCallSites(const std::string& strName, int nLine) {
    LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_OPEN_FAILED, "%s", strName.c_str());
    LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SETTINGS, SETTINGS_KEY_UNOPENED, "%s%d", strName.c_str(),
             nLine);
    LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_IMPORT, SOCKETS_FAILED, "");
#if defined(CASE_IMPORTER_TOO_FEW)
    LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SETTINGS, SETTINGS_KEY_UNOPENED, "%s", strName.c_str());
#elif defined(CASE_IMPORTER_TOO_MANY)
    LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_OPEN_FAILED, "%s%s", strName.c_str(),
             strName.c_str());
#elif defined(CASE_IMPORTER_TEXT_FOR_A_NUMBER)
    LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SETTINGS, SETTINGS_KEY_UNOPENED, "%s%d", strName.c_str(),
             strName.c_str());
#elif defined(CASE_IMPORTER_STRING_OBJECT)
    LogEvent(EVENTLOG_ERROR_TYPE, CATEGORY_SNAPSHOT_FILE, CSV_OPEN_FAILED, "%s", strName);
#endif
}

std::string LauncherCallSites(const std::string& strWhy) {
    std::string strOut =
        CLauncherEvents::FormatRecord(CLauncherEvents::kLockTimeout, {"/srv/.lock", "120", strWhy});
#if defined(CASE_LAUNCHER_TOO_FEW)
    strOut += CLauncherEvents::FormatRecord(CLauncherEvents::kLockTimeout, {"/srv/.lock", "120"});
#elif defined(CASE_LAUNCHER_TOO_MANY)
    strOut += CLauncherEvents::FormatRecord(CLauncherEvents::kLockTimeout,
                                            {"/srv/.lock", "120", strWhy, strWhy});
#endif
    return strOut;
}
