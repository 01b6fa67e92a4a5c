// Keeping the replaced front-end: the notice, the older previous copy deleted, "OldFile2"
// and "OldFile1" written, the installed front-end renamed to its previous-copy name.
#include <algorithm>
#include <cerrno>

#include "launcher/DownloadsFolder.h"
#include "launcher/LauncherEnv.h"
#include "launcher/LauncherEvents.h"
#include "launcher/LauncherSteps.h"

namespace launcher {

std::string CUpdate::UsablePreviousCopy(const std::string& strRecord) const {
    // Only a regular file (or one already gone) directly inside the Downloads folder, by
    // the folder's own path: a record naming anything else is not followed.
    const std::string strName = m_pFolder->NameOf(strRecord);
    if (strName.empty() || m_pFolder->Look(strName) == CDownloadsFolder::Entry::kOther) {
        return std::string();
    }
    return strRecord;
}

void CUpdate::ReportInstalledRefused(CMinisignVerifier::Result result) {
    if (!m_bRefusalRecorded) {
        m_bRefusalRecorded = true;
        m_pEnv->Report(CLauncherEvents::kInstalledRefused,
                       {m_installed.Path(), m_installed.strCurrentVersion,
                        result == m_check.Last().result ? m_check.LastRefusal()
                                                        : CMinisignVerifier::ResultText(result)});
    }
}

bool CUpdate::Rotate(Rotation* pRotation) {
    CDownloadsFolder* pFolder = m_pFolder;
    const std::string& strAppFile = m_installed.strAppFile;
    if (strAppFile.empty()) {
        return true;  // nothing installed yet: nothing renamed, nothing shown
    }
    std::string strNewerRecord;
    std::string strOlderRecord;
    if (!m_state.Read(kStateKey, "OldFile1", &strNewerRecord) ||
        !m_state.Read(kStateKey, "OldFile2", &strOlderRecord)) {
        m_pEnv->ShowMessage(kMsgRegistry);
        return false;
    }
    pRotation->strInstalled = strAppFile;
    pRotation->strCopyName = PreviousCopyName(strAppFile, m_installed.strCurrentVersion);
    const std::string strRenamed = pFolder->Path() + pRotation->strCopyName;
    if (!CDownloadsFolder::IsPlainName(strAppFile) ||
        !CDownloadsFolder::IsPlainName(pRotation->strCopyName) ||
        pFolder->Look(strAppFile) != CDownloadsFolder::Entry::kRegularFile) {
        // Nothing to keep: an earlier update stopped after moving it away, or the records
        // name no file of this folder. The previous copies and their records stay as they are.
        return true;
    }
    if (strAppFile == m_latest.strAppFile &&
        m_check.InFolder(*pFolder, strAppFile, m_latest.TrustedComment()) ==
            CMinisignVerifier::kOk) {
        // An earlier update stopped after recording the new name but before the new stamp:
        // what is installed is the front-end being installed.
        return true;
    }
    const CMinisignVerifier::Result installed = m_check.Installed(m_pEnv, m_installed);
    if (installed != CMinisignVerifier::kOk) {
        // Not the front-end recorded: not kept as a previous copy, and left where it is.
        ReportInstalledRefused(installed);
        return true;
    }

    m_pEnv->ShowMessage(
        "A new version of the application is about to be downloaded.\n\nThe old version has been "
        "renamed to:\n " +
        pRotation->strCopyName + "\n\nIt can be found in: \n" + m_installed.strAppDir +
        "/Downloads");
    m_pEnv->Checkpoint("notice");

    const std::string strNewerOld = UsablePreviousCopy(strNewerRecord);
    std::string strOlderOld = UsablePreviousCopy(strOlderRecord);
    // The older copy is deleted below: only a file that is one of the publisher's front-ends
    // under the name this launcher gave it, never whatever else the record may name.
    if (!strOlderOld.empty() && strOlderOld != strNewerOld &&
        pFolder->Look(pFolder->NameOf(strOlderOld)) == CDownloadsFolder::Entry::kRegularFile &&
        !m_check.IsPublishedPreviousCopy(*pFolder, pFolder->NameOf(strOlderOld))) {
        strOlderOld.clear();
    }
    auto renameInstalled = [&]() {
        const int nError = pFolder->Rename(strAppFile, pRotation->strCopyName);
        if (nError == ENOENT) {
            return true;  // not there any more: nothing to keep
        }
        if (nError != 0) {
            // Stays where it is and recorded; the next start tries again.
            m_pEnv->Report(CLauncherEvents::kUpdateNotPlaced,
                           {strRenamed, "the installed front-end cannot be renamed to it"});
            return false;
        }
        pRotation->bRenamed = true;
        static_cast<void>(pFolder->Rename(strAppFile + kSignatureSuffix,
                                          pRotation->strCopyName + kSignatureSuffix));
        return true;
    };
    if (strNewerOld == strRenamed) {
        // An earlier update recorded this copy already and stopped before or after moving
        // it. A copy already under that name is the one to keep; what is installed now is
        // a newer front-end that is replaced anyway.
        if (pFolder->Look(pRotation->strCopyName) == CDownloadsFolder::Entry::kMissing &&
            !renameInstalled()) {
            return false;
        }
        m_pEnv->Checkpoint("renamed");
        return true;
    }
    // With both records equal an earlier update stopped after shifting them: the older copy
    // is already forgotten and the file is the newer copy.
    if (!strOlderOld.empty() && strOlderOld != strNewerOld) {
        // A copy that is already gone (or cannot be deleted) is simply no longer kept.
        const std::string strName = pFolder->NameOf(strOlderOld);
        pFolder->Remove(strName);
        pFolder->Remove(strName + kSignatureSuffix);
        m_pEnv->Checkpoint("deleted");
    }
    // A record naming anything but a previous copy in this folder is dropped.
    const bool bOlderDropped = !strOlderRecord.empty() && strOlderOld.empty();
    if (!strNewerOld.empty() || bOlderDropped) {
        if (!m_state.Write(kStateKey, "OldFile2", strNewerOld)) {
            m_pEnv->ShowMessage(kMsgRegistry);
            return false;
        }
        m_pEnv->Checkpoint("oldfile2");
    }
    if (!m_state.Write(kStateKey, "OldFile1", strRenamed)) {
        m_pEnv->ShowMessage(kMsgRegistry);
        return false;
    }
    m_pEnv->Checkpoint("oldfile1");
    if (!renameInstalled()) {
        return false;
    }
    m_pEnv->Checkpoint("renamed");
    // The renamed front-end verified above; with a signed copy before it, two are kept.
    if (pRotation->bRenamed && !strNewerOld.empty() &&
        m_check.IsPublishedPreviousCopy(*pFolder, pFolder->NameOf(strNewerOld))) {
        RemoveUnsignedPreviousCopies({pRotation->strCopyName, pFolder->NameOf(strNewerOld)});
    }
    return true;
}

namespace {

// Whether strStamp reads as a whole stamp: digits wherever VersionToNumber reads a field
// (year, month, day, then hour and minute as four digits).
bool HasStampShape(const std::string& strStamp) {
    if (strStamp.size() < 15) {
        return false;
    }
    for (const std::size_t nAt : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 13, 14}) {
        if (strStamp[nAt] < '0' || strStamp[nAt] > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

void CUpdate::RemoveUnsignedPreviousCopies(const std::vector<std::string>& kept) {
    CDownloadsFolder* pFolder = m_pFolder;
    const std::string& strAppFile = m_installed.strAppFile;
    // Previous-copy names of the installed front-end are prefix + stamp + suffix.
    const std::string::size_type nDot = strAppFile.rfind('.');
    const std::string strPrefix =
        nDot == std::string::npos ? std::string("-") : strAppFile.substr(0, nDot) + "-";
    const std::string strSuffix = nDot == std::string::npos ? strAppFile : strAppFile.substr(nDot);
    const std::int32_t nInstalled = VersionToNumber(m_installed.strCurrentVersion);
    for (const std::string& strName : pFolder->RegularFiles()) {
        if (strName.size() <= strPrefix.size() + strSuffix.size() ||
            strName.compare(0, strPrefix.size(), strPrefix) != 0 ||
            strName.compare(strName.size() - strSuffix.size(), strSuffix.size(), strSuffix) != 0 ||
            std::find(kept.begin(), kept.end(), strName) != kept.end() || strName == strAppFile ||
            strName == m_latest.strAppFile) {
            continue;
        }
        const std::string strStamp =
            strName.substr(strPrefix.size(), strName.size() - strPrefix.size() - strSuffix.size());
        if (HasStampShape(strStamp) && VersionToNumber(strStamp) < nInstalled &&
            PreviousCopyName(strAppFile, strStamp) == strName &&
            pFolder->Look(strName + kSignatureSuffix) == CDownloadsFolder::Entry::kMissing) {
            pFolder->Remove(strName);
        }
    }
}

}  // namespace launcher
