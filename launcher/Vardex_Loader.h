// The launcher's application object: keeps the user's copy of the front-end current, then
// starts it with the program registered for ".mde" files.
//
// Run states (each arrow is made by the function named on it; the file that holds it in
// brackets):
//
//   Starting --m_pSocketLayer->Start()--> SocketsUp --ReadRegString() x6--> Configured
//                                                              [Vardex_Loader, Settings]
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
// An update (DownloadLatest(), Download.cpp) runs these steps, each in a function of its
// own, and names each point it passes to CLauncherEnv::Checkpoint():
//
//   FetchFrontEnd()         front-end and signature downloaded into new temporary files
//                           and flushed to disk                               "downloaded"
//   VerifyFetched()         the signature checked on the very files written     "verified"
//   RotatePreviousCopies()  (Rotation.cpp; only with a good installed front-end to keep)
//                           the notice shown                                      "notice"
//                           the older previous copy deleted (with one recorded) "deleted"
//                           "OldFile2" written                                  "oldfile2"
//                           "OldFile1" written                                  "oldfile1"
//                           the installed front-end renamed to its previous-copy name
//                                                                                "renamed"
//   PlaceFrontEnd()         the new front-end and signature renamed to their names, and
//                           the folder flushed to disk                             "placed"
//   RecordFrontEnd()        "AppFile" written                                    "appfile"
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
// (and the launcher's own account) may change; the state key, which the launcher's users
// may write, holds only what the launcher records. A front-end is started only when its
// signature verifies against the trusted key (the installed one before every start, a new
// one on the files downloaded). Every name in the Downloads folder is handled through
// CDownloadsFolder, which never follows a name another account may have planted.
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

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "launcher/LauncherEvents.h"
#include "launcher/MinisignVerifier.h"
#include "platform/AppShell.h"
#include "platform/PosixFile.h"

class CLauncherEnv;
class CDownloadsFolder;
namespace platform {
class CSocketLayer;
}

class CVardex_LoaderApp : public platform::CAppShell {
public:
    static constexpr const char* kSettingsKey = "SOFTWARE\\Halvorn\\Trellium\\1.3";
    static constexpr const char* kPublisherKey = "SOFTWARE\\Halvorn\\Trellium\\Publisher";
    static constexpr const char* kMdeClassKey = "SOFTWARE\\Classes\\.mde";

    static constexpr const char* kMsgSockets = "Windows sockets initialization failed.";
    static constexpr const char* kMsgRegistry = "Registry error\nPlease re-install";
    static constexpr const char* kMsgNotRegistered = "Access .mde file not registered";
    static constexpr const char* kMsgLaunchFailed = "Error: Failed to launch application";

    // Largest manifest accepted; a larger one fails the update check.
    static constexpr std::uint64_t kMaxManifestBytes = 64ULL * 1024;
    // Largest front-end accepted (the size limit of an Access database file).
    static constexpr std::uint64_t kMaxFrontEndBytes = 2ULL * 1024 * 1024 * 1024;
    // Largest signature file accepted.
    static constexpr std::uint64_t kMaxSignatureBytes = 8192;
    // Longest text a setting can hold and still be read back.
    static constexpr std::size_t kMaxRecordedLength = 127;
    // How long a launcher waits for another one's update to finish.
    static constexpr int kDefaultLockWaitMs = 120000;

    // Files of the Downloads folder that are the launcher's own.
    static constexpr const char* kManifestFile = "Latest.txt";
    static constexpr const char* kLockFile = ".Vardex_Loader.lock";
    static constexpr const char* kSignatureSuffix = ".minisig";

    // What ReadPublisherKey() found.
    enum class Trust {
        kTrusted,    // both values read from a key no other account can change
        kMissing,    // the key or one of its values cannot be read
        kUntrusted,  // another account may change the key
    };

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
    // 0; with --check, 0 when every check passed and 1 otherwise.
    int ExitInstance() override;
    // Takes "--check".
    bool AcceptOption(const std::string& strOption) override;

    // Settings store access below HKEY_LOCAL_MACHINE. 0 on success, 1 on any failure (the
    // output text is then unchanged). Values are found by exact name among the key's values;
    // "(Default)" names the key's unnamed value; data of more than 128 bytes cannot be read.
    // Keys are never created. No message is shown.
    int ReadRegString(const std::string& strKey, const std::string& strName, std::string& strValue);
    int ReadRegString(const char* pszKey, const char* pszName, std::string& strValue);
    // What ReadRegString found: the value read, no such key or value, or a value that exists
    // but cannot be read (its data does not fit), which an optional setting must not take for
    // an absent one.
    enum class RegLookup { kRead, kAbsent, kUnreadable };
    RegLookup LookUpRegString(const std::string& strKey, const std::string& strName,
                              std::string& strValue);
    int WriteRegString(const std::string& strKey, const std::string& strName,
                       const std::string& strValue);

