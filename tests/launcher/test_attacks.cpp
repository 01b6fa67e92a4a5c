// What another account of the launcher's users can do to the one who starts it, in process
// with planted files and records: the attack table (AttackTable.h), links at this process's
// temporary names, a Publisher key with any owner or rights, an overlong manifest name, an
// older release offered to repair a copy, a copy others may change, a lock held past the
// wait or something else at its name. Also the order in which an update flushes and records,
// and the clean-up of a killed launcher's temporary files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <map>

#include "launcher/DownloadsFolder.h"
#include "launcher/LauncherSteps.h"
#include "platform/FileLock.h"
#include "platform/PathTrust.h"
#include "tests/launcher/AttackTable.h"
#include "tests/launcher/UpdateFixture.h"
#include "tests/support/Process.h"

namespace {

using testsupport::CUpdateFixture;
using testsupport::FileExists;
using testsupport::ReadFile;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Tests set up files, settings and a published release with the CUpdateFixture helpers, call
// Run(), and judge the launcher by what m_env collected. Those lists are compared whole after
// repeated runs, so they must hold the last run only.
class AttackTest : public CUpdateFixture {
protected:
    // A file outside the Downloads folder that no launcher may touch.
    std::string Precious() const { return m_dir.File("precious.txt"); }
    // Record IDs logged by the last run.
    Strings RecordIds() const {
        // Keeps the text before the first space, so "0xC0001805 Front-end update: ..." becomes
        // "0xC0001805". A record without a space is kept whole, because substr() then runs to the
        // end.
        Strings ids;
        for (const std::string& str : m_env.m_records) {
            ids.push_back(str.substr(0, str.find(' ')));
        }
        return ids;
    }
};

// The attack table (AttackTable.h) in this process: the attacker's commands run as this
// account, the rights she is given are the recording environment's.
class AttackTableTest : public AttackTest,
                        public ::testing::WithParamInterface<testsupport::AttackRow> {
protected:
    static constexpr uid_t kAttacker = 4242;
    static constexpr gid_t kAttackersGroup = 4321;

    class CMachine : public testsupport::CAttackMachine {
    public:
        explicit CMachine(AttackTableTest& test) : m_test(test) {}

        std::string Downloads() const override { return m_test.Downloads(); }
        std::string Precious() const override { return m_test.Precious(); }
        void ClearDownloads() override {
            fs::remove_all(Downloads());
            fs::create_directories(Downloads());
            m_test.m_dir.Write("precious.txt", "precious\n");
        }
        std::string Publish(const std::string& strStamp, const std::string& strName,
                            const std::string& strBody) override {
            std::string strDir = strStamp;
            std::replace(strDir.begin(), strDir.end(), ' ', '_');
            m_strLastPublished = "fe/" + strDir + "/" + strName;
            return m_test.Publish(strStamp, strName, strBody);
        }
        void BreakPublished() override {
            m_test.m_server.WriteDocument(m_strLastPublished, "not what was signed\n");
        }
        void Install(const std::string& strName, const std::string& strStamp,
                     const std::string& strBody) override {
            m_test.Install(strName, strStamp, strBody);
        }
        void KeepCopy(const std::string& strCopy, const std::string& strStamp,
                      const std::string& strFile, const std::string& strBody) override {
            m_test.KeepCopy(strCopy, strStamp, strFile, strBody);
        }
        void SetRecord(const std::string& strName, const std::string& strValue) override {
            m_test.m_env.SetString(kKey, strName, strValue);
        }
        std::string Record(const std::string& strName) override {
            return m_test.m_env.GetString(kKey, strName);
        }
        void AsAttacker(const std::string& strCommand) override {
            testsupport::ProcessOptions options;
            options.strWorkDir = Downloads();
            EXPECT_EQ(testsupport::RunProcess({"/bin/sh", "-c", strCommand}, options).nExitCode, 0)
                << strCommand;
        }
        void LetAttackerChange(const std::string& strKey, Grant grant) override {
            std::vector<CLauncherEnv::PathAccess>& chain = m_test.m_env.KeyWriters(strKey);
            m_saved.emplace(strKey, chain);
            switch (grant) {
                case Grant::kGroupWrite:
                    chain[0].nMode |= S_IWGRP;
                    chain[0].nGroup = kAttackersGroup;
                    m_test.m_env.m_sharedGroups.insert(kAttackersGroup);
                    break;
                case Grant::kAclOnFile:
                    chain[0].aclWriters.push_back({true, false, kAttacker});
                    break;
                case Grant::kAclOnFolder:
                    chain[1].aclWriters.push_back({true, false, kAttacker});
                    break;
            }
        }
        void TakeBack(const std::string& strKey) override {
            const auto it = m_saved.find(strKey);
            if (it != m_saved.end()) {
                m_test.m_env.KeyWriters(strKey) = it->second;
                m_saved.erase(it);
            }
        }
        testsupport::AttackOutcome Start() override {
            m_test.Run();
            testsupport::AttackOutcome outcome;
            const Strings started = m_test.StartedPaths();
            outcome.strStarted = started.empty() ? std::string() : ReadFile(started.back());
            outcome.records = m_test.RecordIds();
            for (const std::string& strMessage : m_test.m_env.m_messages) {
                outcome.strShown += strMessage + "\n";
            }
            outcome.nRequests = static_cast<int>(m_test.m_env.m_requests.size());
            return outcome;
        }

    private:
        AttackTableTest& m_test;
        std::string m_strLastPublished;
        std::map<std::string, std::vector<CLauncherEnv::PathAccess>> m_saved;
    };
};

TEST_P(AttackTableTest, Holds) {
    CMachine machine(*this);
    GetParam().pRun(machine);
}

INSTANTIATE_TEST_SUITE_P(InProcess, AttackTableTest, ::testing::ValuesIn(testsupport::AttackRows()),
                         testsupport::AttackRowName);

// Links at the temporary names this very process would pick, which only an attacker who
// watches it could guess (the table plants the names every launcher writes).
TEST_F(AttackTest, LinksAtThisProcesssTemporaryNamesAreNeverWrittenThrough) {
    const std::string D = Downloads();
    const std::string strPid = std::to_string(::getpid());
    for (const std::string& strName :
         {"Latest.txt." + strPid + ".part", "front.mde." + strPid + ".aaaaaa.part"}) {
        for (const bool bGoodSignature : {false, true}) {
            SCOPED_TRACE(strName + (bGoodSignature ? ", good signature" : ", refused signature"));
            fs::remove_all(D);
            fs::create_directories(D);
            m_dir.Write("precious.txt", "precious\n");
            m_env.SetString(kKey, "AppFile", "");
            m_env.SetString(kKey, "CurrentVersion", "");
            fs::create_symlink(Precious(), D + strName);
            const std::string strBody = Publish("2030-01-01 0000", "front.mde");
            if (!bGoodSignature) {
                m_server.WriteDocument("fe/2030-01-01_0000/front.mde", "not what was signed\n");
            }
            Run();
            EXPECT_EQ(ReadFile(Precious()), "precious\n") << "the link's target is unchanged";
            if (bGoodSignature) {
                EXPECT_EQ(StartedPaths(), Strings{D + "front.mde"});
                EXPECT_EQ(ReadFile(D + "front.mde"), strBody);
            } else {
                EXPECT_EQ(m_env.m_started.size(), 0U);
                EXPECT_EQ(RecordIds(), Strings{"0xC0001805"});
            }
        }
    }
}

TEST_F(AttackTest, InstalledNameOutsideDownloadsIsNeitherKeptNorStarted) {
    m_dir.Write("precious.txt", "precious\n");
    // Gives the file a valid signature for the recorded version and name, so a signature check
    // alone would accept it and only the check of the name can rule it out.
    ASSERT_TRUE(m_key.Sign(Precious(), "version:V1 file:../../precious.txt"));
    m_env.SetString(kKey, "AppFile", "../../precious.txt");
    m_env.SetString(kKey, "CurrentVersion", "V1");
    const std::string strBody = Publish("2030-01-01 0000", "front.mde");
    Run();
    EXPECT_EQ(ReadFile(Precious()), "precious\n");
    EXPECT_EQ(StartedPaths(), Strings{Downloads() + "front.mde"});
    EXPECT_EQ(Record("OldFile1"), "");
    EXPECT_EQ(m_env.m_messages, Strings{});
}

TEST_F(AttackTest, PublisherKeyThatOthersMayChangeIsNotTrusted) {
    constexpr gid_t kShared = 4321;  // a group with members besides root and this account
    constexpr gid_t kOwn = 4322;     // a group of this account alone
    m_env.m_sharedGroups = {kShared};
    struct Case {
        const char* pszWhat;
        std::size_t nIndex;  // 0: the value file, then its folders up to the root
        mode_t nMode;
        uid_t nOwner;
        gid_t nGroup;
        bool bTrusted;
    };
    const Case cases[] = {
        {"as installed", 0, 0644, 0, 0, true},
        {"value file writable by a shared group", 0, 0664, 0, kShared, false},
        {"value file writable by a group of this account alone", 0, 0664, 0, kOwn, true},
        {"value file owned by another account", 0, 0644, 4242, 0, false},
        {"value file owned by this account", 0, 0600, ::geteuid(), 0, true},
        {"value file writable by everybody", 0, 0666, 0, 0, false},
        {"key folder writable by a shared group", 1, 0775, 0, kShared, false},
        {"a folder above writable by everybody", 3, 0777, 0, 0, false},
        {"store root with the sticky bit, writable by everybody", 5, 01777, 0, 0, false},
        {"store root owned by another account", 5, 0755, 4242, 0, false},
    };
    Install("front.mde", "2024-01-01 0000", "installed\n");
    std::vector<CLauncherEnv::PathAccess>& writers = m_env.KeyWriters(kPublisher);
    const auto original = writers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        writers = original;
        ASSERT_LT(c.nIndex, writers.size());
        writers[c.nIndex].nMode = c.nMode;
        writers[c.nIndex].nOwner = c.nOwner;
        writers[c.nIndex].nGroup = c.nGroup;
        Publish("2030-01-01 0000", "front.mde");
        Run();
        if (c.bTrusted) {
            EXPECT_EQ(StartedPaths(), Strings{Downloads() + "front.mde"});
            Install("front.mde", "2024-01-01 0000", "installed\n");
            m_env.SetString(kKey, "OldFile1", "");
            m_env.SetString(kKey, "OldFile2", "");
        } else {
            EXPECT_EQ(m_env.m_started.size(), 0U);
            EXPECT_EQ(m_env.m_requests, Strings{}) << "not even the manifest is fetched";
            EXPECT_EQ(m_env.m_messages, Strings{});
            ASSERT_EQ(m_env.m_records.size(), 1U);
            EXPECT_EQ(m_env.m_records[0],
                      "0xC0001803 Front-end update: The publisher key "
                      "SOFTWARE\\Halvorn\\Trellium\\Publisher is not used: " +
                          writers[c.nIndex].strPath +
                          " can be written by an account other than root and " +
                          std::to_string(::geteuid()) +
                          "; no update is accepted and nothing is started.");
            EXPECT_EQ(ReadFile(Downloads() + "front.mde"), "installed\n");
        }
    }
    // A state key that the launcher's users may write holds no trusted value: one there is
    // not used.
    writers = original;
    m_env.SetString(kKey, "UpdatePublicKey",
                    "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3");
    m_env.RemoveValue(kPublisher, "UpdatePublicKey");
    Run();
    EXPECT_EQ(m_env.m_started.size(), 0U);
    EXPECT_EQ(RecordIds(), Strings{"0xC0001802"});
}

