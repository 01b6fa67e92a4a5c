// What an account that is no writer of a key can do to its readers and writers: plant
// something other than a regular file at a name the store opens (where it may write the
// folder), or hold flocks on every folder and file it can read. Neither makes a reader or a
// writer wait; the first is refused at once, the second changes nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "store/KeyLock.h"
#include "store/SettingsStore.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThrowawayAccount.h"

namespace {

using store::CSettingsStore;
using store::HKEY;
using store::HKEY_LOCAL_MACHINE;
namespace fs = std::filesystem;

constexpr const char* kKey = "SOFTWARE\\Halvorn\\Test\\1.0";

// Ends the test binary (a failure, not a hang) when a case waits for longer than any bound
// of the store allows.
class CHangGuard {
public:
    explicit CHangGuard(unsigned nSeconds) { ::alarm(nSeconds); }
    CHangGuard(const CHangGuard&) = delete;
    CHangGuard& operator=(const CHangGuard&) = delete;
    ~CHangGuard() { ::alarm(0); }
};

class StoreStrangerTest : public ::testing::Test {
protected:
    StoreStrangerTest() : m_env("HKLM_ROOT", m_dir.File("hklm")) {}

    // The key with one value, written by this account with the given rights.
    static void MakeKey(mode_t nMode) {
        HKEY hKey = 0;
        ASSERT_EQ(CSettingsStore::CreateKey(HKEY_LOCAL_MACHINE, kKey, nMode, &hKey),
                  CSettingsStore::kOk);
        ASSERT_EQ(Set(hKey, "Server", "before"), CSettingsStore::kOk);
        CSettingsStore::CloseKey(hKey);
    }
    static long Set(HKEY hKey, const std::string& strName, const std::string& strText) {
        const std::string strData = strText + std::string(1, '\0');
        return CSettingsStore::SetValue(hKey, strName, store::REG_SZ,
                                        reinterpret_cast<const unsigned char*>(strData.data()),
                                        static_cast<std::uint32_t>(strData.size()));
    }
    static std::string Get(const std::string& strName) {
        HKEY hKey = 0;
        if (CSettingsStore::OpenKey(HKEY_LOCAL_MACHINE, kKey, &hKey) != CSettingsStore::kOk) {
            return "(cannot open)";
        }
        std::string strData;
        const long nResult = CSettingsStore::QueryValue(hKey, strName, nullptr, &strData);
        CSettingsStore::CloseKey(hKey);
        return nResult == CSettingsStore::kOk ? strData.substr(0, strData.find('\0')) : "(missing)";
    }
    std::string KeyFolder() const { return m_dir.File("hklm/SOFTWARE/Halvorn/Test/1.0"); }

    testsupport::CTempDir m_dir;
    testsupport::CScopedEnv m_env;
};

enum class Kind { kFifo, kFolder, kDevice, kSocket };

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kFifo:
            return "FIFO";
        case Kind::kFolder:
            return "folder";
        case Kind::kDevice:
            return "device";
        case Kind::kSocket:
            return "socket";
    }
    return "?";
}

