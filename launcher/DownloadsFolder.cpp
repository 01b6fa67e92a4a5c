/*
 * Carries out the launcher's file operations relative to one folder descriptor, which Open() must
 * set first. Rename() and Remove() both ask Look() what a name is before they act, and Look() in
 * turn refuses names that are not plain. CreateTemporary() builds the names that
 * ParseTemporaryName() later takes apart, so the two must change together;
 * RemoveStaleTemporaries() depends on that match to find leftovers. IsSameFile() lets a caller tie
 * a name back to a descriptor it already holds.
 */
#include "launcher/DownloadsFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

#include "launcher/LauncherEnv.h"

namespace {

constexpr const char* kTemporarySuffix = ".part";
constexpr std::size_t kRandomChars = 6;
constexpr int kCreateAttempts = 16;

bool IsDigits(const std::string& strText) {
    // At most ten digits, so std::stoll in ParseTemporaryName() cannot throw for a number out of
    // range.
    if (strText.empty() || strText.size() > 10) {
        return false;
    }
    for (const char c : strText) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::string RandomChars() {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string strText;
    for (std::size_t i = 0; i < kRandomChars; ++i) {
        // The size less one leaves out the terminating NUL, so the index covers just the 62
        // letters and digits.
        strText += kAlphabet[randombytes_uniform(sizeof(kAlphabet) - 1)];
    }
    return strText;
}

}  // namespace

CDownloadsFolder::CDownloadsFolder(CLauncherEnv* pEnv) : m_pEnv(pEnv) {}

bool CDownloadsFolder::Open(const std::string& strPath) {
    m_strPath = strPath;
    m_fd.Reset(::open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return m_fd.IsOpen();
}

bool CDownloadsFolder::IsPlainName(const std::string& strName) {
    return !strName.empty() && strName != "." && strName != ".." &&
           strName.find('/') == std::string::npos && strName.find('\0') == std::string::npos;
}

std::string CDownloadsFolder::NameOf(const std::string& strPath) const {
    // With the folder "/d/", "/d/a.mde" gives "a.mde", while "/d/" itself and "/d/x/a.mde" give an
    // empty string.
    if (strPath.size() <= m_strPath.size() ||
        strPath.compare(0, m_strPath.size(), m_strPath) != 0) {
        return std::string();
    }
    std::string strName = strPath.substr(m_strPath.size());
    return IsPlainName(strName) ? strName : std::string();
}

CDownloadsFolder::Entry CDownloadsFolder::Look(const std::string& strName) const {
    if (!IsPlainName(strName)) {
        return Entry::kOther;
    }
    struct stat st {};
    if (::fstatat(m_fd.Get(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A failure other than a missing entry counts as kOther, so Rename() and Remove() refuse
        // the name instead of taking it for absent.
        return errno == ENOENT ? Entry::kMissing : Entry::kOther;
    }
    return S_ISREG(st.st_mode) ? Entry::kRegularFile : Entry::kOther;
}

int CDownloadsFolder::CreateTemporary(const std::string& strTarget, std::string* pstrName) {
    // sodium_init() returns 1 when the library is already initialised, so only a negative value is
    // a failure. It has to come before RandomChars() draws its numbers.
    if (!m_fd.IsOpen() || !IsPlainName(strTarget) || sodium_init() < 0) {
        return -1;
    }
    for (int nTry = 0; nTry < kCreateAttempts; ++nTry) {
        const std::string strName =
            strTarget + "." + std::to_string(::getpid()) + "." + RandomChars() + kTemporarySuffix;
        const int nFd = ::openat(m_fd.Get(), strName.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (nFd >= 0) {
            *pstrName = strName;
            return nFd;
        }
        // Only a name already taken is worth another draw; other errors, such as a full disk or a
        // denied permission, end the attempts at once.
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

int CDownloadsFolder::OpenForReading(const std::string& strName) const {
    if (!m_fd.IsOpen() || !IsPlainName(strName)) {
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting when the name is a FIFO without a writer. The type is
    // then checked on the descriptor, so a later change of the name does not matter.
    const int nFd = ::openat(m_fd.Get(), strName.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (nFd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(nFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(nFd);
        return -1;
    }
    return nFd;
}

int CDownloadsFolder::Rename(const std::string& strFrom, const std::string& strTo) {
    if (!m_fd.IsOpen() || !IsPlainName(strTo)) {
        return EPERM;
    }
    switch (Look(strFrom)) {
        case Entry::kMissing:
            return ENOENT;
        case Entry::kOther:
            return EPERM;
        case Entry::kRegularFile:
            break;
    }
    return ::renameat(m_fd.Get(), strFrom.c_str(), m_fd.Get(), strTo.c_str()) == 0 ? 0 : errno;
}

bool CDownloadsFolder::Remove(const std::string& strName) {
    switch (Look(strName)) {
        case Entry::kMissing:
            return true;
        case Entry::kOther:
            return false;
        case Entry::kRegularFile:
            break;
    }
    // An entry that vanishes between Look() and this call still counts as removed.
    return ::unlinkat(m_fd.Get(), strName.c_str(), 0) == 0 || errno == ENOENT;
}

bool CDownloadsFolder::IsSameFile(const std::string& strName, int nFd) const {
    struct stat entry {};
    struct stat open {};
    // Device and inode together identify a file, so another hard link to it matches as well, but a
    // symbolic link to it does not.
    return IsPlainName(strName) &&
           ::fstatat(m_fd.Get(), strName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(nFd, &open) == 0 && entry.st_dev == open.st_dev && entry.st_ino == open.st_ino;
}

bool CDownloadsFolder::Sync() {
    return m_fd.IsOpen() && m_pEnv->Sync(m_fd.Get(), "folder");
}

bool CDownloadsFolder::ParseTemporaryName(const std::string& strName, pid_t* pPid) {
    const std::string strSuffix = kTemporarySuffix;
    // A name that passes has at least 14 characters, which keeps nRandom at 3 or more and the
    // index arithmetic below from wrapping.
    if (strName.size() <= strSuffix.size() + kRandomChars + 2 ||
        strName.compare(strName.size() - strSuffix.size(), strSuffix.size(), strSuffix) != 0) {
        return false;
    }
    const std::string::size_type nRandom = strName.size() - strSuffix.size() - kRandomChars;
    if (strName[nRandom - 1] != '.') {
        return false;
    }
    // For "a.mde.12.AbCdEf.part", nRandom is 9 and the dot before it is at 8; the search backwards
    // from 7 finds the dot at 5, leaving "12" as the PID. A dot at 0 would mean an empty target
    // name.
    const std::string::size_type nPidDot = strName.rfind('.', nRandom - 2);
    if (nPidDot == std::string::npos || nPidDot == 0) {
        return false;
    }
    const std::string strPid = strName.substr(nPidDot + 1, nRandom - 1 - nPidDot - 1);
    if (!IsDigits(strPid)) {
        return false;
    }
    *pPid = static_cast<pid_t>(std::stoll(strPid));
    return *pPid > 0;
}

std::vector<std::string> CDownloadsFolder::RegularFiles() const {
    std::vector<std::string> names;
    if (!m_fd.IsOpen()) {
        return names;
    }
    // fdopendir() takes over its descriptor and closedir() closes it, so m_fd itself cannot be
    // handed over. Opening "." anew also gives each listing its own read position, starting at the
    // first entry.
    const int nListFd = ::openat(m_fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nListFd < 0) {
        return names;
    }
    DIR* pDir = ::fdopendir(nListFd);
    if (pDir == nullptr) {
        ::close(nListFd);
        return names;
    }
    while (const struct dirent* pEntry = ::readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        // Look() also drops "." and "..", which are not plain names.
        if (Look(strName) == Entry::kRegularFile) {
            names.push_back(strName);
        }
    }
    ::closedir(pDir);
    return names;
}

void CDownloadsFolder::RemoveStaleTemporaries() {
    if (!m_fd.IsOpen()) {
        return;
    }
    const int nListFd = ::openat(m_fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nListFd < 0) {
        return;
    }
    DIR* pDir = ::fdopendir(nListFd);
    if (pDir == nullptr) {
        ::close(nListFd);
        return;
    }
    std::vector<std::string> stale;
    const uid_t nAccount = m_pEnv->AccountId();
    while (const struct dirent* pEntry = ::readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        pid_t pid = 0;
        struct stat st {};
        // The PID in a name means something only for a regular file owned by this account; other
        // entries are passed over before any process is probed.
        if (!ParseTemporaryName(strName, &pid) ||
            ::fstatat(m_fd.Get(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != nAccount) {
            continue;
        }
        // A launcher still running (or any process under that number that this account
        // cannot signal) keeps its files.
        if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) {
            // Signal 0 only tests whether the process exists. If the PID has since been given to
            // another process, the file stays until a later call. Names are collected first, so
            // the folder is not changed while it is being read.
            stale.push_back(strName);
        }
    }
    ::closedir(pDir);
    for (const std::string& strName : stale) {
        // A failed delete is ignored: the file keeps its temporary name, so a later call can find
        // it again.
        static_cast<void>(::unlinkat(m_fd.Get(), strName.c_str(), 0));
    }
}
