// A real second account for tests that act as someone else on this machine: a user with a
// group of its own (and, when asked, a second member of another group), made with useradd
// and removed with userdel when the object goes away. Needs root; Ok() tells whether the
// account exists.
//
// COutsiderFlocks holds flocks as such an account: a child process that takes on the
// account's IDs opens each path (read-only, without following a link or blocking) and locks
// it exclusively, the way any account that may read a file or folder can, and holds what it
// got until the object goes away. Nothing the child runs comes from the checkout.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class CThrowawayAccount {
public:
    // strSupplementaryGroup: an existing group the account also joins ("" for none).
    explicit CThrowawayAccount(const std::string& strSupplementaryGroup = "");
    CThrowawayAccount(const CThrowawayAccount&) = delete;
    CThrowawayAccount& operator=(const CThrowawayAccount&) = delete;
    ~CThrowawayAccount();

    bool Ok() const { return m_bMade; }
    const std::string& Name() const { return m_strName; }
    uid_t Uid() const { return m_nUid; }
    gid_t Gid() const { return m_nGid; }

private:
    std::string m_strName;
    uid_t m_nUid = 0;
    gid_t m_nGid = 0;
    bool m_bMade = false;
};

class COutsiderFlocks {
public:
    COutsiderFlocks(const CThrowawayAccount& account, const std::vector<std::string>& paths);
    COutsiderFlocks(const COutsiderFlocks&) = delete;
    COutsiderFlocks& operator=(const COutsiderFlocks&) = delete;
    ~COutsiderFlocks();

    // For each path: 0 when the account holds its lock, else the errno of the open or lock.
    const std::vector<int>& Results() const { return m_results; }

private:
    pid_t m_pid = -1;
    int m_nRelease = -1;  // closing it lets the child end
    std::vector<int> m_results;
};

}  // namespace testsupport
