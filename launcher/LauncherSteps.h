// The launcher's steps, each taking what it reads and returning what it found: the user's
// launcher (CVardex_LoaderApp), the update service (CUpdateService) and the check
// (CLauncherCheck) are three callers of them.
//
//   plain values   Installed (what the state key records), Publisher (what the trusted
//                  Publisher key holds), Manifest (what the update server publishes, and the
//                  one writer and parser of the trusted comment a front-end is signed with)
//   CStateStore        reads and writes of settings values through the environment
//   ReadPublisherKey   the Publisher key, only from a key no other account can change
//   ReadManifest       the text of a manifest into a Manifest (pure)
//   FetchManifest      the manifest from the update server into memory or the Downloads folder
//   CFrontEndCheck     signatures of the installed front-end and of previous copies
//   CUpdate            download, verify, rotate, place, record: one update, in that order
//
// Every step reaches the machine only through the CLauncherEnv given (not owned); none
// shows a message unless its contract says so.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "launcher/LauncherEnv.h"
#include "launcher/MinisignVerifier.h"
#include "launcher/TrustedKeys.h"
#include "platform/PosixFile.h"

class CDownloadsFolder;

namespace launcher {

// Keys and value names of the launcher.
inline constexpr const char* kStateKey = "SOFTWARE\\Halvorn\\Trellium\\1.3";
inline constexpr const char* kPublisherKey = "SOFTWARE\\Halvorn\\Trellium\\Publisher";
inline constexpr const char* kMdeClassKey = "SOFTWARE\\Classes\\.mde";

inline constexpr const char* kMsgRegistry = "Registry error\nPlease re-install";

// Largest manifest accepted; a larger one fails the update check.
inline constexpr std::uint64_t kMaxManifestBytes = 64ULL * 1024;
// Largest front-end accepted (the size limit of an Access database file).
inline constexpr std::uint64_t kMaxFrontEndBytes = 2ULL * 1024 * 1024 * 1024;
// Largest signature file accepted.
inline constexpr std::uint64_t kMaxSignatureBytes = 8192;
// Longest text a setting can hold and still be read back.
inline constexpr std::size_t kMaxRecordedLength = 127;

inline constexpr const char* kManifestFile = "Latest.txt";
inline constexpr const char* kLockFile = ".Vardex_Loader.lock";
inline constexpr const char* kSignatureSuffix = ".minisig";

// What the state key records about the installed front-end.
struct Installed {
    std::string strAppDir;          // "AppDir", without a trailing "/"
    std::string strAppFile;         // "AppFile", "" when nothing is installed
    std::string strCurrentVersion;  // "CurrentVersion", "" when nothing is installed

    // The Downloads folder, with its trailing "/".
    std::string Folder() const { return strAppDir + "/Downloads/"; }
    std::string Path() const { return Folder() + strAppFile; }
};

// What the trusted Publisher key holds.
struct Publisher {
    std::string strUpdateServer;
    std::string strUpdatePublicKey;
    std::string strUpdateCAFile;  // "" when absent: the system's trust store
    // Optional, each off when absent or empty (launcher.md):
    std::string strUpdatePublicKey2;  // "UpdatePublicKey2": a second trusted key
    bool bManifestSignature = false;  // "ManifestSignature" other than "" and "0"
    bool bStartWhenOffline = false;   // "StartWhenOffline" = "1"
    std::string strPinVersion;        // "PinVersion": the one stamp to install

    // The keys a signature may verify under.
    CTrustedKeys Keys() const { return CTrustedKeys(strUpdatePublicKey, strUpdatePublicKey2); }
};

// What ReadPublisherKey() (and CheckStateKey()) found.
enum class Trust {
    kTrusted,    // read from a key no other account can change (both values, for Publisher)
    kMissing,    // the key or one of its values cannot be read (or the key examined)
    kUntrusted,  // another account may change the key
};

// The three lines of a manifest.
struct Manifest {
    std::string strVersion;  // the stamp, "YYYY-MM-DD HHMM"
    std::string strAppPath;  // request path of the front-end
    std::string strAppFile;  // its file name in the Downloads folder

