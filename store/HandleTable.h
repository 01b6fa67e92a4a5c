// The keys this process has open, by handle: what CSettingsStore::OpenKey() and CreateKey()
// hand out and CloseKey() gives back. For the store's own files only.
//
// Each entry is a snapshot of one key taken when it was opened: its folder, its stored path
// and its values, with the rights of its value file, updated by the handle's own changes.
// Handles are positive and never reused while open; HKEY_LOCAL_MACHINE, which is negative,
// is never an entry (its callers answer for the root before they look here). One mutex guards
// the table, so every function may be called from several threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "store/SettingsStore.h"
#include "store/ValueFile.h"

namespace store {

// What a handle knows of its key.
struct OpenKeyState {
    std::string strFolder;  // absolute folder of the key
    std::string strPath;    // key path as stored, without root
    bool bRoot = false;     // a root handle (CSettingsStore::OpenRoot): holds no values
    std::vector<CValueFile::Value> values;
    mode_t nMode = 0;
    uid_t nOwner = 0;
    gid_t nGroup = 0;
};

class CHandleTable {
public:
    // A new handle for state.
    static HKEY Add(OpenKeyState state);
    // Forgets hKey; false when it is not open.
    static bool Remove(HKEY hKey);
    // Copies what hKey knows into *pState (with its values and rights only when bWithValues:
    // otherwise its folder, path and whether it is a root); false when it is not open.
    static bool Find(HKEY hKey, OpenKeyState* pState, bool bWithValues);
    // Runs fnRead on what hKey knows, under the table's lock (so a value is copied out once,
    // not the whole key); false when it is not open.
    static bool Read(HKEY hKey, const std::function<void(const OpenKeyState&)>& fnRead);
    // Replaces the snapshot of hKey, when still open, after a change of its key: its values
    // when pValues is given, its rights from pStat (of its value file when bHasFile, else of
    // its folder) when that is given.
    static void StoreSnapshot(HKEY hKey, const std::vector<CValueFile::Value>* pValues,
                              const struct stat* pStat, bool bHasFile);
    // The rights a key's snapshot shows for the status of its value file (bHasFile) or, for a
    // key without one, of its folder (without the search bits).
    static void TakeRights(const struct stat& st, bool bHasFile, OpenKeyState* pState);
};

}  // namespace store
