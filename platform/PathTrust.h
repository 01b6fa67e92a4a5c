// Who may change a file: the one check behind every file whose contents decide what a
// program trusts or starts (the settings-store keys that name the update server and its key,
// the opener's command, the CA files that TLS trusts).
//
// Contract. A file is trusted when neither it nor any folder above it, up to a top folder
// (a settings store's root, or "/"), can be changed by an account other than root and the
// trusted accounts the caller names. For each file and folder of that chain, in order from
// the file up, another account can change it when
//   - it owns it (an owner may change its rights at any time);
//   - others may write it (S_IWOTH);
//   - its group may write it (S_IWGRP) and the group has a member other than root and the
//     trusted accounts (listed in the group, or having it as primary group; a group whose
//     members cannot be told counts as having one);
//   - an entry of its access ACL (system.posix_acl_access) grants write, as far as the ACL's
//     mask lets it, to a named user that is not trusted, or to the owning group or a named
//     group that has such a member.
// Group or others' write on a folder with the sticky bit does not count when the next entry
// of the chain is owned by a trusted account (nobody else may then rename or remove it),
// unless the caller asks for strict folders: a settings store's folders are its own, and one
// that others may write is a fault whatever its sticky bit.
// A path through a symbolic link is checked twice: the links as written (every folder that
// holds one) and the file the links lead to, with its folders.
//
// What a failure leaves: nothing is changed; the verdict names the first file or folder that
// another account can change and why, in words for a report. A file or folder that cannot be
// examined (missing, unreadable folder, a read error) is not trusted either.
//
// The pure part (Evaluate) takes the facts of a chain, so a test can hand it any owner,
// mode or ACL without making accounts; ReadFacts/ChainFacts gather them from the file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// One ACL entry beyond the owner, owning group and others that grants write: a named user
// (bUser) or a group (the owning group too: bOwningGroup) by ID, already masked.
struct AclWriteGrant {
    bool bUser = false;
    bool bOwningGroup = false;
    std::uint32_t nId = 0;
};

// Owner, rights and ACL write grants of one file or folder.
struct PathFacts {
    std::string strPath;
    mode_t nMode = 0;  // type and permission bits, as st_mode
    uid_t nOwner = 0;
    gid_t nGroup = 0;
    std::vector<AclWriteGrant> aclWriters;
    // The access ACL has a mask entry: the mode's group bits are then the mask, and what
    // the owning group may do is in aclWriters.
    bool bAclMask = false;
};

struct TrustVerdict {
    bool bTrusted = false;
    bool bExamined = true;  // false: strPath could not be examined (strWhy says why)
    std::string strPath;    // when not trusted: the file or folder that fails
    std::string strWhy;     // when not trusted: what lets another account change it
};

class CPathTrust {
public:
    // Whether gid has a member other than root and the trusted accounts.
    using GroupTest = std::function<bool(gid_t nGroup)>;

    // Root is always trusted; trustedAccounts adds the program's own accounts. bStrictFolders:
    // the sticky bit shields nothing.
    explicit CPathTrust(std::vector<uid_t> trustedAccounts, bool bStrictFolders = false);

    // The chain's verdict, chain[0] being the file and each next entry the folder holding
    // the one before. An empty chain is not trusted.
    TrustVerdict Evaluate(const std::vector<PathFacts>& chain, const GroupTest& groupTest) const;
    // Evaluate() with the group test below.
    TrustVerdict Evaluate(const std::vector<PathFacts>& chain) const;

    // The whole check of strPath up to the folder strTop (which must be strPath's folder or
    // one above it; "/" when empty), through the file system.
    TrustVerdict Check(const std::string& strPath, const std::string& strTop = "/") const;

    // Whether the group nGroup has a member other than root and the trusted accounts.
    bool GroupHasOtherMembers(gid_t nGroup) const;
    bool IsTrusted(uid_t nAccount) const;

    // Owner, mode and ACL write grants of strPath (a link's own when !bFollow). false with
    // errno set when it cannot be examined.
    static bool ReadFacts(const std::string& strPath, bool bFollow, PathFacts* pFacts);
    // The write grants an access ACL in its stored form (the xattr's bytes) holds; false
    // when the bytes are no ACL. Entries masked off by the ACL's mask are left out.
    static bool ParseAcl(const std::string& strXattr, std::vector<AclWriteGrant>* pGrants,
                         bool* pbMask);
    // The facts of strPath and each folder above it up to strTop (inclusive), links not
    // followed except for strTop itself. false, with the path that failed in *pstrFailed,
    // when one cannot be examined.
    static bool ChainFacts(const std::string& strPath, const std::string& strTop,
                           std::vector<PathFacts>* pChain, std::string* pstrFailed);

private:
    std::vector<uid_t> m_trusted;
    bool m_bStrictFolders;
};

}  // namespace platform
