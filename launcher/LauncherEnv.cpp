#include "launcher/LauncherEnv.h"

CLauncherEnv::~CLauncherEnv() = default;

void CLauncherEnv::Checkpoint(const char* /*pszStep*/) {}
