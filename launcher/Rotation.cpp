// Keeping the replaced front-end: the notice, the older previous copy deleted, "OldFile2"
// and "OldFile1" written, the installed front-end renamed to its previous-copy name.
#include <algorithm>
#include <cerrno>

#include "launcher/DownloadsFolder.h"
#include "launcher/LauncherEnv.h"
#include "launcher/LauncherEvents.h"
#include "launcher/Vardex_Loader.h"

std::string CVardex_LoaderApp::UsablePreviousCopy(const CDownloadsFolder& folder,
                                                  const std::string& strRecord) {
    // Only a regular file (or one already gone) directly inside the Downloads folder, by
    // the folder's own path: a record naming anything else is not followed.
    const std::string strName = folder.NameOf(strRecord);
    if (strName.empty() || folder.Look(strName) == CDownloadsFolder::Entry::kOther) {
        return std::string();
    }
    return strRecord;
}

bool CVardex_LoaderApp::IsPublishedPreviousCopy(const CDownloadsFolder& folder,
                                                const std::string& strName) {
    const platform::posix::CUniqueFd fd(folder.OpenForReading(strName));
    const platform::posix::CUniqueFd signatureFd(folder.OpenForReading(strName + kSignatureSuffix));
    std::string strComment;
    const CMinisignVerifier::Result result = CMinisignVerifier::VerifyOpen(
        fd.Get(), signatureFd.Get(), m_strUpdatePublicKey, std::string(), &strComment);
    if (result != CMinisignVerifier::kOk && result != CMinisignVerifier::kWrongComment) {
        return false;
    }
    // A stamp holds no ":", so the first " file:" ends it.
    const std::string strVersionTag = "version:";
    const std::string strFileTag = " file:";
    const std::string::size_type nFile = strComment.find(strFileTag);
    if (strComment.rfind(strVersionTag, 0) != 0 || nFile == std::string::npos) {
        return false;
    }
    const std::string strVersion =
        strComment.substr(strVersionTag.size(), nFile - strVersionTag.size());
    const std::string strFile = strComment.substr(nFile + strFileTag.size());
    return PreviousCopyName(strFile, strVersion) == strName;
}

