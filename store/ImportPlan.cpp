/*
 * Turns the parsed sections of a .reg text into deletes, key creations and value writes in the
 * settings store. Check() converts section names to key paths, kept in m_paths under the same
 * index as the sections, and then has CheckWrites() play the whole import through in memory.
 * Apply() depends on a passed Check(): it takes the locks, repeats CheckWrites() and only then
 * goes through the sections in order. Both passes must skip the same sections, which
 * IsMadeLaterOnTheWay() decides. There is no rollback, so a write that fails leaves the earlier
 * sections in place.
 */
#include "store/ImportPlan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <map>
#include <utility>

#include "platform/AsciiCase.h"
#include "platform/PosixFile.h"
#include "store/KeyFolder.h"
#include "store/KeyLock.h"
#include "store/ValueFile.h"

namespace store {

namespace {

constexpr const char* kRootLong = "HKEY_LOCAL_MACHINE";
constexpr const char* kRootShort = "HKLM";

using platform::LowerAscii;

// The values of the existing key strPath, as CSettingsStore::OpenKey() would read them: kOk,
// kErrNotFound when there is no such key, or the store's result of reading it.
long ReadExistingValues(const std::string& strPath, std::vector<CValueFile::Value>* pValues) {
    // Each step runs only while nResult is kOk, so the first failure falls through to the end.
    // ResolveKey() gets default options and so makes no folder, which lets this run during a mere
    // check. The values are cleared again on failure, so a caller never sees part of a file that
    // could not be read.
    pValues->clear();
    std::vector<std::string> parts;
    long nResult = SplitPath(strPath, &parts);
    ResolvedKey key;
    if (nResult == CSettingsStore::kOk) {
        nResult = ResolveKey(CSettingsStore::RootFolder(), "", parts, {}, &key);
    }
    platform::posix::CUniqueFd folder;
    if (nResult == CSettingsStore::kOk) {
        nResult = OpenKeyFolder(key.strFolder, key.strKeyPath.empty(), &folder);
    }
    struct stat st {};
    bool bHasFile = false;
    if (nResult == CSettingsStore::kOk) {
        nResult = ReadValues(folder.Get(), pValues, &st, &bHasFile);
    }
    if (nResult != CSettingsStore::kOk) {
        pValues->clear();
    }
    return nResult;
}

}  // namespace

// Strips the trailing separators, then splits at the first one left. "HKLM\A\B\" becomes
// "HKLM\A\B", the separator is found at 4, the root compares as "hklm" and the path is "A\B". A
// bare "HKLM" has no separator and gives the empty path, which stands for the root. On false
// *pstrPath is left untouched.
bool CImportPlan::ParseKeyName(const std::string& strName, std::string* pstrPath) {
    std::string strRest = strName;
    while (!strRest.empty() && strRest.back() == '\\') {
        strRest.pop_back();
    }
    const std::string::size_type nSep = strRest.find('\\');
    const std::string strRoot = LowerAscii(strRest.substr(0, nSep));
    if (strRoot != LowerAscii(kRootLong) && strRoot != LowerAscii(kRootShort)) {
        return false;
    }
    *pstrPath = nSep == std::string::npos ? std::string() : strRest.substr(nSep + 1);
    return true;
}

// The separator at the end of the prefix keeps siblings apart: for "A\B", a later "A\B\C" counts,
// but "A\BC" and a second "A\B" do not. Later sections that delete make nothing and are passed
// over. It reads m_paths beyond nIndex, so the paths of all sections must be filled in first.
bool CImportPlan::IsMadeLaterOnTheWay(std::size_t nIndex) const {
    const std::vector<CRegFile::Section>& sections = m_file.Sections();
    const std::string strPrefix = LowerAscii(m_paths[nIndex]) + "\\";
    for (std::size_t j = nIndex + 1; j < sections.size(); ++j) {
        if (!sections[j].bDelete &&
            LowerAscii(m_paths[j]).compare(0, strPrefix.size(), strPrefix) == 0) {
            return true;
        }
    }
    return false;
}

bool CImportPlan::Check(Stop* pStop) {
    // Cleared first, so that a Check() that fails after one that passed does not leave the plan
    // marked as ready for Apply().
    m_bChecked = false;
    m_paths.clear();
    auto refuse = [&](int nLine, long nResult, const std::string& strWhy) {
        *pStop = Stop{.nLine = nLine, .nResult = nResult, .strWhy = strWhy, .bWritten = false};
        return false;
    };
    // Every key and value, before the writes are looked at.
    for (const CRegFile::Section& section : m_file.Sections()) {
        std::string strPath;
        if (!ParseKeyName(section.strKey, &strPath)) {
            return refuse(section.nLine, CSettingsStore::kOk,
                          "unknown root (only HKEY_LOCAL_MACHINE keys exist here)");
        }
        const long nResult = CSettingsStore::CheckKeyPath(strPath);
        if (nResult != CSettingsStore::kOk) {
            return refuse(section.nLine, nResult, "");
        }
        // An empty path is the root itself. A root section with neither a delete nor values is let
        // through and asks for no change.
        if (strPath.empty() && (section.bDelete || !section.values.empty())) {
            return refuse(section.nLine, CSettingsStore::kOk,
                          section.bDelete ? "the root cannot be deleted"
                                          : "values cannot be stored at the root");
        }
        for (const CRegFile::Value& value : section.values) {
            // Only values to be stored are checked here; a value to be deleted puts no name or
            // data into the file.
            if (!value.bDelete && CSettingsStore::CheckValue(value.strName, value.strData.size()) !=
                                      CSettingsStore::kOk) {
                return refuse(value.nLine, CSettingsStore::kOk,
                              "the value name or data cannot be stored");
            }
        }
        m_paths.push_back(strPath);
    }
    // Refused before anything is touched when it can be told now (locking makes the keys'
    // lock files).
    if (!CheckWrites(pStop)) {
        return false;
    }
    m_bChecked = true;
    return true;
}

bool CImportPlan::Apply(mode_t nMode, Stop* pStop) {
    assert(m_bChecked && m_paths.size() == m_file.Sections().size());
    const std::vector<CRegFile::Section>& sections = m_file.Sections();
    // Every existing key the import changes is locked against other writers and held until
    // the last write.
    std::vector<std::string> changed;  // keys deleted or given values, by section
    std::vector<int> changedLines;
    for (std::size_t i = 0; i < m_paths.size(); ++i) {
        const CRegFile::Section& section = sections[i];
        if (section.bDelete || !section.values.empty()) {
            changed.push_back(m_paths[i]);
            changedLines.push_back(section.nLine);
        }
    }
    // Declared outside the write loop, so that it lives through the second check and all the
    // writes.
    CKeyWriteLocks locks;
    std::size_t nUnlocked = 0;
    const long nLocked = CSettingsStore::LockKeysForWrite(changed, &locks, &nUnlocked);
    if (nLocked != CSettingsStore::kOk) {
        assert(nUnlocked < changedLines.size());
        *pStop = Stop{.nLine = changedLines[nUnlocked],
                      .nResult = CSettingsStore::kOk,
                      .strWhy = {},
                      .bWritten = false};
        // For the two results put into words here nResult stays kOk, which tells the caller to
        // read strWhy; any other result is passed on as it is.
        if (nLocked == CSettingsStore::kErrIo) {
            pStop->strWhy = "the key could not be locked within " +
                            std::to_string(CKeyLock::kDefaultTimeoutMs / 1000) +
                            " s (another writer holds it, or the store failed)";
        } else if (nLocked == CSettingsStore::kErrInvalidData) {
            pStop->strWhy = std::string("the key's lock file ") + CKeyLock::kLockFileName +
                            " is not a regular file";
        } else {
            pStop->nResult = nLocked;
        }
        return false;
    }
    // ...and checked again under the locks, so what was checked is what is written on.
    if (!CheckWrites(pStop)) {
        return false;
    }
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const CRegFile::Section& section = sections[i];
        auto failWrite = [&](int nLine, long nResult) {
            *pStop = Stop{.nLine = nLine, .nResult = nResult, .strWhy = {}, .bWritten = i != 0};
            return false;
        };
        if (section.bDelete) {
            const long nResult = CSettingsStore::DeleteKey(HKEY_LOCAL_MACHINE, m_paths[i]);
            // A key that is already gone is what the section asks for. CheckKeyDeletable() lets a
            // missing key pass in the same way.
            if (nResult != CSettingsStore::kOk && nResult != CSettingsStore::kErrNotFound) {
                return failWrite(section.nLine, nResult);
            }
            continue;
        }
        // The same condition as in CheckWrites(); if the two differed, a key could be made here
        // that was never checked.
        if (section.values.empty() && IsMadeLaterOnTheWay(i)) {
            // Left to be made as a key on the way (mode 0755, no value file): a new key of
            // the import's mode here would lock every account out of the keys below it.
            continue;
        }
        CKeyHandle key;
        long nResult = key.Keep(
            CSettingsStore::CreateKey(HKEY_LOCAL_MACHINE, m_paths[i], nMode, key.Receive()));
        if (nResult != CSettingsStore::kOk) {
            return failWrite(section.nLine, nResult);
        }
        if (section.values.empty()) {
            continue;
        }
        // The section's values land in one rewrite of the key.
        std::vector<CSettingsStore::ValueChange> changes;
        changes.reserve(section.values.size());
        for (const CRegFile::Value& value : section.values) {
            changes.push_back({value.strName, value.bDelete, value.dwType, value.strData});
        }
        nResult = CSettingsStore::SetValues(key.Get(), changes);
        // Wiped before the result is looked at, so that these copies are cleared after a failed
        // write too.
        for (CSettingsStore::ValueChange& change : changes) {
            platform::posix::SecureWipe(change.strData);
        }
        if (nResult != CSettingsStore::kOk) {
            return failWrite(section.nLine, nResult);
        }
    }
    return true;
}

