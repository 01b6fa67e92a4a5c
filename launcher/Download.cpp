// The update: CUpdate and its steps other than the rotation of the previous copies
// (Rotation.cpp), and the launcher's DownloadLatest() over it. The order of the steps is
// explained in launcher/LauncherSteps.h and launcher/Vardex_Loader.h.
#include <unistd.h>

#include "launcher/DownloadsFolder.h"
#include "launcher/LauncherEnv.h"
#include "launcher/LauncherEvents.h"
#include "launcher/LauncherSteps.h"
#include "launcher/Vardex_Loader.h"

namespace launcher {

CUpdate::CUpdate(CLauncherEnv* pEnv, const Publisher& publisher, const Manifest& latest,
                 const launcher::Installed& installed)
    : m_pEnv(pEnv),
      m_publisher(publisher),
      m_latest(latest),
      m_installed(installed),
      m_check(publisher),
      m_state(pEnv) {}

CUpdate::~CUpdate() = default;

bool CUpdate::Run() {
    CDownloadsFolder folder(m_pEnv);
    if (!folder.Open(m_installed.Folder())) {
        m_pEnv->Report(
            CLauncherEvents::kUpdateNotPlaced,
            {m_installed.Folder() + m_latest.strAppFile, "the Downloads folder cannot be opened"});
        return false;
    }
    m_pFolder = &folder;
    const bool bDone = RunSteps();
    m_pFolder = nullptr;
    return bDone;
}

bool CUpdate::RunSteps() {
    Fetched fetched;
    if (!Fetch(&fetched)) {
        Discard(fetched);
        return false;
    }
    m_pEnv->Checkpoint("downloaded");
    if (!Verify(fetched)) {
        Discard(fetched);
        return false;
    }
    m_pEnv->Checkpoint("verified");
    Rotation rotation;
    if (!Rotate(&rotation)) {
        Discard(fetched);
        return false;
    }
    return Place(&fetched, rotation) && Record(rotation);
}

bool CUpdate::Fetch(Fetched* pFetched) {
    struct FileToFetch {
        const char* pszWhat;
        std::string strTarget;
        std::string strRequest;
        std::uint64_t nMaxBytes;
        platform::posix::CUniqueFd* pFd;
        std::string* pstrTemporary;
    };
    const FileToFetch files[] = {
        {"front-end", m_latest.strAppFile, m_latest.strAppPath, kMaxFrontEndBytes, &pFetched->fd,
         &pFetched->strTemporary},
        {"signature", m_latest.strAppFile + kSignatureSuffix,
         m_latest.strAppPath + kSignatureSuffix, kMaxSignatureBytes, &pFetched->signatureFd,
         &pFetched->strSignatureTemporary},
    };
    for (const FileToFetch& file : files) {
        file.pFd->Reset(m_pFolder->CreateTemporary(file.strTarget, file.pstrTemporary));
        if (!file.pFd->IsOpen()) {
            m_pEnv->Report(
                CLauncherEvents::kUpdateNotPlaced,
                {m_installed.Folder() + file.strTarget, "no file can be created in the folder"});
            return false;
        }
        const int nStatus =
            m_pEnv->Download(m_publisher.strUpdateServer, m_publisher.strUpdateCAFile,
                             file.strRequest, file.pFd->Get(), file.nMaxBytes);
        if (nStatus != 200) {
            const std::vector<std::string> proxyFailure = m_pEnv->TakeProxyFailure();
            if (proxyFailure.size() == 3) {
                m_pEnv->Report(CLauncherEvents::kProxyFailed,
                               {proxyFailure[0], proxyFailure[1], proxyFailure[2]});
            } else {
                m_pEnv->Report(
                    CLauncherEvents::kDownloadFailed,
                    {file.strRequest, m_publisher.strUpdateServer, std::to_string(nStatus)});
            }
            return false;
        }
    }
    // On disk before any name or record points at them.
    for (const FileToFetch& file : files) {
        if (!m_pEnv->Sync(file.pFd->Get(), file.pszWhat)) {
            m_pEnv->Report(CLauncherEvents::kUpdateNotPlaced,
                           {m_installed.Folder() + file.strTarget, "it cannot be flushed to disk"});
            return false;
        }
    }
    return true;
}

bool CUpdate::Verify(const Fetched& fetched) {
    // Checked on the very files written, not through their names, which other accounts of
    // the folder could change meanwhile.
    const CMinisignVerifier::Result result =
        m_check.Open(fetched.fd.Get(), fetched.signatureFd.Get(), m_latest.TrustedComment());
    if (result != CMinisignVerifier::kOk) {
        m_pEnv->Report(CLauncherEvents::kDownloadRefused,
                       {m_latest.strAppFile, m_latest.strVersion, m_check.LastRefusal()});
        return false;
    }
    return true;
}

void CUpdate::Discard(const Fetched& fetched) {
    // Only files that are still the ones made here: another account may have put something
    // else under the temporary names.
    const std::pair<const std::string*, int> temporaries[] = {
        {&fetched.strTemporary, fetched.fd.Get()},
        {&fetched.strSignatureTemporary, fetched.signatureFd.Get()},
    };
    for (const auto& [pstrName, nFd] : temporaries) {
        if (nFd >= 0 && m_pFolder->IsSameFile(*pstrName, nFd)) {
            m_pFolder->Remove(*pstrName);
        }
    }
}

bool CUpdate::Place(Fetched* pFetched, const Rotation& rotation) {
    const std::string strSignature = m_latest.strAppFile + kSignatureSuffix;
    // Each name must end up holding the very file verified; a temporary name that another
    // account has changed meanwhile gives something else, which is not used.
    const char* pszFailure = nullptr;
    if (!m_pFolder->IsSameFile(pFetched->strTemporary, pFetched->fd.Get()) ||
        !m_pFolder->IsSameFile(pFetched->strSignatureTemporary, pFetched->signatureFd.Get())) {
        pszFailure = "its temporary file was replaced";
    } else if (m_pFolder->Rename(pFetched->strTemporary, m_latest.strAppFile) != 0 ||
               !m_pFolder->IsSameFile(m_latest.strAppFile, pFetched->fd.Get())) {
        pszFailure = "it cannot be renamed to its name";
    } else if (m_pFolder->Rename(pFetched->strSignatureTemporary, strSignature) != 0 ||
               !m_pFolder->IsSameFile(strSignature, pFetched->signatureFd.Get())) {
        pszFailure = "its signature cannot be renamed to its name";
    } else if (!m_pFolder->Sync()) {
        pszFailure = "the Downloads folder cannot be flushed to disk";
    }
    if (pszFailure != nullptr) {
        m_pEnv->Report(CLauncherEvents::kUpdateNotPlaced,
                       {m_installed.Folder() + m_latest.strAppFile, pszFailure});
        Discard(*pFetched);
        if (m_pFolder->IsSameFile(m_latest.strAppFile, pFetched->fd.Get())) {
            m_pFolder->Remove(m_latest.strAppFile);
        }
        RestoreInstalled(rotation);
        return false;
    }
    m_pEnv->Checkpoint("placed");
    return true;
}

void CUpdate::RestoreInstalled(const Rotation& rotation) {
    if (rotation.bRenamed) {
        static_cast<void>(m_pFolder->Rename(rotation.strCopyName, rotation.strInstalled));
        static_cast<void>(m_pFolder->Rename(rotation.strCopyName + kSignatureSuffix,
                                            rotation.strInstalled + kSignatureSuffix));
    }
}

bool CUpdate::Record(const Rotation& rotation) {
    // The file name first: a run that ends between the two writes leaves an older stamp
    // recorded, so the next start simply updates again.
    if (!m_state.Write(kStateKey, "AppFile", m_latest.strAppFile)) {
        m_pEnv->ShowMessage(kMsgRegistry);
        // A new front-end that took the recorded name of one that was not there (or was this
        // one already) stays: taking it out would leave the recorded name empty.
        if (rotation.bRenamed || m_latest.strAppFile != m_installed.strAppFile) {
            m_pFolder->Remove(m_latest.strAppFile + kSignatureSuffix);
            m_pFolder->Remove(m_latest.strAppFile);
            RestoreInstalled(rotation);
        }
        return false;
    }
    m_pEnv->Checkpoint("appfile");
    if (!m_state.Write(kStateKey, "CurrentVersion", m_latest.strVersion)) {
        m_pEnv->ShowMessage(kMsgRegistry);
        return false;
    }
    m_pEnv->Checkpoint("version");
    m_installed.strAppFile = m_latest.strAppFile;
    m_installed.strCurrentVersion = m_latest.strVersion;
    return true;
}

}  // namespace launcher

int CVardex_LoaderApp::DownloadLatest() {
    launcher::CUpdate update(m_pEnv, m_publisher, Latest(), InstalledNow());
    update.SetRefusalRecorded(m_bInstalledRefusalLogged);
    const bool bDone = update.Run();
    m_bInstalledRefusalLogged = update.RefusalRecorded();
    if (!bDone) {
        return 0;
    }
    m_strAppFile = update.Installed().strAppFile;
    m_strCurrentVersion = update.Installed().strCurrentVersion;
    return 1;
}
