// An import of a parsed .reg text into the settings store, all or nothing as far as it can
// be told beforehand.
//
// Check() refuses, before anything is touched, every section whose key name has another root
// than HKEY_LOCAL_MACHINE or is no key path, every value the store cannot keep, and every
// write the store would refuse for a reason known now: it follows what each key will hold
// after each section (rights, the keys' present files, names, data and each key file's size).
// Apply() then locks every existing key the import changes against other writers, holding the
// locks until the last write, runs the same checks again under the locks (so what was checked
// is what is written on), and writes the sections in order: a deleted key is removed with its
// subkeys, a section's values land in one rewrite of its key, and a new key gets the import's
// mode. A section without values whose key a later section makes on the way to a key below it
// is left to be made that way (mode 0755, no value file), so that the import's mode does not
// lock every account out of the keys below it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "store/RegFile.h"
#include "store/SettingsStore.h"

namespace store {

class CImportPlan {
public:
    // Where and why an import stopped: at line nLine of the text, for the store's result
    // nResult, or for strWhy when nResult is kOk. bWritten: the sections before were written.
    struct Stop {
        int nLine = 0;
        long nResult = CSettingsStore::kOk;
        std::string strWhy;
        bool bWritten = false;
    };

    // file, parsed, must outlive the plan.
    explicit CImportPlan(const CRegFile& file) : m_file(file) {}

    // Runs every check that needs no lock; nothing is changed. False with *pStop at the first
    // refusal.
    bool Check(Stop* pStop);

    // After a Check() that passed: locks, checks again and writes, new keys with mode nMode.
    // False with *pStop where it stopped (bWritten when sections before it landed).
    bool Apply(mode_t nMode, Stop* pStop);

    // "HKLM\A\B", "HKEY_LOCAL_MACHINE\A\B" (any letter case, trailing "\" allowed) to "A\B".
    // False for another root.
    static bool ParseKeyName(const std::string& strName, std::string* pstrPath);

private:
    // The checks of the writes, on what each key will hold after each section.
    bool CheckWrites(Stop* pStop) const;
    // Whether a section after section nIndex creates a key below its key, which then makes
    // that key on the way to it.
    bool IsMadeLaterOnTheWay(std::size_t nIndex) const;

    const CRegFile& m_file;
    std::vector<std::string> m_paths;  // the key path of each section, once checked
    bool m_bChecked = false;
};

}  // namespace store
