/*
 * Supplies the default behaviour of the launcher's environment, for calls that a derived
 * environment may leave as they are.
 */
#include "launcher/LauncherEnv.h"

#include <unistd.h>

#include "launcher/LauncherEvents.h"

CLauncherEnv::~CLauncherEnv() = default;

bool CLauncherEnv::Sync(int nFd, const char* /*pszWhat*/) {
    return ::fsync(nFd) == 0;
}

std::vector<std::string> CLauncherEnv::TakeProxyFailure() {
    return {};
}

void CLauncherEnv::LogEvent(std::uint32_t dwEventId,
                            const std::vector<std::string>& insertionStrings) {
    // Every record passed on here is marked as an error, whatever its own type.
    LogRecord(true, CLauncherEvents::FormatRecord(dwEventId, insertionStrings));
}

void CLauncherEnv::Checkpoint(const char* /*pszStep*/) {}