bool CVardex_LoaderApp::RotatePreviousCopies(CDownloadsFolder* pFolder, Rotation* pRotation) {
    if (m_strAppFile.empty()) {
        return true;  // nothing installed yet: nothing renamed, nothing shown
    }
    std::string strNewerRecord;
    std::string strOlderRecord;
    if (ReadRegString(kSettingsKey, "OldFile1", strNewerRecord) != 0 ||
        ReadRegString(kSettingsKey, "OldFile2", strOlderRecord) != 0) {
        ShowMessage(kMsgRegistry);
        return false;
    }
    pRotation->strInstalled = m_strAppFile;
    pRotation->strCopyName = PreviousCopyName(m_strAppFile, m_strCurrentVersion);
    const std::string strRenamed = pFolder->Path() + pRotation->strCopyName;
    const std::string strLatestComment =
        "version:" + m_strLatestVersion + " file:" + m_strLatestAppFile;
    if (!CDownloadsFolder::IsPlainName(m_strAppFile) ||
        !CDownloadsFolder::IsPlainName(pRotation->strCopyName) ||
        pFolder->Look(m_strAppFile) != CDownloadsFolder::Entry::kRegularFile) {
        // Nothing to keep: an earlier update stopped after moving it away, or the records
        // name no file of this folder. The previous copies and their records stay as they are.
        return true;
    }
    if (m_strAppFile == m_strLatestAppFile &&
        VerifyInFolder(*pFolder, m_strAppFile, strLatestComment) == CMinisignVerifier::kOk) {
        // An earlier update stopped after recording the new name but before the new stamp:
        // what is installed is the front-end being installed.
        return true;
    }
    const CMinisignVerifier::Result installed = CheckInstalledCopy();
    if (installed != CMinisignVerifier::kOk) {
        // Not the front-end recorded: not kept as a previous copy, and left where it is.
        ReportInstalledRefused(installed);
        return true;
    }

    ShowMessage(
        "A new version of the application is about to be downloaded.\n\nThe old version has been "
        "renamed to:\n " +
        pRotation->strCopyName + "\n\nIt can be found in: \n" + m_strAppDir + "/Downloads");
    Checkpoint("notice");

    const std::string strNewerOld = UsablePreviousCopy(*pFolder, strNewerRecord);
    std::string strOlderOld = UsablePreviousCopy(*pFolder, strOlderRecord);
    // The older copy is deleted below: only a file that is one of the publisher's front-ends
    // under the name this launcher gave it, never whatever else the record may name.
    if (!strOlderOld.empty() && strOlderOld != strNewerOld &&
        pFolder->Look(pFolder->NameOf(strOlderOld)) == CDownloadsFolder::Entry::kRegularFile &&
        !IsPublishedPreviousCopy(*pFolder, pFolder->NameOf(strOlderOld))) {
        strOlderOld.clear();
    }
    auto renameInstalled = [&]() {
        const int nError = pFolder->Rename(m_strAppFile, pRotation->strCopyName);
        if (nError == ENOENT) {
            return true;  // not there any more: nothing to keep
        }
        if (nError != 0) {
            // Stays where it is and recorded; the next start tries again.
            Report(CLauncherEvents::kUpdateNotPlaced,
                   {strRenamed, "the installed front-end cannot be renamed to it"});
            return false;
        }
        pRotation->bRenamed = true;
        static_cast<void>(pFolder->Rename(m_strAppFile + kSignatureSuffix,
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
        Checkpoint("renamed");
        return true;
    }
    // With both records equal an earlier update stopped after shifting them: the older copy
    // is already forgotten and the file is the newer copy.
    if (!strOlderOld.empty() && strOlderOld != strNewerOld) {
        // A copy that is already gone (or cannot be deleted) is simply no longer kept.
        const std::string strName = pFolder->NameOf(strOlderOld);
        pFolder->Remove(strName);
        pFolder->Remove(strName + kSignatureSuffix);
        Checkpoint("deleted");
    }
    // A record naming anything but a previous copy in this folder is dropped.
    const bool bOlderDropped = !strOlderRecord.empty() && strOlderOld.empty();
    if (!strNewerOld.empty() || bOlderDropped) {
        if (WriteRegString(kSettingsKey, "OldFile2", strNewerOld) != 0) {
            ShowMessage(kMsgRegistry);
            return false;
        }
        Checkpoint("oldfile2");
    }
    if (WriteRegString(kSettingsKey, "OldFile1", strRenamed) != 0) {
        ShowMessage(kMsgRegistry);
        return false;
    }
    Checkpoint("oldfile1");
    if (!renameInstalled()) {
        return false;
    }
    Checkpoint("renamed");
    // The renamed front-end verified above; with a signed copy before it, two are kept.
    if (pRotation->bRenamed && !strNewerOld.empty() &&
        IsPublishedPreviousCopy(*pFolder, pFolder->NameOf(strNewerOld))) {
        RemoveUnsignedPreviousCopies(pFolder,
                                     {pRotation->strCopyName, pFolder->NameOf(strNewerOld)});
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

void CVardex_LoaderApp::RemoveUnsignedPreviousCopies(CDownloadsFolder* pFolder,
                                                     const std::vector<std::string>& kept) {
    // Previous-copy names of the installed front-end are prefix + stamp + suffix.
    const std::string::size_type nDot = m_strAppFile.rfind('.');
    const std::string strPrefix =
        nDot == std::string::npos ? std::string("-") : m_strAppFile.substr(0, nDot) + "-";
    const std::string strSuffix =
        nDot == std::string::npos ? m_strAppFile : m_strAppFile.substr(nDot);
    const std::int32_t nInstalled = VersionToNumber(m_strCurrentVersion);
    for (const std::string& strName : pFolder->RegularFiles()) {
        if (strName.size() <= strPrefix.size() + strSuffix.size() ||
            strName.compare(0, strPrefix.size(), strPrefix) != 0 ||
            strName.compare(strName.size() - strSuffix.size(), strSuffix.size(), strSuffix) != 0 ||
            std::find(kept.begin(), kept.end(), strName) != kept.end() || strName == m_strAppFile ||
            strName == m_strLatestAppFile) {
            continue;
        }
        const std::string strStamp =
            strName.substr(strPrefix.size(), strName.size() - strPrefix.size() - strSuffix.size());
        if (HasStampShape(strStamp) && VersionToNumber(strStamp) < nInstalled &&
            PreviousCopyName(m_strAppFile, strStamp) == strName &&
            pFolder->Look(strName + kSignatureSuffix) == CDownloadsFolder::Entry::kMissing) {
            pFolder->Remove(strName);
        }
    }
}
