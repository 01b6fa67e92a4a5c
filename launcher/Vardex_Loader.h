// The launcher's application object: keeps the user's copy of the front-end current, then
// starts it with the program registered for ".mde" files.
//
// Run states (each arrow is made by the function named on it; the file that holds it in
// brackets):
//
//   Starting --m_pSocketLayer->Start()--> SocketsUp
//   SocketsUp --AskUpdateService(): answered--> the service's messages shown; when it says
//             start: AppDir, AppFile, CurrentVersion read, ReadPublisherKey(),
//             CheckInstalledCopy() good --> Launching                  [UpdateService]
//   SocketsUp --(no service answers)--ReadRegString() x6--> Configured, then as below when
//             this account may write the state key and Downloads (MayUpdateHere()); else
//             StartWithoutUpdate(): the installed copy, when it verifies, with 0xC000180B
//                                                              [Vardex_Loader, Settings]
//   The update service runs the states from Configured to Launching (MakeCurrent()),
//   without starting anything.
//   Configured --ReadPublisherKey()--> Trusted                           [Verification]
//   Trusted --CheckForUpdate()--> Checked                                [Manifest]
//   Checked --(installed stamp not older, CheckInstalledCopy() good)--> Launching
//   Checked --(newer stamp, none recorded, or installed copy failing)--> Deciding under
//             the update lock                                            [Vardex_Loader]
//   Deciding --(records re-read: still due)--> DownloadLatest() --> Launching   [Download]
//   Deciding --(another launcher updated meanwhile, its copy good)--> Launching
//   Deciding --(lock not obtained in time, installed copy good)--> Launching
//   Launching --LaunchFrontEnd()--> Ended                                [Launch]
//
// An update (DownloadLatest(), a launcher::CUpdate in Download.cpp; the steps are
// launcher/LauncherSteps.h) runs these steps, each in a function of its own, and names each
// point it passes to CLauncherEnv::Checkpoint():
//
//   Fetch()                 front-end and signature downloaded into new temporary files
//                           and flushed to disk                               "downloaded"
//   Verify()                the signature checked on the very files written     "verified"
//   Rotate()                (Rotation.cpp; only with a good installed front-end to keep)
//                           the notice shown                                      "notice"
//                           the older previous copy deleted (with one recorded) "deleted"
//                           "OldFile2" written                                  "oldfile2"
//                           "OldFile1" written                                  "oldfile1"
//                           the installed front-end renamed to its previous-copy name
//                                                                                "renamed"
//   Place()                 the new front-end and signature renamed to their names, and
//                           the folder flushed to disk                             "placed"
//   Record()                "AppFile" written                                    "appfile"
//                           "CurrentVersion" written                             "version"
//
// Until "renamed" the installed front-end and the records are untouched apart from the
// previous copies; a run that ends before "placed" removes what it downloaded. A later start
// repeats an unfinished update from the beginning and recognises what the interrupted one
// already did (the copy already recorded in "OldFile1", both "OldFile" records equal, the
// installed file already moved away, the installed file already the signed front-end being
// installed), so it never rotates twice and always ends with the recorded front-end in
// place. A failed write of "AppFile" puts the installed front-end back.
//
// Trust. "UpdateServer" and "UpdatePublicKey" come from the Publisher key, which only root
// (and the launcher's own account) may change; the state key holds only what the launcher
// records, and is acted on only while no account but root, the launcher's own and the update
// service's can change it (0xC000180E otherwise: nothing is updated or started from it). A
// front-end is started only when its signature verifies against the trusted key (the installed one
// before every start, a new one on the files downloaded). Every name in the Downloads folder is
// handled through CDownloadsFolder, which never follows a name another account may have planted.
//
// Every failure is shown once, by the step that meets it, as a warning message; failures of
// the update check, of the downloads and of the checks end the run silently, each with one
// record in the system log (launcher/LauncherEvents.h). InitInstance() always returns false
// and the program ends with status 0.
//
// With --check, InitInstance() runs the steps up to, and not including, any change
// (CLauncherCheck, launcher/LauncherCheck.h) and the exit status tells whether every check
// passed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/LauncherEnv.h"
#include "launcher/LauncherSteps.h"
#include "launcher/MinisignVerifier.h"
#include "platform/AppShell.h"

