// The machine-wide settings store: registry-style keys and values below one root folder.
//
// Layout. The root folder is $HKLM_ROOT when that is set and not empty, otherwise the
// built-in default (KESTRIN_HKLM_DEFAULT_ROOT, "/var/lib/halvorn/hklm"). Every key is a
// folder below the root, one folder per path component, named as the key was first
// created; the key's values live in the file "values.reg" in that folder, a REGEDIT4 .reg
// text with one key section. The owner and mode of that file are the key's access rights
// (its folder gets the same, plus the matching search bits). A key folder without a value
// file is a key without values. Component names starting with ".~" and the name
// "values.reg" are reserved for the store's own use.
//
// Names. Key paths are written with "\" between components ("SOFTWARE\Halvorn\Trellium\1.3")
// and are relative to HKEY_LOCAL_MACHINE, the only root. A key name holds no control
// character, "\" or "/" (CheckKeyName()); a folder named otherwise is no key to open, though
// EnumSubKey() lists it. Key names are matched ignoring ASCII letter case. Value names are kept and
// matched exactly; the empty name is the key's unnamed default value. Values are enumerated in the
// order in which they were first written.
//
// Handles. HKEY_LOCAL_MACHINE names the root folder: keys are opened, created, deleted and
// enumerated below it, but it holds no values of its own. OpenRoot() hands out a handle that
// does the same for another root folder, for a program told where its store is. OpenKey() and
// CreateKey() hand out an integral handle. An open key is a snapshot of its values (and of its
// file's rights) taken at open time; SetValue() and DeleteValue() update the stored file and the
// handle's snapshot together. Handles are valid until CloseKey(). All functions are safe to call
// from several threads. Below the root no symbolic link is followed.
//
// Durability. Every change rewrites the key's file completely: a temporary file in the same
// folder, flushed to disk, then renamed over the old one (and the folder flushed), with the
// key's writers' lock (store/KeyLock.h) held from the read of the current contents to the
// rename. A crash at any point leaves either the old or the new file; two writers at the
// same moment both land, one after the other. Readers take no lock: they open the key's
// file once and read whichever whole file the name held at that moment, so an account that
// may only read a key can never make a reader or a writer wait. Every file the store opens
// is opened without following a link and without blocking, and anything but a regular file
// at a name the store uses (a folder, a FIFO, a device) is refused at once (kErrInvalidData)
// instead of being waited on. No change writes a file that the store's read would refuse
// (CValueFile): one that would is refused and leaves the key as it was. A new key's folder is built
// with its value file, and so its rights, under a reserved name and renamed into place in one step:
// whoever finds the key finds it with the rights it was made with.
//
// Results are the registry's: kOk (0) for success, otherwise one of the error codes below.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace store {

class CKeyWriteLocks;

using HKEY = std::int32_t;

// The machine root, as a handle value. Formatted as a signed decimal it reads -2147483646.
inline constexpr HKEY HKEY_LOCAL_MACHINE = static_cast<HKEY>(INT32_MIN + 2);

// Value types (the registry's numbering).
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

class CSettingsStore {
public:
    static constexpr long kOk = 0;
    static constexpr long kErrNotFound = 2;           // key or value missing
    static constexpr long kErrAccessDenied = 5;       // the key's files may not be read or written
    static constexpr long kErrInvalidHandle = 6;      // not an open key (or not a root)
    static constexpr long kErrInvalidData = 13;       // a key file that cannot be parsed
    static constexpr long kErrInvalidParameter = 87;  // a name or data the store cannot keep
    static constexpr long kErrBadPath = 161;          // empty component, "." or "..", or "/" in it
    static constexpr long kErrPathTooLong = 206;      // the key's folder path is too long
    static constexpr long kErrMoreData = 234;         // a caller's buffer is too small
    static constexpr long kErrNoMoreItems = 259;      // enumeration index past the last item
    static constexpr long kErrKeyTooLarge = 613;      // the key's value file would be too large
    static constexpr long kErrIo = 1117;              // reading, writing or locking failed