// An update must be recordable before it is installed, including the path under which the new copy
// would later be kept. A refused name leaves AppFile alone, so later starts still find the
// installed copy.
TEST_F(AttackTest, OverlongManifestNameFailsTheCheckAndLaterStartsAreFine) {
    Install("front.mde", "2024-01-01 0000", "installed\n");
    const std::string strFolder = Downloads();
    // The longest previous-copy path that still fits: Downloads, "front", "-", stamp, ".mde".
    const std::size_t nFits = 127 - strFolder.size() - std::string("-2030-01-01 0000.mde").size();
    struct Case {
        std::string strName;
        bool bOk;
    };
    // A dash, the stamp and ".mde" take 20 characters. With a Downloads path of 40, nFits is 127 -
    // 40 - 20 = 67, and 67 letters give a kept path of exactly 127. The accepted case comes last
    // because it replaces front.mde, which the refused cases expect as AppFile.
    const Case cases[] = {
        {std::string(128, 'f'), false},                 // the file name alone
        {std::string(nFits + 1, 'f') + ".mde", false},  // its previous-copy path
        {std::string(nFits, 'f') + ".mde", true},       // exactly fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strName.size());
        Publish("2030-01-01 0000", c.strName);
        Run();
        if (c.bOk) {
            EXPECT_EQ(StartedPaths(), Strings{strFolder + c.strName});
            EXPECT_EQ(Record("AppFile"), c.strName);
        } else {
            EXPECT_EQ(m_env.m_started.size(), 0U);
            EXPECT_EQ(RecordIds(), Strings{"0xC0001801"});
            EXPECT_EQ(Record("AppFile"), "front.mde");
            // The next start with a usable manifest is fine.
            Publish("2024-01-01 0000", "front.mde");
            Run();
            EXPECT_EQ(StartedPaths(), Strings{strFolder + "front.mde"});
            EXPECT_EQ(m_env.m_messages, Strings{});
        }
    }
}

