#include "tests/launcher/AttackTable.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/Vardex_Loader.h"
#include "tests/support/TempDir.h"

namespace testsupport {

CAttackMachine::~CAttackMachine() = default;

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr const char* kStateKey = CVardex_LoaderApp::kSettingsKey;
constexpr const char* kPublisherKey = CVardex_LoaderApp::kPublisherKey;

const char* GrantName(CAttackMachine::Grant grant) {
    switch (grant) {
        case CAttackMachine::Grant::kGroupWrite:
            return "her group may write it";
        case CAttackMachine::Grant::kAclOnFile:
            return "an ACL entry on its value file";
        case CAttackMachine::Grant::kAclOnFolder:
            return "an ACL entry on its folder";
    }
    return "";
}

// Links at every name the launcher writes or used to write, then a download that is refused
// and one that verifies: no link is written through; a verified front-end replaces the link.
void LinksAtTheNamesTheLauncherWrites(CAttackMachine& machine) {
    const std::string D = machine.Downloads();
    for (const bool bGoodSignature : {false, true}) {
        for (const char* pszName : {"front.mde.download", "front.mde.download.minisig",
                                    "Latest.txt", "front.mde", "front.mde.minisig"}) {
            SCOPED_TRACE(std::string(pszName) +
                         (bGoodSignature ? ", good signature" : ", refused signature"));
            machine.ClearDownloads();
            machine.SetRecord("AppFile", "");
            machine.SetRecord("CurrentVersion", "");
            machine.AsAttacker("ln -s '" + machine.Precious() + "' '" + pszName + "'");
            const std::string strBody = machine.Publish("2030-01-01 0000", "front.mde");
            if (!bGoodSignature) {
                machine.BreakPublished();
            }
            const AttackOutcome outcome = machine.Start();
            EXPECT_EQ(ReadFile(machine.Precious()), "precious\n") << "the link's target";
            if (bGoodSignature) {
                EXPECT_EQ(outcome.strStarted, strBody);
                EXPECT_EQ(ReadFile(D + "front.mde"), strBody);
                EXPECT_FALSE(fs::is_symlink(D + "front.mde"));
            } else {
                EXPECT_EQ(outcome.strStarted, "");
                EXPECT_EQ(outcome.records, Strings{"0xC0001805"});
                EXPECT_EQ(outcome.strShown, "") << "a refused download shows nothing";
            }
        }
    }
}

// Previous-copy records naming files elsewhere, links or folders: dropped from the record
// and left alone; the update goes on.
void PreviousCopyRecordsElsewhere(CAttackMachine& machine) {
    const std::string D = machine.Downloads();
    const std::string P = machine.Precious();
    struct Case {
        const char* pszWhat;
        std::string strOld1;
        std::string strOld2;
        std::string strOld2After;
    };
    const Case cases[] = {
        {"older copy outside", "", P, ""},
        {"older copy through ..", "", D + "../../precious.txt", ""},
        {"older copy a link", "", D + "link.mde", ""},
        {"older copy a folder", "", D + "folder", ""},
        {"newer copy outside", P, "", ""},
        {"newer copy a link", D + "link.mde", "", ""},
        {"both outside", P, D + "link.mde", ""},
        {"newer outside, older good", P, D + "front-V1.mde", D + "front-V1.mde"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        machine.ClearDownloads();
        machine.AsAttacker("mkdir folder && ln -s '" + P + "' link.mde");
        machine.KeepCopy("front-V1.mde", "V1", "front.mde", "copy 1\n");
        machine.Install("front.mde", "V2", "body 2\n");
        machine.SetRecord("OldFile1", c.strOld1);
        machine.SetRecord("OldFile2", c.strOld2);
        const std::string strBody = machine.Publish("2030-01-01 0000", "front.mde");
        const AttackOutcome outcome = machine.Start();
        EXPECT_EQ(ReadFile(P), "precious\n");
        EXPECT_TRUE(fs::is_symlink(D + "link.mde"));
        EXPECT_TRUE(fs::is_directory(D + "folder"));
        EXPECT_EQ(outcome.strStarted, strBody) << "the update goes on";
        EXPECT_NE(outcome.strShown.find("The old version has been renamed to"), std::string::npos)
            << outcome.strShown;
        EXPECT_EQ(ReadFile(D + "front.mde"), strBody);
        EXPECT_EQ(machine.Record("OldFile1"), D + "front-V2.mde");
        EXPECT_EQ(machine.Record("OldFile2"), c.strOld2After);
        EXPECT_EQ(ReadFile(D + "front-V2.mde"), "body 2\n");
    }
}

// The installed copy replaced in the shared folder: not started, not kept, and the published
// one fetched again.
void InstalledCopyReplaced(CAttackMachine& machine) {
    const std::string D = machine.Downloads();
    for (const bool bUpToDate : {true, false}) {
        SCOPED_TRACE(bUpToDate ? "up to date" : "update due");
        machine.ClearDownloads();
        machine.SetRecord("OldFile1", "");
        machine.SetRecord("OldFile2", "");
        machine.Install("front.mde", "2024-01-01 0000", "genuine\n");
        const std::string strBody =
            machine.Publish(bUpToDate ? "2024-01-01 0000" : "2030-01-01 0000", "front.mde",
                            bUpToDate ? "genuine\n" : "");
        machine.AsAttacker("rm -f front.mde && echo 'planted by another account' > front.mde");
        const AttackOutcome outcome = machine.Start();
        EXPECT_EQ(outcome.strStarted, strBody);
        EXPECT_EQ(ReadFile(D + "front.mde"), strBody) << "the published one, downloaded again";
        EXPECT_EQ(machine.Record("OldFile1"), "") << "the failing copy is not kept";
        EXPECT_EQ(outcome.strShown, "");
        EXPECT_EQ(outcome.records, Strings{"0xC0001806"});
        if (outcome.nRequests >= 0) {
            EXPECT_EQ(outcome.nRequests, 3);
        }
    }
}

// A start that the untrusted key named by strRecord ended at once: nothing started, shown or
// fetched (where the machine counts requests), the installed copy and its record unchanged.
void ExpectEndedByUntrustedKey(CAttackMachine& machine, const AttackOutcome& outcome,
                               const std::string& strRecord) {
    EXPECT_EQ(outcome.strStarted, "");
    EXPECT_EQ(outcome.records, Strings{strRecord});
    EXPECT_EQ(outcome.strShown, "");
    if (outcome.nRequests >= 0) {
        EXPECT_EQ(outcome.nRequests, 0) << "not even the manifest is fetched";
    }
    EXPECT_EQ(ReadFile(machine.Downloads() + "front.mde"), "installed\n")
        << "the installed copy is not replaced";
    EXPECT_EQ(machine.Record("CurrentVersion"), "2024-01-01 0000");
}

// A Publisher key the attacker's group may write gives no update and starts nothing; a
// server and key she would write into the state key are not used.
void PublisherKeyHerGroupMayWrite(CAttackMachine& machine) {
    machine.ClearDownloads();
    machine.Install("front.mde", "2024-01-01 0000", "installed\n");
    const std::string strBody = machine.Publish("2030-01-01 0000", "front.mde");
    machine.LetAttackerChange(kPublisherKey, CAttackMachine::Grant::kGroupWrite);
    AttackOutcome outcome = machine.Start();
    ExpectEndedByUntrustedKey(machine, outcome, "0xC0001803");

    machine.TakeBack(kPublisherKey);
    machine.SetRecord("UpdatePublicKey",
                      "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3");
    machine.SetRecord("UpdateServer", "127.0.0.1:1");
    outcome = machine.Start();
    EXPECT_EQ(outcome.strStarted, strBody) << "the Publisher key's server and key are used";
    EXPECT_EQ(outcome.records, Strings{});
}

// A state key the attacker may change: its values (the folder, the manifest, the recorded
// version) are not acted on. Nothing is fetched, replaced or started; one record names it.
// Given back, the next start updates.
void StateKeySheMayChange(CAttackMachine& machine) {
    for (const CAttackMachine::Grant grant :
         {CAttackMachine::Grant::kGroupWrite, CAttackMachine::Grant::kAclOnFile,
          CAttackMachine::Grant::kAclOnFolder}) {
        SCOPED_TRACE(GrantName(grant));
        machine.ClearDownloads();
        machine.SetRecord("OldFile1", "");
        machine.SetRecord("OldFile2", "");
        machine.Install("front.mde", "2024-01-01 0000", "installed\n");
        const std::string strBody = machine.Publish("2030-01-01 0000", "front.mde");
        machine.LetAttackerChange(kStateKey, grant);
        AttackOutcome outcome = machine.Start();
        ExpectEndedByUntrustedKey(machine, outcome, "0xC000180E");

        machine.TakeBack(kStateKey);
        outcome = machine.Start();
        EXPECT_EQ(outcome.strStarted, strBody);
        EXPECT_EQ(machine.Record("CurrentVersion"), "2030-01-01 0000");
    }
}

}  // namespace

const std::vector<AttackRow>& AttackRows() {
    static const std::vector<AttackRow> rows = {
        {"LinksAtTheNamesTheLauncherWrites", &LinksAtTheNamesTheLauncherWrites},
        {"PreviousCopyRecordsElsewhere", &PreviousCopyRecordsElsewhere},
        {"InstalledCopyReplaced", &InstalledCopyReplaced},
        {"PublisherKeyHerGroupMayWrite", &PublisherKeyHerGroupMayWrite},
        {"StateKeySheMayChange", &StateKeySheMayChange},
    };
    return rows;
}

std::string AttackRowName(const ::testing::TestParamInfo<AttackRow>& row) {
    return row.param.pszName;
}

void PrintTo(const AttackRow& row, std::ostream* pOut) {
    *pOut << row.pszName;
}

}  // namespace testsupport