    static constexpr std::size_t kMaxValueNameLength = 16383;
    static constexpr std::uint32_t kMaxValueDataSize = 1024U * 1024U;

    // The root folder in use: $HKLM_ROOT, or the built-in default.
    static std::string RootFolder();

    // A handle that stands for a store whose root folder is strRootFolder, as
    // HKEY_LOCAL_MACHINE stands for RootFolder(): keys are opened, created, deleted and
    // enumerated below it, it holds no values (a change of its values or rights is
    // kErrAccessDenied), and the folder is made by the first CreateKey() when missing. Valid
    // until CloseKey(). kErrInvalidParameter for an empty folder name or a null phRoot.
    static long OpenRoot(const std::string& strRootFolder, HKEY* phRoot);

    // kOk when strName can be one component of a key path: not empty, at most 255 bytes, not
    // "." or "..", no "\", "/" or control character (bytes 0x00-0x1F and 0x7F), not a name
    // the store reserves. Otherwise kErrBadPath.
    static long CheckKeyName(const std::string& strName);

    // kOk when strPath is a well-formed key path below the root ("" is the root itself):
    // every component passes CheckKeyName (else kErrBadPath), and the key's folder below
    // RootFolder() has a path short enough for the file system (else kErrPathTooLong).
    static long CheckKeyPath(const std::string& strPath);

    // kOk when a value of this name and data size can be stored; kErrInvalidParameter for a
    // name with NUL, CR or LF or longer than kMaxValueNameLength, or data over
    // kMaxValueDataSize. (Whether the key's file then stays within its bound is checked by
    // the write itself: kErrKeyTooLarge.)
    static long CheckValue(const std::string& strName, std::uint64_t cbData);

    // Opens an existing key below hRoot (HKEY_LOCAL_MACHINE, or an open key). On success
    // *phKey holds a new handle. The key's values are read without any lock.
    // Fails with kErrNotFound when the key does not exist, kErrAccessDenied when its value
    // file may not be read. On failure *phKey is left unchanged.
    static long OpenKey(HKEY hRoot, const std::string& strPath, HKEY* phKey);

    // Opens a key, creating it and any missing key above it. A new key's folder and value
    // file get the given mode (the file mode; folders also get the matching search bits and
    // the owner's rwx); an existing key keeps its rights. Keys created on the way above it
    // get a folder of mode 0755 and no value file, so other accounts can reach keys below
    // that are opened to them. A missing root folder is created (0755).
    static long CreateKey(HKEY hRoot, const std::string& strPath, mode_t nMode, HKEY* phKey);

    // Closes a handle. Closing a root handle is harmless.
    static long CloseKey(HKEY hKey);

    // The value at dwIndex in enumeration order.
    //   pName receives the name and a NUL; *pcchName is the buffer size in characters on
    //   entry and the name's length without NUL on success. A name that does not fit
    //   (length >= *pcchName) gives kErrMoreData with pName emptied and *pcchName unchanged,
    //   and nothing else is returned.
    //   pdwType, when not null, receives the type.
    //   pData, when not null, receives the data; *pcbData is its size in bytes on entry and
    //   the data's size on return. Data that does not fit gives kErrMoreData (with *pcbData
    //   set to the size needed; the name is still returned). String data includes its
    //   terminating NUL.
    //   Past the last value: kErrNoMoreItems.
    static long EnumValue(HKEY hKey, std::uint32_t dwIndex, char* pName, std::uint32_t* pcchName,
                          std::uint32_t* pdwType, unsigned char* pData, std::uint32_t* pcbData);

    // Reads the key's unnamed default value as text. *pcbData is the buffer size on entry and
    // the size written, NUL included, on success. kErrNotFound when no default value is set,
    // kErrMoreData when it does not fit.
    static long QueryDefaultValue(HKEY hKey, char* pData, std::int32_t* pcbData);

    // Reads one value by exact name ("" for the default value) into strData (raw bytes, for
    // strings with their NUL) and *pdwType (may be null).
    static long QueryValue(HKEY hKey, const std::string& strName, std::uint32_t* pdwType,
                           std::string* pstrData);

