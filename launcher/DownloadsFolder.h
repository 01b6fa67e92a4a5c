// The launcher's "Downloads" folder, shared by every account that starts the launcher, and
// the only place where the launcher creates, renames or deletes files.
//
// Every account of the launcher's users may write the folder, so any name in it may have
// been planted by another account (a symbolic link, a folder, a hard link). The folder is
// therefore reached through one descriptor opened at the start, and every operation works
// relative to it on plain names only (no "/", not "." or ".."):
//   - new contents are written only into a file this object has just created under a
//     unique temporary name (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0666 less the umask), through
//     the descriptor it was created with, and then renamed into place;
//   - nothing is opened for writing or truncated by name;
//   - a rename moves and a delete removes only a regular file (never a link, which would
//     only move or remove the link, never what it names, and never a folder);
//   - files are opened for reading without following a link.
// Temporary names are "<target>.<PID>.<6 random characters>.part". A launcher that is
// killed leaves its temporaries behind; RemoveStaleTemporaries() deletes those of the same
// account whose launcher has ended.
//
// Sync() flushes the folder itself, so renames and deletes done so far survive a power cut.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/PosixFile.h"

class CLauncherEnv;

class CDownloadsFolder {
public:
    enum class Entry { kMissing, kRegularFile, kOther };

    explicit CDownloadsFolder(CLauncherEnv* pEnv);
    CDownloadsFolder(const CDownloadsFolder&) = delete;
    CDownloadsFolder& operator=(const CDownloadsFolder&) = delete;

    // Opens the folder strPath (written with its trailing "/"). false when it is not there
    // or not a folder.
    bool Open(const std::string& strPath);
    bool IsOpen() const { return m_fd.IsOpen(); }
    // The folder's path with its trailing "/", as given to Open().
    const std::string& Path() const { return m_strPath; }

    // A name directly inside a folder: not empty, not "." or "..", no "/" and no NUL.
    static bool IsPlainName(const std::string& strName);
    // The name of strPath when it is Path() followed by a plain name, else "".
    std::string NameOf(const std::string& strPath) const;

    // What the entry strName is, without following a link.
    Entry Look(const std::string& strName) const;

    // Creates a new, empty file that will become strTarget, under a fresh temporary name
    // (in *pstrName). Returns its descriptor (open for reading and writing, close-on-exec),
    // or -1 when no file could be made.
    int CreateTemporary(const std::string& strTarget, std::string* pstrName);
    // Opens the regular file strName for reading, never through a link. -1 otherwise.
    int OpenForReading(const std::string& strName) const;
    // Renames the regular file strFrom to strTo, replacing what strTo names. 0, or an
    // errno value (ENOENT when strFrom is missing, EPERM when it is not a regular file).
    int Rename(const std::string& strFrom, const std::string& strTo);
    // Deletes strName when it is a regular file; true when it is gone or was not there.
    bool Remove(const std::string& strName);
    // The names of the regular files directly in the folder (links and folders left out), in
    // no particular order; empty when the folder cannot be listed.
    std::vector<std::string> RegularFiles() const;
    // Whether the entry strName is the file open as nFd.
    bool IsSameFile(const std::string& strName, int nFd) const;
    // Flushes the folder to disk (through CLauncherEnv::Sync, "folder").
    bool Sync();

    // Deletes the temporaries this account's launchers left behind and that no running
    // launcher owns any more. Files of other accounts are left alone.
    void RemoveStaleTemporaries();
    // Whether strName has the shape of a temporary name; *pPid gets its launcher's PID.
    static bool ParseTemporaryName(const std::string& strName, pid_t* pPid);

private:
    CLauncherEnv* m_pEnv;
    platform::posix::CUniqueFd m_fd;
    std::string m_strPath;
};
