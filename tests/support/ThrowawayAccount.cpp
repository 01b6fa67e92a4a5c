/*
 * Makes a system account with useradd, which takes root, and holds exclusive flocks as that
 * account from a forked child. The child reports one result per path through one pipe, then blocks
 * on a second until the parent closes it, so the locks last as long as the object. Destroy the
 * locks object before the account, since userdel can refuse a user that still has a running
 * process.
 */
#include "tests/support/ThrowawayAccount.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/Process.h"

namespace testsupport {

namespace {

// useradd, userdel and groupdel exit with 1 or 10 when another process holds the lock of
// /etc/passwd or /etc/group for longer than they wait, as tests making accounts at the same
// time do: such a run is tried again, for at most about 20 s.
int RunAccountTool(const std::vector<std::string>& argv) {
    constexpr int kAttempts = 40;
    int nExitCode = -1;
    for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
        nExitCode = RunProcess(argv).nExitCode;
        if (nExitCode != 1 && nExitCode != 10) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return nExitCode;
}

}  // namespace

CThrowawayAccount::CThrowawayAccount(const std::string& strSupplementaryGroup) {
    if (::geteuid() != 0) {
        return;
    }
    static std::atomic<int> s_nNext{0};
    // The process ID keeps test programs running side by side apart, and the counter separates
    // accounts within one program: process 4321 makes kso4321x0, then kso4321x1.
    m_strName = "kso" + std::to_string(::getpid()) + "x" + std::to_string(s_nNext++);
    std::vector<std::string> argv = {"useradd", "-M", "-U", "-s", "/usr/sbin/nologin"};
    if (!strSupplementaryGroup.empty()) {
        argv.insert(argv.end(), {"-G", strSupplementaryGroup});
    }
    argv.push_back(m_strName);
    if (RunAccountTool(argv) != 0) {
        return;
    }
    // Set before the lookup, so that the destructor removes the account even when getpwnam finds
    // nothing.
    m_bMade = true;
    const struct passwd* pUser = ::getpwnam(m_strName.c_str());
    if (pUser == nullptr) {
        return;
    }
    m_nUid = pUser->pw_uid;
    m_nGid = pUser->pw_gid;
}

CThrowawayAccount::~CThrowawayAccount() {
    if (m_bMade) {
        RunAccountTool({"userdel", m_strName});  // its group of its own goes with it
        if (::getgrnam(m_strName.c_str()) != nullptr) {
            RunAccountTool({"groupdel", m_strName});
        }
    }
}

COutsiderFlocks::COutsiderFlocks(const CThrowawayAccount& account,
                                 const std::vector<std::string>& paths) {
    m_results.assign(paths.size(), EPERM);
    int report[2];
    int release[2];
    if (!account.Ok() || ::pipe(report) != 0) {
        return;
    }
    if (::pipe(release) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(report[0]);
        ::close(release[1]);
        std::vector<int> results(paths.size(), EPERM);
        // The user ID changes last, because after setuid the process no longer has root's right to
        // change its groups.
        if (::setgroups(0, nullptr) == 0 && ::setgid(account.Gid()) == 0 &&
            ::setuid(account.Uid()) == 0) {
            for (std::size_t i = 0; i < paths.size(); ++i) {
                // The descriptor stays open because closing it would drop the lock; the child's
                // exit releases it.
                const int nFd =
                    ::open(paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                results[i] = nFd < 0 ? errno : ::flock(nFd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
            }
        }
        static_cast<void>(::write(report[1], results.data(), results.size() * sizeof(int)));
        char c = 0;
        static_cast<void>(::read(release[0], &c, 1));  // returns once the parent closes
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    m_nRelease = release[1];
    if (m_pid > 0) {
        std::vector<int> results(paths.size(), EPERM);
        const auto nWant = static_cast<ssize_t>(results.size() * sizeof(int));
        // Blocks until the child reports, so the locks are settled when the constructor returns.
        // The parent's own write end is already closed, so a child that dies early gives end of
        // file here, not a hang.
        if (::read(report[0], results.data(), static_cast<std::size_t>(nWant)) == nWant) {
            m_results = results;
        }
    }
    ::close(report[0]);
}

COutsiderFlocks::~COutsiderFlocks() {
    // Closing comes before waitpid: the child's read ends only at end of file, so the other order
    // would wait forever.
    if (m_nRelease >= 0) {
        ::close(m_nRelease);
    }
    if (m_pid > 0) {
        ::waitpid(m_pid, nullptr, 0);
    }
}

}  // namespace testsupport
