// What another account of the launcher's users can do to the ones who start it, as one table
// of attacks with what must hold after each, run on two machines: the test's own process with
// a recording environment (test_attacks.cpp), and the real program against a real second
// account (test_second_account.cpp).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

// What one launcher start did.
struct AttackOutcome {
    std::string strStarted;            // the bytes the opener was given; "" when none
    std::vector<std::string> records;  // the IDs of the records made ("0xC0001806", ...)
    std::string strShown;              // the messages shown, one after the other
    int nRequests = -1;                // requests to the update server; -1: not told
};

// A machine an attack runs on. The launcher's Downloads folder is one the attacker may write
// (as an earlier version shared it); the state key belongs to the update service's account;
// the Publisher key and the opener's keys to root.
class CAttackMachine {
public:
    // How the attacker is let change a key.
    enum class Grant {
        kGroupWrite,   // the key's group is hers and may write it
        kAclOnFile,    // an ACL entry lets her write the key's value file
        kAclOnFolder,  // an ACL entry lets her write the key's folder
    };

    virtual ~CAttackMachine();

    // With its trailing "/".
    virtual std::string Downloads() const = 0;
    // A file outside AppDir that no launcher may touch: it holds "precious\n".
    virtual std::string Precious() const = 0;
    // Empties the Downloads folder, and writes Precious() anew.
    virtual void ClearDownloads() = 0;

    // Publishes a front-end, signed for strStamp and strName, and the manifest naming it
    // (strBody "": a body of its own). Returns the body.
    virtual std::string Publish(const std::string& strStamp, const std::string& strName,
                                const std::string& strBody = "") = 0;
    // The front-end last published no longer matches its signature.
    virtual void BreakPublished() = 0;
    // An installed front-end as a finished update leaves it, recorded as the current one.
    virtual void Install(const std::string& strName, const std::string& strStamp,
                         const std::string& strBody) = 0;
    // A previous copy strCopy in Downloads, signed as the front-end strFile of strStamp was.
    virtual void KeepCopy(const std::string& strCopy, const std::string& strStamp,
                          const std::string& strFile, const std::string& strBody) = 0;
    // A value of the state key, as the administrator writes it.
    virtual void SetRecord(const std::string& strName, const std::string& strValue) = 0;
    virtual std::string Record(const std::string& strName) = 0;

    // Runs a shell command as the attacker, in the Downloads folder; it must succeed.
    virtual void AsAttacker(const std::string& strCommand) = 0;
    // Lets the attacker change strKey; TakeBack() gives the key its rights back.
    virtual void LetAttackerChange(const std::string& strKey, Grant grant) = 0;
    virtual void TakeBack(const std::string& strKey) = 0;

    // One launcher start by the account the attacker wants to harm.
    virtual AttackOutcome Start() = 0;
};

struct AttackRow {
    const char* pszName;
    void (*pRun)(CAttackMachine& machine);
};

// Every attack of the table.
const std::vector<AttackRow>& AttackRows();
// A row's name, for the tests that run it, and for GoogleTest's listing of the row.
std::string AttackRowName(const ::testing::TestParamInfo<AttackRow>& row);
void PrintTo(const AttackRow& row, std::ostream* pOut);

}  // namespace testsupport