    // Creates or replaces a value (durably, see above). An existing value keeps its place in
    // the enumeration order; a new one goes last. The change is applied to the key's current
    // file (re-read under the lock), so values written meanwhile by others are kept. The
    // file keeps its owner and mode; a key that had no value file gets one with mode 0600.
    // kErrAccessDenied when the caller may not write the key's value file or folder;
    // kErrInvalidParameter for a name or data CheckValue() refuses; kErrKeyTooLarge when
    // the key's file would grow beyond what the store reads (CValueFile::kMaxFileSize).
    // On failure the key is unchanged.
    static long SetValue(HKEY hKey, const std::string& strName, std::uint32_t dwType,
                         const unsigned char* pData, std::uint32_t cbData);

    // One change of SetValues(): set a value (as SetValue) or remove it.
    struct ValueChange {
        std::string strName;
        bool bDelete = false;
        std::uint32_t dwType = REG_NONE;
        std::string strData;
    };
    // Applies the changes, in order, in one rewrite of the key's file: all of them land or
    // none does. Removing a value that does not exist is no error. Results as SetValue().
    static long SetValues(HKEY hKey, const std::vector<ValueChange>& changes);

    // Removes one value. kErrNotFound when it does not exist.
    static long DeleteValue(HKEY hKey, const std::string& strName);

    // Removes a key with all its values and subkeys.
    static long DeleteKey(HKEY hRoot, const std::string& strPath);

    // The name of the subkey at dwIndex (sorted by name, ignoring case); kErrNoMoreItems past
    // the end.
    static long EnumSubKey(HKEY hKey, std::uint32_t dwIndex, std::string* pstrName);

    // The key path of an open handle as stored (original letter case), without root.
    static long GetKeyPath(HKEY hKey, std::string* pstrPath);

    // The access rights of the key's value file as of the open (or the handle's last change):
    // mode bits and owner. For a key without a value file, its folder's without search bits.
    static long GetKeyAccess(HKEY hKey, mode_t* pnMode, uid_t* pnOwner, gid_t* pnGroup);

    // Changes the access rights of the key's folder and value file. nOwner/nGroup of -1
    // leave that part unchanged.
    static long SetKeyAccess(HKEY hKey, mode_t nMode, uid_t nOwner, gid_t nGroup);

    // Takes the writers' locks of the existing keys among paths (below the root; keys that
    // do not exist are passed over: a new key is made in one step) and holds them in *pLocks
    // until it is released. While held, this thread's changes of those keys go ahead and
    // every other writer waits. kOk; a CheckKeyPath() error; kErrInvalidData when a lock
    // name holds something other than a regular file; kErrAccessDenied when a lock file may
    // not be opened for writing; kErrIo when a lock could not be had within its wait (or a
    // key went away meanwhile). On failure nothing is held and *pnFailed (when not null) is
    // the index in paths of a key whose lock failed.
    static long LockKeysForWrite(const std::vector<std::string>& paths, CKeyWriteLocks* pLocks,
                                 std::size_t* pnFailed = nullptr);
};

// A key handle that is closed when the object goes away. A call that opens or creates a key
// writes into Receive(), and Keep() takes its result: the handle is kept (and later closed)
// only when that result is kOk.
class CKeyHandle {
public:
    CKeyHandle() = default;
    CKeyHandle(const CKeyHandle&) = delete;
    CKeyHandle& operator=(const CKeyHandle&) = delete;
    ~CKeyHandle() {
        if (m_bOpen) {
            static_cast<void>(CSettingsStore::CloseKey(m_hKey));
        }
    }

    HKEY Get() const { return m_hKey; }
    HKEY* Receive() { return &m_hKey; }
    long Keep(long nResult) {
        m_bOpen = nResult == CSettingsStore::kOk;
        return nResult;
    }
    // Opens the existing key strPath below HKEY_LOCAL_MACHINE; the store's result.
    long Open(const std::string& strPath) {
        return Keep(CSettingsStore::OpenKey(HKEY_LOCAL_MACHINE, strPath, &m_hKey));
    }

private:
    HKEY m_hKey = 0;
    bool m_bOpen = false;
};

}  // namespace store