    // The trusted comment a front-end of version strVersion named strAppFile is signed with:
    // "version:" + strVersion + " file:" + strAppFile.
    static std::string TrustedComment(const std::string& strVersion, const std::string& strAppFile);
    std::string TrustedComment() const { return TrustedComment(strVersion, strAppFile); }
    // Reads a trusted comment back into *pstrVersion and *pstrAppFile. A stamp holds no ":",
    // so the first " file:" ends it. false when the text is not of that form.
    static bool ParseTrustedComment(const std::string& strComment, std::string* pstrVersion,
                                    std::string* pstrAppFile);
};

// The stamp number of a stamp "YYYY?MM?DD?HHMM" (32-bit, wrapping). Never fails.
std::int32_t VersionToNumber(const std::string& strVersion);
// Whether the manifest's stamp is newer than the recorded one (always when none is
// recorded).
bool IsNewer(const Manifest& latest, const Installed& installed);
// Whether the manifest's front-end is to be installed: newer than the recorded one (or none
// recorded) without a pin, exactly the pinned stamp with one (launcher/UpdatePolicy.h).
bool IsDue(const Manifest& latest, const Installed& installed, const Publisher& publisher);
// The name a replaced front-end gets: strAppFile split at its last dot, "-" and the stamp
// between ("-", stamp, whole name without a dot).
std::string PreviousCopyName(const std::string& strAppFile, const std::string& strStamp);

// Reads the text of a manifest into *pManifest: "" when it can be used, otherwise why not
// (*pManifest may then hold parts of it). The text ends at a NUL byte; the lines end with LF
// or CR LF. Pure: reads nothing else.
std::string ReadManifest(std::string strText, Manifest* pManifest);
// Whether an update to latest can record what it must (the file name in "AppFile" and, once
// it is replaced, its previous-copy path in "OldFile1"): "" when it can, otherwise why not.
std::string UnrecordableWhy(const Manifest& latest, const std::string& strFolder);

// Whether an update from installed to latest may be made: "" when it may, otherwise why not
// (the third insertion string of record 0xC0001801). Refused: a stamp older than the one
// recorded (an update never goes back, also not to repair a copy failing its check) unless
// it is the publisher's PinVersion, with a pin any other stamp, and names that could not be
// recorded (UnrecordableWhy()).
std::string UpdateRefusedWhy(const Manifest& latest, const Installed& installed,
                             const Publisher& publisher);

// Settings values through the environment.
class CStateStore {
public:
    explicit CStateStore(CLauncherEnv* pEnv) : m_pEnv(pEnv) {}

    CLauncherEnv::ValueRead LookUp(const std::string& strKey, const std::string& strName,
                                   std::string* pstrValue) const;
    // true when the value was read (*pstrValue is unchanged otherwise).
    bool Read(const std::string& strKey, const std::string& strName, std::string* pstrValue) const;
    // true when the value was written.
    bool Write(const std::string& strKey, const std::string& strName,
               const std::string& strValue) const;

    // "AppFile" and "CurrentVersion" of the state key into *pInstalled (AppDir stays).
    bool ReadInstalled(Installed* pInstalled) const;

private:
    CLauncherEnv* m_pEnv;
};

// Reads "UpdateServer", "UpdatePublicKey" and the optional "UpdateCAFile", "UpdatePublicKey2",
// "ManifestSignature", "StartWhenOffline" and "PinVersion" (one too long to read makes the
// key count as missing, so that it never widens what is trusted or weakens a check) from the
// Publisher key when its value file and every folder above it up to the store's root can be
// written by no account but root and the program's own (a group write bit counts when the
// group has any other member). *pPublisher is filled only when trusted, emptied otherwise;
// *pstrDetail (when not null) names the missing value or the file or folder others may
// write. No message, no record, nothing written.
Trust ReadPublisherKey(CLauncherEnv* pEnv, Publisher* pPublisher, std::string* pstrDetail);
// The record ReadPublisherKey()'s result makes for a key that is missing or untrusted.
void ReportPublisherKey(CLauncherEnv* pEnv, Trust trust, const std::string& strDetail);

// Whether the values of the state key may be acted on: its value file and every folder above
// it up to the store's root can be changed by no account but root, the program's own and the
// update service's (CLauncherEnv::CheckKeyTrust()). kTrusted; kUntrusted, with the file or
// folder others may change in *pstrDetail (when not null); kMissing when the key cannot be
// examined (*pstrDetail then says why). No message, no record.
Trust CheckStateKey(CLauncherEnv* pEnv, std::string* pstrDetail);
// The record CheckStateKey()'s result makes for a key whose values are not to be used
// (0xC000180E, for kUntrusted and kMissing alike); nothing for kTrusted.
void ReportStateKey(CLauncherEnv* pEnv, Trust trust);

// What FetchManifest() found.
struct FetchedManifest {
    // kRefused: fetched, but its signature, trusted comment or expiry refused
    // (ManifestSignature on).
    enum class Outcome { kRead, kNotFetched, kUnusable, kRefused };
    Outcome outcome = Outcome::kNotFetched;
    std::string strWhy;  // why not read: the last insertion string of its record
    int nStatus = 0;     // the request's HTTP status or client result; 0 when none was sent
    // When the request failed at the proxy: the three insertion strings of kProxyFailed.
    std::vector<std::string> proxyFailure;
    Manifest manifest;
    // With ManifestSignature on, once the signature verified: the key ID and the expiry
    // (seconds since 1970, UTC).
    std::string strKeyId;
    std::int64_t nExpires = 0;