    // Reads "UpdateServer", "UpdatePublicKey" and the optional "UpdateCAFile" (the only CAs
    // trusted for an https:// server; "" when absent; one too long to read makes the key
    // count as missing, so that it never widens what is trusted) from the Publisher key when its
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
    // Whether strPath, with its signature at strPath + ".minisig", is the front-end the
    // manifest names, signed with the trusted key. Neither file is opened through a link.
    bool VerifyFrontEnd(const std::string& strPath);
    // Whether the installed front-end (m_strAppFile in Downloads) verifies, with the
    // signature kept beside it, against the trusted key with the trusted comment
    // "version:" + m_strCurrentVersion + " file:" + m_strAppFile. kUnreadableFile when none
    // is installed. Needs ReadPublisherKey() first. Changes nothing.
    CMinisignVerifier::Result CheckInstalledCopy();
    // Starts the installed front-end with the program registered for ".mde" files.
    void LaunchFrontEnd();
    // The command line LaunchFrontEnd() starts: the open command registered for ".mde" with
    // strPath in place of its first "%1". 0, with *pbPlaced telling whether the command held
    // a "%1"; 1 after the message "Access .mde file not registered".
    int ReadOpenCommand(const std::string& strPath, std::vector<std::string>* pArgv,
                        bool* pbPlaced);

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

private:
    friend class CLauncherCheck;

    // A downloaded front-end and its signature in their temporary files.
    struct Fetched {
        platform::posix::CUniqueFd fd;
        platform::posix::CUniqueFd signatureFd;
        std::string strTemporary;
        std::string strSignatureTemporary;
    };
    // What the rotation did to the installed front-end.
    struct Rotation {
        bool bRenamed = false;     // moved to strCopyName (with its signature)
        std::string strCopyName;   // its previous-copy name
        std::string strInstalled;  // its name, m_strAppFile
    };

    bool IsUpdateDue() const;
    // Takes the update lock, re-reads the records and updates when still due. false when
    // the run must end without starting the front-end.
    bool UpdateUnderLock();
    bool FetchFrontEnd(CDownloadsFolder* pFolder, Fetched* pFetched);
    bool VerifyFetched(const Fetched& fetched);
    bool RotatePreviousCopies(CDownloadsFolder* pFolder, Rotation* pRotation);
    // A recorded previous copy, or "" when the record is empty or names anything but a
    // regular file (or nothing) directly inside the Downloads folder.
    std::string UsablePreviousCopy(const CDownloadsFolder& folder, const std::string& strRecord);
    // Whether strName is a previous copy this launcher made: its signature beside it
    // verifies against the trusted key, with a trusted comment "version:V file:F" whose
    // previous-copy name PreviousCopyName(F, V) is strName.
    bool IsPublishedPreviousCopy(const CDownloadsFolder& folder, const std::string& strName);
    // Once two signed previous copies are kept (kept, by name): deletes the copies of the
    // installed front-end that an older launcher left without a signature, so that no more
    // than two pile up. Only a regular file named PreviousCopyName(m_strAppFile, S), S a
    // whole stamp older than m_strCurrentVersion, with no signature beside it is deleted.
    void RemoveUnsignedPreviousCopies(CDownloadsFolder* pFolder,
                                      const std::vector<std::string>& kept);
    bool PlaceFrontEnd(CDownloadsFolder* pFolder, Fetched* pFetched, const Rotation& rotation);
    bool RecordFrontEnd(CDownloadsFolder* pFolder, const Rotation& rotation);
    void RestoreInstalled(CDownloadsFolder* pFolder, const Rotation& rotation);
    void Discard(CDownloadsFolder* pFolder, const Fetched& fetched);
    CMinisignVerifier::Result VerifyInFolder(const CDownloadsFolder& folder,
                                             const std::string& strName,
                                             const std::string& strComment);

    void ShowMessage(const std::string& strText);
    void Checkpoint(const char* pszStep);
    // One record of the launcher's catalogue: compiles only with as many strings as the
    // record has places.
    template <std::size_t N>
    void Report(events::EventId<N> eventId, const std::string (&insertionStrings)[N]) {
        WriteRecord(eventId.dwValue, std::vector<std::string>(std::begin(insertionStrings),
                                                              std::end(insertionStrings)));
    }
    void WriteRecord(std::uint32_t dwEventId, const std::vector<std::string>& insertionStrings);
    // Records that the installed front-end fails its check (once per run).
    void ReportInstalledRefused(CMinisignVerifier::Result result);

    std::string m_strUpdateServer;     // from the Publisher key, by ReadPublisherKey()
    std::string m_strUpdatePublicKey;  // from the Publisher key, by ReadPublisherKey()
    std::string m_strUpdateCAFile;     // the Publisher key's optional "UpdateCAFile"
    CLauncherEnv* m_pEnv;
    platform::CSocketLayer* m_pSocketLayer;
    int m_nLockWaitMs;
    bool m_bInstalledRefusalLogged = false;  // a failing installed copy is recorded once
    bool m_bCheck = false;                   // --check was given
    int m_nCheckStatus = 1;                  // the exit status of the check
};
