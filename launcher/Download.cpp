// The update: DownloadLatest() and its steps other than the rotation of the previous copies
// (Rotation.cpp). The order of the steps is explained in Vardex_Loader.h.
#include <unistd.h>

#include "launcher/DownloadsFolder.h"
#include "launcher/LauncherEnv.h"
#include "launcher/LauncherEvents.h"
#include "launcher/Vardex_Loader.h"

int CVardex_LoaderApp::DownloadLatest() {
    CDownloadsFolder folder(m_pEnv);
    if (!folder.Open(FolderPrefix())) {
        Report(CLauncherEvents::kUpdateNotPlaced,
               {FolderPrefix() + m_strLatestAppFile, "the Downloads folder cannot be opened"});
        return 0;
    }
    Fetched fetched;
    if (!FetchFrontEnd(&folder, &fetched)) {
        Discard(&folder, fetched);
        return 0;
    }
    Checkpoint("downloaded");
    if (!VerifyFetched(fetched)) {
        Discard(&folder, fetched);
        return 0;
    }
    Checkpoint("verified");
    Rotation rotation;
    if (!RotatePreviousCopies(&folder, &rotation)) {
        Discard(&folder, fetched);
        return 0;
    }
    if (!PlaceFrontEnd(&folder, &fetched, rotation)) {
        return 0;
    }
    return RecordFrontEnd(&folder, rotation) ? 1 : 0;
}

bool CVardex_LoaderApp::FetchFrontEnd(CDownloadsFolder* pFolder, Fetched* pFetched) {
    struct Part {
        const char* pszWhat;
        std::string strTarget;
        std::string strRequest;
        std::uint64_t nMaxBytes;
        platform::posix::CUniqueFd* pFd;
        std::string* pstrTemporary;
    };
    const Part parts[] = {
        {"front-end", m_strLatestAppFile, m_strLatestAppPath, kMaxFrontEndBytes, &pFetched->fd,
         &pFetched->strTemporary},
        {"signature", m_strLatestAppFile + kSignatureSuffix, m_strLatestAppPath + kSignatureSuffix,
         kMaxSignatureBytes, &pFetched->signatureFd, &pFetched->strSignatureTemporary},
    };
    for (const Part& part : parts) {
        part.pFd->Reset(pFolder->CreateTemporary(part.strTarget, part.pstrTemporary));
        if (!part.pFd->IsOpen()) {
            Report(CLauncherEvents::kUpdateNotPlaced,
                   {FolderPrefix() + part.strTarget, "no file can be created in the folder"});
            return false;
        }
        const int nStatus = m_pEnv->Download(m_strUpdateServer, m_strUpdateCAFile, part.strRequest,
                                             part.pFd->Get(), part.nMaxBytes);
        if (nStatus != 200) {
            const std::vector<std::string> proxyFailure = m_pEnv->TakeProxyFailure();
            if (proxyFailure.size() == 3) {
                Report(CLauncherEvents::kProxyFailed,
                       {proxyFailure[0], proxyFailure[1], proxyFailure[2]});
            } else {
                Report(CLauncherEvents::kDownloadFailed,
                       {part.strRequest, m_strUpdateServer, std::to_string(nStatus)});
            }
            return false;
        }
    }
    // On disk before any name or record points at them.
    for (const Part& part : parts) {
        if (!m_pEnv->Sync(part.pFd->Get(), part.pszWhat)) {
            Report(CLauncherEvents::kUpdateNotPlaced,
                   {FolderPrefix() + part.strTarget, "it cannot be flushed to disk"});
            return false;
        }
    }
    return true;
}

void CVardex_LoaderApp::Discard(CDownloadsFolder* pFolder, const Fetched& fetched) {
    // Only files that are still the ones made here: another account may have put something
    // else under the temporary names.
    const std::pair<const std::string*, int> temporaries[] = {
        {&fetched.strTemporary, fetched.fd.Get()},
        {&fetched.strSignatureTemporary, fetched.signatureFd.Get()},
    };
    for (const auto& [pstrName, nFd] : temporaries) {
        if (nFd >= 0 && pFolder->IsSameFile(*pstrName, nFd)) {
            pFolder->Remove(*pstrName);
        }
    }
}

bool CVardex_LoaderApp::PlaceFrontEnd(CDownloadsFolder* pFolder, Fetched* pFetched,
                                      const Rotation& rotation) {
    const std::string strSignature = m_strLatestAppFile + kSignatureSuffix;
    // Each name must end up holding the very file verified; a temporary name that another
    // account has changed meanwhile gives something else, which is not used.
    const char* pszFailure = nullptr;
    if (!pFolder->IsSameFile(pFetched->strTemporary, pFetched->fd.Get()) ||
        !pFolder->IsSameFile(pFetched->strSignatureTemporary, pFetched->signatureFd.Get())) {
        pszFailure = "its temporary file was replaced";
    } else if (pFolder->Rename(pFetched->strTemporary, m_strLatestAppFile) != 0 ||
               !pFolder->IsSameFile(m_strLatestAppFile, pFetched->fd.Get())) {
        pszFailure = "it cannot be renamed to its name";
    } else if (pFolder->Rename(pFetched->strSignatureTemporary, strSignature) != 0 ||
               !pFolder->IsSameFile(strSignature, pFetched->signatureFd.Get())) {
        pszFailure = "its signature cannot be renamed to its name";
    } else if (!pFolder->Sync()) {
        pszFailure = "the Downloads folder cannot be flushed to disk";
    }
    if (pszFailure != nullptr) {
        Report(CLauncherEvents::kUpdateNotPlaced,
               {FolderPrefix() + m_strLatestAppFile, pszFailure});
        Discard(pFolder, *pFetched);
        if (pFolder->IsSameFile(m_strLatestAppFile, pFetched->fd.Get())) {
            pFolder->Remove(m_strLatestAppFile);
        }
        RestoreInstalled(pFolder, rotation);
        return false;
    }
    Checkpoint("placed");
    return true;
}

void CVardex_LoaderApp::RestoreInstalled(CDownloadsFolder* pFolder, const Rotation& rotation) {
    if (rotation.bRenamed) {
        static_cast<void>(pFolder->Rename(rotation.strCopyName, rotation.strInstalled));
        static_cast<void>(pFolder->Rename(rotation.strCopyName + kSignatureSuffix,
                                          rotation.strInstalled + kSignatureSuffix));
    }
}

bool CVardex_LoaderApp::RecordFrontEnd(CDownloadsFolder* pFolder, const Rotation& rotation) {
    // The file name first: a run that ends between the two writes leaves an older stamp
    // recorded, so the next start simply updates again.
    if (WriteRegString(kSettingsKey, "AppFile", m_strLatestAppFile) != 0) {
        ShowMessage(kMsgRegistry);
        // A new front-end that took the recorded name of one that was not there (or was this
        // one already) stays: taking it out would leave the recorded name empty.
        if (rotation.bRenamed || m_strLatestAppFile != m_strAppFile) {
            pFolder->Remove(m_strLatestAppFile + kSignatureSuffix);
            pFolder->Remove(m_strLatestAppFile);
            RestoreInstalled(pFolder, rotation);
        }
        return false;
    }
    Checkpoint("appfile");
    if (WriteRegString(kSettingsKey, "CurrentVersion", m_strLatestVersion) != 0) {
        ShowMessage(kMsgRegistry);
        return false;
    }
    Checkpoint("version");
    m_strAppFile = m_strLatestAppFile;
    m_strCurrentVersion = m_strLatestVersion;
    return true;
}