namespace platform {
class CSocketLayer;
}

class CVardex_LoaderApp : public platform::CAppShell {
public:
    static constexpr const char* kSettingsKey = launcher::kStateKey;
    static constexpr const char* kPublisherKey = launcher::kPublisherKey;
    static constexpr const char* kMdeClassKey = launcher::kMdeClassKey;

    static constexpr const char* kMsgSockets = "Windows sockets initialization failed.";
    static constexpr const char* kMsgRegistry = launcher::kMsgRegistry;
    static constexpr const char* kMsgNotRegistered = "Access .mde file not registered";
    static constexpr const char* kMsgLaunchFailed = "Error: Failed to launch application";

    static constexpr std::uint64_t kMaxManifestBytes = launcher::kMaxManifestBytes;
    static constexpr std::uint64_t kMaxFrontEndBytes = launcher::kMaxFrontEndBytes;
    static constexpr std::uint64_t kMaxSignatureBytes = launcher::kMaxSignatureBytes;
    static constexpr std::size_t kMaxRecordedLength = launcher::kMaxRecordedLength;
    // How long a launcher waits for another one's update to finish.
    static constexpr int kDefaultLockWaitMs = 120000;

    // Files of the Downloads folder that are the launcher's own.
    static constexpr const char* kManifestFile = launcher::kManifestFile;
    static constexpr const char* kLockFile = launcher::kLockFile;
    static constexpr const char* kSignatureSuffix = launcher::kSignatureSuffix;

    // What ReadPublisherKey() found.
    using Trust = launcher::Trust;

    // One of the six values read at every start, and where it is kept.
    struct StateValue {
        const char* pszName;
        std::string CVardex_LoaderApp::*pValue;
    };
    static constexpr std::size_t kStateValueCount = 6;
    // The values in the order InitInstance() reads them.
    static const StateValue kStateValues[kStateValueCount];

    CVardex_LoaderApp();
    ~CVardex_LoaderApp() override;

    // With --check, the preflight check instead of a start.
    bool InitInstance() override;
    // 0; with --check, 0 when every check passed and 1 otherwise; with --update-service,
    // the service's status.
    int ExitInstance() override;
    // Takes "--check" or "--update-service" (launcher/UpdateService.h), one of them.
    bool AcceptOption(const std::string& strOption) override;

    // Settings store access below HKEY_LOCAL_MACHINE (launcher::CStateStore). 0 on success,
    // 1 on any failure (the output text is then unchanged). Values are found by exact name
    // among the key's values; "(Default)" names the key's unnamed value; data of more than
    // 128 bytes cannot be read. Keys are never created. No message is shown.
    int ReadRegString(const std::string& strKey, const std::string& strName, std::string& strValue);
    int ReadRegString(const char* pszKey, const char* pszName, std::string& strValue);
    // What ReadRegString found: the value read, no such key or value, or a value that exists
    // but cannot be read (its data does not fit), which an optional setting must not take for
    // an absent one.
    using RegLookup = CLauncherEnv::ValueRead;
    RegLookup LookUpRegString(const std::string& strKey, const std::string& strName,
                              std::string& strValue);
    int WriteRegString(const std::string& strKey, const std::string& strName,
                       const std::string& strValue);