    // Whether the update server could not be asked (no connection, a time limit, a status
    // other than 200, a refused TLS handshake: launcher/UpdatePolicy.h), as opposed to a
    // manifest fetched and refused or a failure on this machine.
    bool IsOffline() const;
};

// Fetches the manifest at strLatestFile from the publisher's server and reads it; with
// ManifestSignature on, also its signature at strLatestFile + ".minisig", checked against the
// publisher's keys and the environment's clock before the manifest is read or kept. With
// pKeepIn (an open Downloads folder) the copy replaces its Latest.txt (fetched into a new
// file of its own, so two fetches never read each other's half-written copy); without, it is
// fetched into memory and nothing is written. No message, no record.
FetchedManifest FetchManifest(CLauncherEnv* pEnv, const Publisher& publisher,
                              const std::string& strLatestFile, CDownloadsFolder* pKeepIn);
// The record of a manifest not read (0xC0001800, 0xC0001801 or 0xC000180A); nothing for
// kRead.
void ReportManifest(CLauncherEnv* pEnv, const FetchedManifest& fetched,
                    const std::string& strLatestFile, const Publisher& publisher);

// The last installed copy that verified, by what identifies the very files and their last
// change (device, inode, size, modification and change times of the front-end and of its
// signature) with the keys and trusted comment it verified against. A file changed in any way
// gets a new change time, which only the kernel sets, so a match is a copy unchanged since
// it verified. For the update service, whose folder no other account can change.
class CVerifiedCopy {
public:
    // Whether the files open as nFd and nSignatureFd are the ones remembered.
    bool Matches(int nFd, int nSignatureFd, const std::string& strKey,
                 const std::string& strComment) const;
    // strKeyId: the key ID that verified them.
    void Remember(int nFd, int nSignatureFd, const std::string& strKey,
                  const std::string& strComment, const std::string& strKeyId);
    const std::string& KeyId() const { return m_strKeyId; }

private:
    static std::string Identity(int nFd, int nSignatureFd, const std::string& strKey,
                                const std::string& strComment);
    std::string m_strIdentity;  // "" when nothing is remembered
    std::string m_strKeyId;
};

// Signature checks against the publisher's keys (either of the two verifies). Changes
// nothing. Last() tells, after each check, which key ID verified or which one the signature
// named.
class CFrontEndCheck {
public:
    explicit CFrontEndCheck(CTrustedKeys keys) : m_keys(std::move(keys)) {}
    explicit CFrontEndCheck(const Publisher& publisher) : m_keys(publisher.Keys()) {}
    // Installed() takes a copy remembered by pCache as verified, and remembers one that
    // verifies (not owned; null: every check reads the whole file).
    void SetCache(CVerifiedCopy* pCache) { m_pCache = pCache; }

    // strName in folder, with its signature beside it, signed with strComment.
    CMinisignVerifier::Result InFolder(const CDownloadsFolder& folder, const std::string& strName,
                                       const std::string& strComment) const;
    // The installed front-end with the signature kept beside it, signed for its recorded
    // stamp and name. kUnreadableFile when none is installed or the folder cannot be opened.
    // With pVerifiedFd, the descriptor of the very file verified (open for reading) is kept
    // there on kOk.
    CMinisignVerifier::Result Installed(CLauncherEnv* pEnv, const launcher::Installed& installed,
                                        platform::posix::CUniqueFd* pVerifiedFd = nullptr) const;
    // Files already open: nFd from its start, nSignatureFd from its start.
    CMinisignVerifier::Result Open(int nFd, int nSignatureFd, const std::string& strComment) const;
    // Whether strName is a previous copy an update made: its signature beside it verifies,
    // with a trusted comment whose previous-copy name is strName.
    bool IsPublishedPreviousCopy(const CDownloadsFolder& folder, const std::string& strName) const;

