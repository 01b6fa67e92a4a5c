#include "launcher/LauncherEnv.h"

#include <unistd.h>

#include "launcher/LauncherEvents.h"

CLauncherEnv::~CLauncherEnv() = default;

bool CLauncherEnv::Sync(int nFd, const char* /*pszWhat*/) {
    return ::fsync(nFd) == 0;
}

void CLauncherEnv::LogEvent(std::uint32_t dwEventId,
                            const std::vector<std::string>& insertionStrings) {
    LogRecord(CLauncherEvents::IsError(dwEventId),
              CLauncherEvents::FormatRecord(dwEventId, insertionStrings));
}

void CLauncherEnv::Checkpoint(const char* /*pszStep*/) {}
