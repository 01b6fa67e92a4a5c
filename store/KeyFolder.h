// The settings store's key folders on disk, for the store's own files only: finding a key's
// folder below the root without following a symbolic link (FindChild matches names ignoring
// ASCII letter case), making missing keys (a new key's folder built with its value file
// under a reserved name and renamed into place), reading and replacing a folder's value file,
// and the checks a change of several keys makes before its first write.
//
// Every function returns a CSettingsStore result. Only the root folder may be reached
// through a link (the admin may have made it one); every name below it is opened with
// O_NOFOLLOW, and anything but a regular file at a name the store uses is refused.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/PosixFile.h"
#include "store/ValueFile.h"

namespace store {

// The name of the value file in every key folder.
inline constexpr const char* kValueFile = "values.reg";
// Names starting with this are the store's own (temporary files, new and deleted keys, locks).
inline constexpr const char* kReservedPrefix = ".~";

// The store's result for an errno of a failed call.
long ErrnoResult(int nErrno);

// A key folder's mode for its value file's mode: the same bits, the search bits of those who
// may read, and the owner's rwx.
mode_t FolderModeFor(mode_t nFileMode);

// Whether strName is reserved for the store's own use (never a key name).
bool IsReservedName(const std::string& strName);

// The components of the key path strPath ("" is the root: none), each checked with
// CSettingsStore::CheckKeyName (else kErrBadPath).
long SplitPath(const std::string& strPath, std::vector<std::string>* pParts);

// Whether the key folder that parts name below strBase leaves room for the store's names.
bool FitsPathMax(const std::string& strBase, const std::vector<std::string>& parts);

// Flushes a folder's entries to disk, as far as it can be opened.
void SyncFolder(const std::string& strFolder);

// Opens a key folder for reading its value file; bRoot: the folder is a store's root, which
// may be reached through a link.
long OpenKeyFolder(const std::string& strFolder, bool bRoot, platform::posix::CUniqueFd* pFolder);

// The subkeys (folder names, reserved names left out) of a key folder, sorted ignoring case.
long ListSubFolders(const std::string& strFolder, std::vector<std::string>* pNames);

// Reads the value file of the key folder open as nDirFd into *pValues; *pStat gets the file's
// status (the folder's when it has none) and *pbHasFile whether there is one.
long ReadValues(int nDirFd, std::vector<CValueFile::Value>* pValues, struct stat* pStat,
                bool* pbHasFile);

// Replaces the value file of the locked key folder nDirFd durably with values, of mode
// nMode; bKeepOwner: with the owner nOwner and group nGroup (as far as the caller may).
long WriteValues(int nDirFd, const std::string& strKeyPath,
                 const std::vector<CValueFile::Value>& values, mode_t nMode, bool bKeepOwner,
                 uid_t nOwner, gid_t nGroup);

// How ResolveKey treats a path.
struct ResolveOptions {
    bool bCreate = false;  // make the keys that are missing, with nMode
    mode_t nMode = 0;
    bool bSubkeyOnly = false;  // refuse an empty path (the base key itself)
};

// Where a resolved key lives.
struct ResolvedKey {
    std::string strFolder;   // its folder
    std::string strKeyPath;  // its stored path below the root
    bool bCreated = false;   // its last component was made by this call
};

// The key parts name below the key whose folder is strBaseFolder and whose stored path is
// strBasePath ("" with the root folder for the machine root), made when options.bCreate is
// set. Only a root's folder (strBasePath "") is made on demand.
long ResolveKey(const std::string& strBaseFolder, const std::string& strBasePath,
                const std::vector<std::string>& parts, const ResolveOptions& options,
                ResolvedKey* pKey);

// Checks made before a change of several keys, so that a change refused for a reason known
// beforehand is refused before anything is written. Nothing is changed.
//
// Whether the caller may now create the key strPath (below the root) or change its values:
// kOk, a CheckKeyPath() error, kErrAccessDenied when the key's value file or folder may not
// be written, or the folder a missing key would be made in may not be, kErrNotFound when
// something other than a key folder stands where a missing key would be made. bRecreated:
// the key will have been deleted first, so it is made anew.
long CheckKeyWritable(const std::string& strPath, bool bRecreated);
// Whether the caller may now delete the key strPath (kOk also when it does not exist):
// kErrBadPath for the root or a malformed path, kErrAccessDenied when the folder that holds
// the key may not be written.
long CheckKeyDeletable(const std::string& strPath);

}  // namespace store