// Puts a FIFO, folder, device (the null device, root only) or listening-less socket at
// strPath. false when this account cannot make that kind.
bool Plant(Kind kind, const std::string& strPath) {
    fs::remove_all(strPath);
    switch (kind) {
        case Kind::kFifo:
            return ::mkfifo(strPath.c_str(), 0666) == 0;
        case Kind::kFolder:
            return ::mkdir(strPath.c_str(), 0777) == 0;
        case Kind::kDevice:
            return ::geteuid() == 0 &&
                   ::mknod(strPath.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
        case Kind::kSocket: {
            const int nFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (nFd < 0 || strPath.size() >= sizeof(address.sun_path)) {
                if (nFd >= 0) {
                    ::close(nFd);
                }
                return false;
            }
            std::memcpy(address.sun_path, strPath.c_str(), strPath.size() + 1);
            const bool bBound =
                ::bind(nFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
            ::close(nFd);  // the name stays, with no one listening
            return bBound;
        }
    }
    return false;
}

// Something other than a regular file at the value file's or the lock file's name: every
// open of the value file and every write is refused at once with kErrInvalidData, and a
// reader of a key whose lock name is taken still reads it (readers never lock).
TEST_F(StoreStrangerTest, NoRegularFileAtAStoreNameIsRefusedAtOnce) {
    struct Case {
        const char* pszName;
        long nOpen;   // OpenKey of the key
        long nWrite;  // SetValue on a handle opened before the plant
        long nLock;   // the writers' lock alone
    };
    const std::vector<Case> cases = {
        {"values.reg", CSettingsStore::kErrInvalidData, CSettingsStore::kErrInvalidData,
         CSettingsStore::kOk},
        {store::CKeyLock::kLockFileName, CSettingsStore::kOk, CSettingsStore::kErrInvalidData,
         CSettingsStore::kErrInvalidData},
    };
    const CHangGuard guard(60);
    for (const Case& c : cases) {
        for (const Kind kind : {Kind::kFifo, Kind::kFolder, Kind::kDevice, Kind::kSocket}) {
            SCOPED_TRACE(std::string(KindName(kind)) + " at " + c.pszName);
            fs::remove_all(m_dir.File("hklm"));
            MakeKey(0644);
            HKEY hBefore = 0;
            ASSERT_EQ(CSettingsStore::OpenKey(HKEY_LOCAL_MACHINE, kKey, &hBefore),
                      CSettingsStore::kOk);
            if (!Plant(kind, KeyFolder() + "/" + c.pszName)) {
                CSettingsStore::CloseKey(hBefore);
                continue;  // a device needs root
            }
            HKEY hKey = 0;
            EXPECT_EQ(CSettingsStore::OpenKey(HKEY_LOCAL_MACHINE, kKey, &hKey), c.nOpen);
            if (c.nOpen == CSettingsStore::kOk) {
                EXPECT_EQ(Get("Server"), "before");
                CSettingsStore::CloseKey(hKey);
            }
            EXPECT_EQ(Set(hBefore, "Server", "after"), c.nWrite);
            EXPECT_EQ(CSettingsStore::DeleteValue(hBefore, "Server"), c.nWrite);
            EXPECT_EQ(CSettingsStore::SetKeyAccess(hBefore, 0640, static_cast<uid_t>(-1),
                                                   static_cast<gid_t>(-1)),
                      c.nWrite);
            CSettingsStore::CloseKey(hBefore);
            store::CKeyWriteLocks locks;
            EXPECT_EQ(CSettingsStore::LockKeysForWrite({kKey}, &locks), c.nLock);
            EXPECT_EQ(locks.Count(), c.nLock == CSettingsStore::kOk ? 1U : 0U);
        }
    }
}

// An account that may read every folder and file of a key, but write none, holds an
// exclusive flock on each of them, from the store's root down to the value file: the key is
// read, written, given a subkey and deleted as if nothing were held, and the writers' lock
// file is one the account cannot even open.
TEST_F(StoreStrangerTest, OutsiderHoldingFlocksOnEveryFolderAndFileBlocksNobody) {
    const testsupport::CThrowawayAccount outsider;
    if (!outsider.Ok()) {
        GTEST_SKIP() << "a throwaway account needs root";
    }
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
    for (const mode_t nMode : {0644U, 0664U, 0600U}) {
        SCOPED_TRACE("key mode 0" + std::to_string(nMode >> 6) + std::to_string((nMode >> 3) & 7) +
                     std::to_string(nMode & 7));
        fs::remove_all(m_dir.File("hklm"));
        MakeKey(nMode);
        const std::string strRoot = m_dir.File("hklm");
        const std::vector<std::string> paths = {strRoot,
                                                strRoot + "/SOFTWARE",
                                                strRoot + "/SOFTWARE/Halvorn",
                                                strRoot + "/SOFTWARE/Halvorn/Test",
                                                KeyFolder(),
                                                KeyFolder() + "/values.reg",
                                                KeyFolder() + "/" + store::CKeyLock::kLockFileName};
        const testsupport::COutsiderFlocks flocks(outsider, paths);
        const std::vector<int>& results = flocks.Results();
        ASSERT_EQ(results.size(), paths.size());
        for (std::size_t i = 0; i + 3 < paths.size(); ++i) {
            EXPECT_EQ(results[i], 0) << paths[i] << ": " << std::strerror(results[i]);
        }
        // The key's folder and value file are the outsider's to lock when it may read them.
        const int nReadable = (nMode & 0004) != 0 ? 0 : EACCES;
        EXPECT_EQ(results[paths.size() - 3], nReadable);
        EXPECT_EQ(results[paths.size() - 2], nReadable);
        EXPECT_EQ(results.back(), EACCES) << "only writers may open the lock file";

        const CHangGuard guard(60);
        EXPECT_EQ(Get("Server"), "before");
        HKEY hKey = 0;
        ASSERT_EQ(CSettingsStore::OpenKey(HKEY_LOCAL_MACHINE, kKey, &hKey), CSettingsStore::kOk);
        EXPECT_EQ(Set(hKey, "Server", "after"), CSettingsStore::kOk);
        EXPECT_EQ(CSettingsStore::SetKeyAccess(hKey, nMode, 0, 0), CSettingsStore::kOk);
        HKEY hSub = 0;
        EXPECT_EQ(CSettingsStore::CreateKey(hKey, "Sub", 0644, &hSub), CSettingsStore::kOk);
        EXPECT_EQ(Set(hSub, "A", "1"), CSettingsStore::kOk);
        CSettingsStore::CloseKey(hSub);
        EXPECT_EQ(CSettingsStore::DeleteKey(hKey, "Sub"), CSettingsStore::kOk);
        CSettingsStore::CloseKey(hKey);
        EXPECT_EQ(Get("Server"), "after");
        store::CKeyWriteLocks locks;
        EXPECT_EQ(CSettingsStore::LockKeysForWrite({kKey}, &locks), CSettingsStore::kOk);
    }
}

// The lock file gets read and write bits for exactly the classes that may write the key,
// with the key's owner and group, and follows the key's rights when they change.
TEST_F(StoreStrangerTest, LockFileRightsFollowWhoMayWriteTheKey) {
    struct Case {
        mode_t nKeyMode;
        mode_t nLockMode;
    };
    const std::vector<Case> cases = {{0600, 0600}, {0644, 0600}, {0640, 0600},
                                     {0664, 0660}, {0666, 0666}, {0444, 0000}};
    for (const Case& c : cases) {
        SCOPED_TRACE("key mode " + std::to_string(c.nKeyMode));
        EXPECT_EQ(store::CKeyLock::LockModeFor(c.nKeyMode), c.nLockMode);
    }
    MakeKey(0664);
    const std::string strLock = KeyFolder() + "/" + store::CKeyLock::kLockFileName;
    struct stat st {};
    ASSERT_EQ(::lstat(strLock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660U);
    HKEY hKey = 0;
    ASSERT_EQ(CSettingsStore::OpenKey(HKEY_LOCAL_MACHINE, kKey, &hKey), CSettingsStore::kOk);
    ASSERT_EQ(
        CSettingsStore::SetKeyAccess(hKey, 0644, static_cast<uid_t>(-1), static_cast<gid_t>(-1)),
        CSettingsStore::kOk);
    CSettingsStore::CloseKey(hKey);
    ASSERT_EQ(::lstat(strLock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U) << "the group may no longer write the key";
}

// An account that may write a key (its group may) opens the lock file and holds its lock
// for good. Root takes the key back with a change of rights: the lock held for the whole wait
// is taken over, the lock file is made anew with the new rights, and from then on the old
// descriptor keeps nobody out while the account cannot open the new file.
TEST_F(StoreStrangerTest, LockHeldForGoodIsTakenOverWhenRootChangesTheRights) {
    const testsupport::CThrowawayAccount writer;
    if (!writer.Ok()) {
        GTEST_SKIP() << "a throwaway account needs root";
    }
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
    MakeKey(0664);
    HKEY hKey = 0;
    ASSERT_EQ(CSettingsStore::OpenKey(HKEY_LOCAL_MACHINE, kKey, &hKey), CSettingsStore::kOk);
    ASSERT_EQ(CSettingsStore::SetKeyAccess(hKey, 0664, 0, writer.Gid()), CSettingsStore::kOk);
    const std::string strLock = KeyFolder() + "/" + store::CKeyLock::kLockFileName;
    const testsupport::COutsiderFlocks held(writer, {strLock});
    ASSERT_EQ(held.Results(), std::vector<int>{0}) << "a writer of the key may lock it";

    const CHangGuard guard(60);
    EXPECT_EQ(CSettingsStore::SetKeyAccess(hKey, 0644, 0, 0), CSettingsStore::kOk)
        << "root takes the lock over";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Set(hKey, "Server", "after"), CSettingsStore::kOk);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
        << "the old descriptor keeps nobody out";
    CSettingsStore::CloseKey(hKey);
    EXPECT_EQ(Get("Server"), "after");
    struct stat st {};
    ASSERT_EQ(::lstat(strLock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(st.st_gid, 0U);
    const testsupport::COutsiderFlocks again(writer, {strLock});
    EXPECT_EQ(again.Results(), std::vector<int>{EACCES}) << "no writer any more";
}

}  // namespace