// The length limit belongs to the update, not to every start: the same folder is fine while the
// installed version is current, and stops only an update that needs recording.
TEST_F(AttackTest, LongNamesMatterOnlyToAnUpdateAboutToRecordThem) {
    // An AppDir of 100 characters: it can be recorded, no previous-copy path below it can.
    const std::string strBase = m_dir.File("app/");
    // Pads the folder to 100 characters: a base of 30 gets 70 letters. "/Downloads/" makes it 111,
    // and "front" with the 20-character suffix 136, past the 127 that fit.
    const std::string strLeaf(100 - strBase.size(), 'd');
    const std::string strAppDir = strBase + strLeaf;
    fs::create_directories(strAppDir + "/Downloads");
    m_env.SetString(kKey, "AppDir", strAppDir);
    const std::string strFolder = strAppDir + "/Downloads/";
    ASSERT_TRUE(m_key.Sign(m_dir.Write("app/" + strLeaf + "/Downloads/front.mde", "installed\n"),
                           "version:2024-01-01 0000 file:front.mde"));
    m_env.SetString(kKey, "AppFile", "front.mde");
    m_env.SetString(kKey, "CurrentVersion", "2024-01-01 0000");

    Publish("2024-01-01 0000", "front.mde");  // up to date: it starts
    Run();
    EXPECT_EQ(StartedPaths(), Strings{strFolder + "front.mde"});
    EXPECT_EQ(RecordIds(), Strings{});

    Publish("2030-01-01 0000", "front.mde");  // an update that could not be recorded
    Run();
    EXPECT_EQ(m_env.m_started.size(), 0U);
    EXPECT_EQ(RecordIds(), Strings{"0xC0001801"});
    EXPECT_EQ(Record("CurrentVersion"), "2024-01-01 0000");
}