    // Reads "UpdateServer", "UpdatePublicKey" and the optional "UpdateCAFile" (the only CAs
    // trusted for an https:// server; "" when absent), "UpdatePublicKey2", "ManifestSignature",
    // "StartWhenOffline" and "PinVersion" (one too long to read makes the key count as
    // missing, so that it never widens what is trusted) from the Publisher key when its
    // value file and every folder above it up to the store's root can be written by no account but
    // root and the launcher's own (a group write bit counts when the group has any other
    // member). *pstrDetail (when not null) names the missing value or the file or folder
    // others may write. No message, no record, nothing written.
    Trust ReadPublisherKey(std::string* pstrDetail = nullptr);
    // ReadPublisherKey(), and for a key that is missing or untrusted its record. true when
    // the key is trusted.
    bool TrustPublisher();
    // Fetches the manifest from the trusted update server, at m_strLatestFile, into
    // Downloads/Latest.txt, and fills the three m_strLatest... members. 1 on success, 0 on
    // failure (no message; one record; the members may then hold parts of the manifest).
    int CheckForUpdate();
    // Reads the text of a fetched manifest into the three m_strLatest... members: "" when
    // the manifest can be used, otherwise why not (the members may then hold parts of it).
    // The text ends at a NUL byte; the lines end with LF or CR LF. No record, nothing written.
    // Whether what it names can be recorded is asked only of an update about to be made
    // (launcher::UpdateRefusedWhy()).
    std::string ReadManifest(std::string strText);
    // The stamp number of a stamp "YYYY?MM?DD?HHMM" (32-bit, wrapping). Never fails.
    static std::int32_t VersionToNumber(std::string strVersion);
    // The name a replaced front-end gets: strAppFile split at its last dot, "-" and the stamp
    // between ("-", stamp, whole name without a dot).
    static std::string PreviousCopyName(const std::string& strAppFile, const std::string& strStamp);
    // Downloads, verifies and installs the front-end the manifest names, keeping the two
    // previous copies. 1 on success (m_strAppFile and m_strCurrentVersion then name the new
    // one), 0 on failure (its message, if any, already shown).
    int DownloadLatest();
    // Whether the installed front-end (m_strAppFile in Downloads) verifies, with the
    // signature kept beside it, against the trusted key with the trusted comment
    // "version:" + m_strCurrentVersion + " file:" + m_strAppFile. kUnreadableFile when none
    // is installed. Needs ReadPublisherKey() first. Changes nothing.
    CMinisignVerifier::Result CheckInstalledCopy();
    // Starts the installed front-end with the program registered for ".mde" files: by its
    // path when no account but root, this one and the update service's can change it or a
    // folder above it (so the bytes opened are the ones verified), else a private copy of
    // it, verified again, from $XDG_RUNTIME_DIR/Vardex_Loader (or ~/.cache/Vardex_Loader).
    // "Error: Failed to launch application" when neither can be had.
    void LaunchFrontEnd();
    // The command line LaunchFrontEnd() starts: the open command registered for ".mde" with
    // strPath in place of its first "%1". 0, with *pbPlaced telling whether the command held
    // a "%1"; 1 after the message "Access .mde file not registered".
    int ReadOpenCommand(const std::string& strPath, std::vector<std::string>* pArgv,
                        bool* pbPlaced);

    // One update round of the update service: the state key's six values, the Publisher key,
    // the update check and, when due, the update, as a start makes them, without starting
    // anything. true when the installed front-end is current and may be started.
    bool MakeCurrent();
    // After MakeCurrent() (or the update check) failed: whether it was because the update
    // server could not be asked, and why (*pstrWhy, only then).
    bool WentOffline(std::string* pstrWhy) const;
    // Makes MakeCurrent() take the update service's own lock (launcher::CPrivateLock).
    void SetServiceRound(bool bServiceRound) { m_bServiceRound = bServiceRound; }
    // CheckInstalledCopy() takes a copy pCache remembers as verified (the update service's,
    // kept between its rounds; not owned; null: none).
    void SetVerifiedCopy(launcher::CVerifiedCopy* pCache) { m_pVerifiedCopy = pCache; }