    // The outcome of the last check made.
    const CTrustedKeys::Outcome& Last() const { return m_last; }
    // For records: why the last check failed, with the key IDs when the signature names a key
    // that is not trusted.
    std::string LastRefusal() const { return m_keys.RefusalText(m_last); }
    const CTrustedKeys& Keys() const { return m_keys; }

private:
    CMinisignVerifier::Result Remember(const CTrustedKeys::Outcome& outcome) const;

    CTrustedKeys m_keys;
    mutable CTrustedKeys::Outcome m_last;
    CVerifiedCopy* m_pCache = nullptr;
};

// The first of strPath and the folders above it that an account other than root, this one
// and the update service's may change, by the rule of platform/PathTrust.h over
// CLauncherEnv::GetPathWriters() (owner, a write bit for others, a group write bit when the
// group has other members, an ACL entry granting write; a sticky folder lets nobody move what
// others own); a symbolic link on the way, which leads the opener elsewhere, or a path that
// cannot be examined counts as changeable too. "" when none.
std::string ChangeableByOthers(CLauncherEnv* pEnv, const std::string& strPath);
// Copies the file open as nFrom, from its start, into strPath (mode 0600, replaced in one
// step, flushed). true on success.
bool CopyPrivately(int nFrom, const std::string& strPath);
// 16 hex digits naming an installation folder in the account's private copies, the same in
// every build.
std::string FolderDigest(const std::string& strFolder);

// One update from installed to latest, its steps in order (names of the checkpoints passed
// in brackets):
//
//   Fetch()   front-end and signature downloaded into new temporary files and flushed
//                                                                         ["downloaded"]
//   Verify()  the signature checked on the very files written               ["verified"]
//   Rotate()  (only with a good installed front-end to keep) the notice      ["notice"]
//             the older previous copy deleted (with one recorded)           ["deleted"]
//             "OldFile2" written, "OldFile1" written          ["oldfile2"] ["oldfile1"]
//             the installed front-end renamed to its previous-copy name     ["renamed"]
//   Place()   the new files renamed to their names and the folder flushed     ["placed"]
//   Record()  "AppFile" written, "CurrentVersion" written        ["appfile"] ["version"]
//
// Run() runs them in order and stops at the first that fails; each failure has shown its
// message or made its record. The notice and "Registry error" go to the environment's
// ShowMessage(). Invariants and how an interrupted update is finished by the next one:
// launcher/Vardex_Loader.h.
class CUpdate {
public:
    CUpdate(CLauncherEnv* pEnv, const Publisher& publisher, const Manifest& latest,
            const launcher::Installed& installed);
    ~CUpdate();
    CUpdate(const CUpdate&) = delete;
    CUpdate& operator=(const CUpdate&) = delete;

    // true when the update is installed and recorded: Installed() then names it.
    bool Run();
    const launcher::Installed& Installed() const { return m_installed; }
    // A failing installed front-end is recorded once per start: whether it has been, by the
    // caller before the update or by the update itself.
    void SetRefusalRecorded(bool bRecorded) { m_bRefusalRecorded = bRecorded; }
    bool RefusalRecorded() const { return m_bRefusalRecorded; }

private:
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
        std::string strInstalled;  // its name, the recorded "AppFile"
    };

    bool RunSteps();
    bool Fetch(Fetched* pFetched);
    bool Verify(const Fetched& fetched);
    bool Rotate(Rotation* pRotation);
    bool Place(Fetched* pFetched, const Rotation& rotation);
    bool Record(const Rotation& rotation);
    void Discard(const Fetched& fetched);
    void RestoreInstalled(const Rotation& rotation);
    std::string UsablePreviousCopy(const std::string& strRecord) const;
    // Once two signed previous copies are kept (kept, by name): deletes the copies of the
    // installed front-end that an older launcher left without a signature, so that no more
    // than two pile up. Only a regular file named PreviousCopyName(AppFile, S), S a whole
    // stamp older than the installed version, with no signature beside it is deleted.
    void RemoveUnsignedPreviousCopies(const std::vector<std::string>& kept);
    void ReportInstalledRefused(CMinisignVerifier::Result result);

    CLauncherEnv* m_pEnv;
    Publisher m_publisher;
    Manifest m_latest;
    launcher::Installed m_installed;
    CFrontEndCheck m_check;
    CStateStore m_state;
    CDownloadsFolder* m_pFolder = nullptr;  // owned, open while Run() runs
    bool m_bRefusalRecorded = false;
};

}  // namespace launcher