// The older release is properly signed, so its stamp is what rules it out. Two records are due in
// order: 0xC0001806 for the failing copy, then 0xC0001801 for the manifest that cannot repair it.
// Nothing starts and nothing is replaced.
TEST_F(AttackTest, CopyFailingItsCheckIsNeverRepairedFromAnOlderRelease) {
    Install("front.mde", "2024-06-01 0000", "installed\n");
    m_dir.Write("app/Downloads/front.mde", "tampered\n");
    Publish("2024-01-01 0000", "front.mde", "old release\n");
    Run();
    EXPECT_EQ(m_env.m_started.size(), 0U);
    EXPECT_EQ(RecordIds(), (Strings{"0xC0001806", "0xC0001801"}));
    ASSERT_EQ(m_env.m_records.size(), 2U);
    EXPECT_NE(m_env.m_records[1].find("older than the installed version"), std::string::npos)
        << m_env.m_records[1];
    EXPECT_EQ(Record("CurrentVersion"), "2024-06-01 0000");
    EXPECT_EQ(ReadFile(Downloads() + "front.mde"), "tampered\n");

    // The same stamp repairs it.
    Publish("2024-06-01 0000", "front.mde", "installed\n");
    Run();
    EXPECT_EQ(StartedPaths(), Strings{Downloads() + "front.mde"});
    EXPECT_EQ(ReadFile(Downloads() + "front.mde"), "installed\n");
}