    // The environment used (not owned, never null; default: the real one). Tests replace it.
    void SetEnvironment(CLauncherEnv* pEnv) { m_pEnv = pEnv; }
    void SetSocketLayer(platform::CSocketLayer* pLayer) { m_pSocketLayer = pLayer; }
    void SetLockWait(int nMs) { m_nLockWaitMs = nMs; }

    // The Downloads folder: m_strAppDir + "/Downloads/".
    std::string FolderPrefix() const;

    std::string m_strLatestFile;
    std::string m_strAppDir;
    std::string m_strAppFile;
    std::string m_strServerName;
    std::string m_strServerPort;
    std::string m_strCurrentVersion;
    std::string m_strLatestVersion;
    std::string m_strLatestAppFile;
    std::string m_strLatestAppPath;

    // The manifest members as one value, and back.
    launcher::Manifest Latest() const {
        return {m_strLatestVersion, m_strLatestAppPath, m_strLatestAppFile};
    }
    void SetLatest(const launcher::Manifest& latest);
    // What the state key records, as read into the members.
    launcher::Installed InstalledNow() const {
        return {m_strAppDir, m_strAppFile, m_strCurrentVersion};
    }

private:
    friend class CLauncherCheck;

    bool IsUpdateDue() const;
    // The six values of the state key into the members; "Registry error" when one fails.
    // false, with record 0xC000180E and nothing shown, when another account may change the
    // key (TrustStateKey()).
    bool ReadStateValues();
    // Whether the state key's values may be acted on (launcher::CheckStateKey()); its record
    // when not.
    bool TrustStateKey();
    // The update check and, when due, the update. true when the installed front-end is to
    // be started.
    bool UpdateInstalled();
    // Whether this account may write the state key and the Downloads folder, and so update
    // without the service; *pstrWhy says why not.
    bool MayUpdateHere(std::string* pstrWhy);
    // After the service's answer: AppDir, AppFile and CurrentVersion read, the Publisher key
    // trusted, the installed copy verified and started.
    void StartAfterService();
    // Without an update: the installed copy started when it verifies, with record 0xC000180B
    // saying why no update could be made.
    void StartWithoutUpdate(const std::string& strWhy);
    // Takes the update lock, re-reads the records and updates when still due. false when
    // the run must end without starting the front-end.
    bool UpdateUnderLock();

    // The path LaunchFrontEnd() starts; "" when none can be had.
    std::string PathToStart();
    void ShowMessage(const std::string& strText);
    // Records that the installed front-end fails its check (once per run).
    void ReportInstalledRefused(CMinisignVerifier::Result result);
    // Reads AppDir, AppFile, CurrentVersion, the state key's trust and the Publisher key, for
    // a start after the service answered. false after the message or record.
    bool ReadWhatIsStarted();
    // With StartWhenOffline, after the update server could not be asked (strWhy): starts the
    // installed front-end as the state key records it when it verifies, with its record.
    void StartOffline(const std::string& strWhy);

    launcher::Publisher m_publisher;         // from the Publisher key, by ReadPublisherKey()
    launcher::FetchedManifest m_fetched;     // what the last CheckForUpdate() found
    bool m_bOffline = false;                 // it could not ask the update server
    std::string m_strOfflineWhy;             // why, for the record
    CTrustedKeys::Outcome m_installedCheck;  // the last CheckInstalledCopy()
    CLauncherEnv* m_pEnv;
    platform::CSocketLayer* m_pSocketLayer;
    int m_nLockWaitMs;
    bool m_bInstalledRefusalLogged = false;  // a failing installed copy is recorded once
    bool m_bCheck = false;                   // --check was given
    bool m_bService = false;                 // --update-service was given
    bool m_bServiceRound = false;            // a round of the update service
    launcher::CVerifiedCopy* m_pVerifiedCopy = nullptr;
    int m_nCheckStatus = 1;  // the exit status of the check
};
