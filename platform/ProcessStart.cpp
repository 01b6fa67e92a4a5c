#include "platform/ProcessStart.h"

#include <spawn.h>

#include <cerrno>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace platform {

int CProcessStart::Start(const std::vector<std::string>& argv, pid_t* pnPid) {
    if (argv.empty() || argv[0].empty()) {
        return EINVAL;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& strArg : argv) {
        args.push_back(const_cast<char*>(strArg.c_str()));
    }
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    int nError = ::posix_spawnattr_init(&attr);
    if (nError != 0) {
        return nError;
    }
    nError = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t nPid = -1;
    if (nError == 0) {
        nError = ::posix_spawnp(&nPid, args[0], nullptr, &attr, args.data(), environ);
    }
    ::posix_spawnattr_destroy(&attr);
    if (nError == 0 && pnPid != nullptr) {
        *pnPid = nPid;
    }
    return nError;
}

}  // namespace platform