TEST_F(AttackTest, CopyOthersMayChangeIsStartedFromAPrivateVerifiedCopy) {
    // A Downloads folder a shared group may write: what is verified there can be swapped
    // before the opener reads it, so the launcher starts a private copy it verified itself.
    const testsupport::CScopedEnv runtime("XDG_RUNTIME_DIR", m_dir.File("run"));
    fs::create_directories(m_dir.File("run"));
    ASSERT_EQ(::chmod(m_dir.File("run").c_str(), 0700), 0);
    constexpr gid_t kShared = 4242;
    m_env.m_sharedGroups.insert(kShared);
    ASSERT_EQ(::chown(Downloads().c_str(), 0, kShared), 0);
    ASSERT_EQ(::chmod(Downloads().c_str(), 02775), 0);
    Install("front.mde", "2024-01-01 0000", "installed\n");
    Publish("2024-01-01 0000", "front.mde");
    Run();
    const std::string strPrivate =
        m_dir.File("run/Vardex_Loader/" + launcher::FolderDigest(Downloads()) + "/front.mde");
    EXPECT_EQ(StartedPaths(), Strings{strPrivate});
    EXPECT_EQ(ReadFile(strPrivate), "installed\n");
    struct stat st {};
    ASSERT_EQ(::stat(strPrivate.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    // The folder no longer shared: started where it is.
    ASSERT_EQ(::chmod(Downloads().c_str(), 0755), 0);
    Run();
    EXPECT_EQ(StartedPaths(), Strings{Downloads() + "front.mde"});

    // An ACL entry that lets another account write the copy: the private copy again.
    CLauncherEnv::PathAccess facts;
    ASSERT_TRUE(platform::CPathTrust::ReadFacts(Downloads() + "front.mde", false, &facts));
    facts.aclWriters.push_back({true, false, 4343});
    m_env.m_pathFacts[facts.strPath] = facts;
    Run();
    EXPECT_EQ(StartedPaths(), Strings{strPrivate});
    EXPECT_EQ(launcher::ChangeableByOthers(&m_env, Downloads() + "front.mde"),
              Downloads() + "front.mde");

    // A second installation started by the same account: its copy goes to a folder of its
    // own, and the first one's copy, which its opener may still be reading, stays as it was.
    const std::string strOther = m_dir.File("other/Downloads/");
    fs::create_directories(strOther);
    ASSERT_EQ(::chown(strOther.c_str(), 0, kShared), 0);
    ASSERT_EQ(::chmod(strOther.c_str(), 02775), 0);
    ASSERT_TRUE(m_key.Sign(m_dir.Write("other/Downloads/front.mde", "other installation\n"),
                           "version:2024-01-01 0000 file:front.mde"));
    m_env.SetString(kKey, "AppDir", m_dir.File("other"));
    Run();
    ASSERT_EQ(StartedPaths().size(), 1U);
    EXPECT_NE(StartedPaths()[0], strPrivate);
    EXPECT_EQ(ReadFile(StartedPaths()[0]), "other installation\n");
    EXPECT_EQ(ReadFile(strPrivate), "installed\n");
}

// An update is due in both rounds, but none may be made without the lock, so CurrentVersion stays.
// A genuine copy starts without a record; a replaced one does not start, and 0xC0001807 is logged
// alone.
TEST_F(AttackTest, LockHeldPastTheWaitStartsTheInstalledCopyWhenItVerifies) {
    for (const bool bGenuine : {true, false}) {
        SCOPED_TRACE(bGenuine ? "installed copy verifies" : "installed copy replaced");
        Install("front.mde", "2024-01-01 0000", "installed\n");
        if (!bGenuine) {
            m_dir.Write("app/Downloads/front.mde", "planted\n");
        }
        Publish("2030-01-01 0000", "front.mde");
        platform::CFileLock lock;
        // The launcher runs in this same process, so the lock must also exclude a second holder
        // within one process. The second round's ASSERT relies on the first lock ending with its
        // object.
        ASSERT_EQ(lock.Lock(Downloads() + CVardex_LoaderApp::kLockFile, 0),
                  platform::CFileLock::kLocked);
        Run();
        if (bGenuine) {
            EXPECT_EQ(StartedPaths(), Strings{Downloads() + "front.mde"});
            EXPECT_EQ(RecordIds(), Strings{});
        } else {
            EXPECT_EQ(m_env.m_started.size(), 0U);
            EXPECT_EQ(RecordIds(), Strings{"0xC0001807"});
        }
        EXPECT_EQ(m_env.m_messages, Strings{});
        EXPECT_EQ(Record("CurrentVersion"), "2024-01-01 0000");
    }
}

// Something other than a regular file at the update lock's name (a FIFO, a folder, a device)
// is never waited on and never passed over in silence: the start records it at once, and
// starts the installed copy only when it verifies.
TEST_F(AttackTest, NoRegularFileAtTheLockIsRecordedAtOnce) {
    for (const char* pszKind : {"fifo", "folder", "device"}) {
        for (const bool bGenuine : {true, false}) {
            SCOPED_TRACE(std::string(pszKind) +
                         (bGenuine ? ", installed copy verifies" : ", installed copy replaced"));
            Install("front.mde", "2024-01-01 0000", "installed\n");
            if (!bGenuine) {
                m_dir.Write("app/Downloads/front.mde", "planted\n");
            }
            Publish("2030-01-01 0000", "front.mde");
            const std::string strLock = Downloads() + CVardex_LoaderApp::kLockFile;
            // mkfifo(), mkdir() and mknod() fail when the name already exists, and the round would
            // then be skipped below, so anything left at the lock's name goes first.
            fs::remove_all(strLock);
            const std::string strKind = pszKind;
            const int nMade = strKind == "fifo"     ? ::mkfifo(strLock.c_str(), 0666)
                              : strKind == "folder" ? ::mkdir(strLock.c_str(), 0777)
                              : ::geteuid() == 0
                                  ? ::mknod(strLock.c_str(), S_IFCHR | 0666, ::makedev(1, 3))
                                  : -1;
            if (nMade != 0) {
                continue;  // a device needs root
            }
            ::alarm(60);  // a hang fails the test binary instead of stalling it
            Run();
            ::alarm(0);
            // at(0) throws on an empty list, so a start that logged nothing fails the test instead
            // of reading past the end.
            EXPECT_EQ(RecordIds().at(0), "0xC000180D") << m_env.m_records.at(0);
            EXPECT_NE(m_env.m_records.at(0).find(strLock), std::string::npos);
            if (bGenuine) {
                EXPECT_EQ(StartedPaths(), Strings{Downloads() + "front.mde"});
                EXPECT_EQ(RecordIds(), Strings{"0xC000180D"});
            } else {
                EXPECT_EQ(m_env.m_started.size(), 0U);
                EXPECT_EQ(RecordIds(), Strings{"0xC000180D"}) << "one record says why";
            }
            EXPECT_EQ(m_env.m_messages, Strings{});
            EXPECT_EQ(Record("CurrentVersion"), "2024-01-01 0000") << "no update without the lock";
            fs::remove_all(strLock);
        }
    }
}

// Front-end, signature and folder are flushed before AppFile and CurrentVersion are written. A
// crash in between then cannot leave those two naming files that never reached the disk.
TEST_F(AttackTest, UpdateFlushesFilesAndFolderBeforeRecordingThem) {
    Publish("2024-01-01 0100", "front1.mde");
    Run();
    EXPECT_EQ(m_env.m_journal, (Strings{"sync front-end", "sync signature", "sync folder",
                                        "write AppFile", "write CurrentVersion"}));
    Publish("2024-01-02 0100", "front2.mde");
    Run();
    // This update has a copy to keep, so OldFile1 is written too, after the new files are flushed
    // and before the folder is.
    EXPECT_EQ(m_env.m_journal, (Strings{"sync front-end", "sync signature", "write OldFile1",
                                        "sync folder", "write AppFile", "write CurrentVersion"}));
    EXPECT_EQ(StartedPaths(), Strings{Downloads() + "front2.mde"});
}

// A leftover is removed when the process in its name has ended and the file belongs to the
// launcher's account. strDead meets both conditions, strLive fails the first, and strOther, when
// run as root, the second.
TEST_F(AttackTest, TemporariesOfEndedLaunchersAreRemoved) {
    // A process that has ended: its number names no launcher.
    const pid_t ended = ::fork();
    if (ended == 0) {
        ::_exit(0);
    }
    ASSERT_GT(ended, 0);
    // An ended child keeps its process number as a zombie until it is waited for. Reaping it here
    // leaves no process behind the number when the launcher looks.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string strDead = "front.mde." + std::to_string(ended) + ".abcdef.part";
    const std::string strLive = "front.mde." + std::to_string(::getppid()) + ".abcdef.part";
    const std::string strOther = "Latest.txt." + std::to_string(ended) + ".ghijkl.part";
    for (const std::string& strName : {strDead, strLive, strOther}) {
        m_dir.Write("app/Downloads/" + strName, "left behind\n");
    }
    // Only root can give the file to account 4242. Otherwise it stays this account's own and is
    // removed like strDead, so the check below expects it to exist exactly when bCanChown is true.
    const bool bCanChown = ::geteuid() == 0;
    if (bCanChown) {
        ASSERT_EQ(::chown((Downloads() + strOther).c_str(), 4242, 4242), 0);
    }
    Install("front.mde", "2024-01-01 0000", "installed\n");
    Publish("2024-01-01 0000", "front.mde");
    Run();
    EXPECT_FALSE(FileExists(Downloads() + strDead));
    EXPECT_TRUE(FileExists(Downloads() + strLive)) << "its launcher may still be running";
    EXPECT_EQ(FileExists(Downloads() + strOther), bCanChown) << "another account's file";
    EXPECT_EQ(StartedPaths(), Strings{Downloads() + "front.mde"});

    pid_t pid = 0;
    EXPECT_TRUE(CDownloadsFolder::ParseTemporaryName("a.mde.12.abcdef.part", &pid));
    EXPECT_EQ(pid, 12);
    // Each name spoils the accepted form in its own way: no number or letters, five letters
    // instead of six, a number with a letter in it, nothing in front, text after ".part".
    for (const char* pszName : {"a.mde.part", "a.mde.12.abcde.part", "a.mde.x2.abcdef.part",
                                ".12.abcdef.part", "a.mde.12.abcdef.partx"}) {
        EXPECT_FALSE(CDownloadsFolder::ParseTemporaryName(pszName, &pid)) << pszName;
    }
}

}  // namespace