// Replays the sections in memory against the store as it is now. The disk is asked about a key's
// rights and present values when the key is first met; later sections for it work on the planned
// values. A delete drops those and marks the path, so that a key made again below it starts empty
// although its old file is still on disk.
bool CImportPlan::CheckWrites(Stop* pStop) const {
    const std::vector<std::string>& paths = m_paths;
    // What each key will hold once the sections before have been applied, by lower-case path.
    struct PlannedKey {
        std::vector<CValueFile::Value> values;
    };
    std::map<std::string, PlannedKey> planned;
    std::vector<std::string> deleted;  // lower-case paths of keys deleted by earlier sections
    // True for strTop itself and for keys below it. With strTop "a\b", "a\b\c" passes, while
    // "a\bc" fails because the character after the prefix is no separator.
    auto isUnder = [](const std::string& strPath, const std::string& strTop) {
        return strPath.size() >= strTop.size() && strPath.compare(0, strTop.size(), strTop) == 0 &&
               (strPath.size() == strTop.size() || strPath[strTop.size()] == '\\');
    };
    // The length of the topmost deleted key above or at strLower (0: none).
    auto deletedTop = [&](const std::string& strLower) {
        // All matches lie on the one path strLower, so the shortest is the topmost: with "a\b" and
        // "a" deleted, "a\b\c" gives 1. The value 0 is free to mean none, since Check() refuses to
        // delete the root with its empty path.
        std::size_t nTop = 0;
        for (const std::string& strDeleted : deleted) {
            if (isUnder(strLower, strDeleted) && (nTop == 0 || strDeleted.size() < nTop)) {
                nTop = strDeleted.size();
            }
        }
        return nTop;
    };
    auto refuse = [&](int nLine, long nResult, const std::string& strWhy) {
        *pStop = Stop{.nLine = nLine, .nResult = nResult, .strWhy = strWhy, .bWritten = false};
        return false;
    };
    const std::vector<CRegFile::Section>& sections = m_file.Sections();
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const CRegFile::Section& section = sections[i];
        const std::string strLower = LowerAscii(paths[i]);
        if (section.bDelete) {
            // Asked before this path joins the deleted list, or it would find itself. Below a key
            // deleted earlier the disk no longer shows what the import would meet, so it is not
            // consulted.
            if (deletedTop(strLower) == 0) {
                const long nResult = CheckKeyDeletable(paths[i]);
                if (nResult != CSettingsStore::kOk) {
                    return refuse(section.nLine, nResult, "");
                }
            }
            for (auto it = planned.begin(); it != planned.end();) {
                it = isUnder(it->first, strLower) ? planned.erase(it) : std::next(it);
            }
            deleted.push_back(strLower);
            continue;
        }
        if (paths[i].empty() || (section.values.empty() && IsMadeLaterOnTheWay(i))) {
            continue;  // the root, or a key on the way: made where the keys below are
        }
        auto it = planned.find(strLower);
        if (it == planned.end()) {
            PlannedKey key;
            const std::size_t nDeletedTop = deletedTop(strLower);
            long nResult = CSettingsStore::kOk;
            // The length found in the lower-case path also cuts the original spelling. After
            // deleting "Soft\Old", writing "Soft\Old\X" gives 8, so "Soft\Old" is checked as
            // recreated, which comes down to the right to make entries in the folder of "Soft".
            if (nDeletedTop != 0) {
                // Made anew where the topmost deleted key was.
                nResult = CheckKeyWritable(paths[i].substr(0, nDeletedTop), true);
            } else {
                nResult = ReadExistingValues(paths[i], &key.values);
                // No such key yet means a new one that starts without values; CheckKeyWritable()
                // then decides whether it can be made.
                if (nResult == CSettingsStore::kErrNotFound) {
                    nResult = CSettingsStore::kOk;
                }
                if (nResult == CSettingsStore::kOk) {
                    nResult = CheckKeyWritable(paths[i], false);
                }
            }
            // The missing key was turned into kOk above, so this result comes from
            // CheckKeyWritable() and means that the name is taken by something other than a key
            // folder.
            if (nResult == CSettingsStore::kErrNotFound) {
                return refuse(section.nLine, CSettingsStore::kOk,
                              "a file or link stands where the key or a key above it would be "
                              "made");
            }
            if (nResult != CSettingsStore::kOk) {
                return refuse(section.nLine, nResult, "");
            }
            it = planned.emplace(strLower, std::move(key)).first;
        }
        std::vector<CValueFile::Value>& values = it->second.values;
        for (const CRegFile::Value& value : section.values) {
            // Value names are matched letter for letter here, unlike key paths, which are compared
            // in lower case.
            auto found = std::find_if(
                values.begin(), values.end(),
                [&](const CValueFile::Value& v) { return v.strName == value.strName; });
            if (value.bDelete) {
                if (found != values.end()) {
                    values.erase(found);
                }
            } else if (found != values.end()) {
                found->dwType = value.dwType;
                found->strData = value.strData;
            } else {
                values.push_back({value.strName, value.dwType, value.strData});
            }
        }
        // Only the result matters; the text is thrown away. It is checked after each section
        // because Apply() rewrites the file once per section, so a state that is too large is
        // refused even if a later section would shrink it. WriteValues() applies the same
        // FormatChecked().
        std::string strText;
        const long nResult = CValueFile::FormatChecked(paths[i], values, &strText);
        platform::posix::SecureWipe(strText);
        if (nResult != CSettingsStore::kOk) {
            return refuse(section.nLine, nResult, "");
        }
    }
    for (auto& entry : planned) {
        for (CValueFile::Value& value : entry.second.values) {
            platform::posix::SecureWipe(value.strData);
        }
    }
    return true;
}

}  // namespace store
