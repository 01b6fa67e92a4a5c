// Small POSIX building blocks the programs share: an owning descriptor, reading a whole file,
// writing all of a buffer, replacing a file durably, wiping a secret, and waiting a bounded
// time for an flock.
//
// Every call retries after EINTR and never blocks longer than it says. A failure sets errno
// (or returns it) as the failing system call left it, so the caller can word its own report.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform::posix {

// Owns one open descriptor and closes it when destroyed. Movable, not copyable.
class CUniqueFd {
public:
    CUniqueFd() = default;
    explicit CUniqueFd(int nFd) : m_nFd(nFd) {}
    CUniqueFd(CUniqueFd&& other) noexcept : m_nFd(other.Release()) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept;
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;
    ~CUniqueFd() { Reset(); }

    int Get() const { return m_nFd; }
    bool IsOpen() const { return m_nFd >= 0; }
    // Gives the descriptor up without closing it.
    int Release();
    // Closes the descriptor held (if any) and holds nFd instead.
    void Reset(int nFd = -1);
    // Closes the descriptor now; false (errno set) when close reports an error, which for a
    // file just written can mean that the data did not reach the disk. Nothing is held after.
    bool Close();

private:
    int m_nFd = -1;
};

// The path by which strName is found when named relative to the folder strFolder: strName
// itself when it is absolute or strFolder is empty (the current folder), otherwise strFolder,
// "/" and strName.
std::string PathIn(const std::string& strFolder, const std::string& strName);

enum class ReadOutcome { kOk, kReadFailed, kTooLarge };

// Reads nFd from its current position to its end and appends what it gives to *pstrData,
// taking at most nMaxBytes in all. kReadFailed: a read failed (errno tells why); kTooLarge:
// there were more than nMaxBytes. On failure *pstrData holds what was read before.
ReadOutcome ReadToEnd(int nFd, std::size_t nMaxBytes, std::string* pstrData);

// Writes all nSize bytes of pData, going on after short writes. false (errno set) when a write
// fails; a write that makes no progress counts as failed with EIO.
bool WriteAll(int nFd, const void* pData, std::size_t nSize);
inline bool WriteAll(int nFd, std::string_view text) {
    return WriteAll(nFd, text.data(), text.size());
}

struct ReplaceOptions {
    // Mode of the new file (before the umask has any say: it is set with fchmod).
    mode_t nMode = 0600;
    // false: never replace an existing file; the call fails with EEXIST instead.
    bool bReplace = true;
    // Start of the temporary file's name, next to the target in the same folder.
    std::string strTempPrefix = ".~";
    // Called with the new, still empty file before its mode is set and the text is written
    // (to give it an owner, say). Its answer is not checked: it may only improve the file.
    std::function<void(int nFd)> prepare;
};

// Puts a file strName holding text into the folder nDirFd so that a crash at any moment
// leaves either the old file or the whole new one: the text goes to a temporary file in the
// same folder, which is flushed, then renamed over strName (or linked to it, without
// replacing), and the folder is flushed. Returns 0, or the errno value of the step that
// failed; the temporary file never remains. A failing flush of the folder after the rename
// is reported (EIO or its own errno) although the new file is then in place.
int ReplaceFileDurably(int nDirFd, const std::string& strName, std::string_view text,
                       const ReplaceOptions& options);

// Overwrites nSize bytes at p with zeros in a way the compiler may not drop.
void SecureWipe(void* p, std::size_t nSize);
// Overwrites every byte of strSecret with zeros, then empties it.
void SecureWipe(std::string& strSecret);

enum class FlockOutcome { kLocked, kTimedOut, kFailed };

// Takes an flock (nOperation LOCK_EX or LOCK_SH) on nFd, trying again, with pauses that grow
// from 0.2 ms to 20 ms, until nTimeoutMs have passed (0: one attempt). kFailed: the lock call
// failed for another reason than a holder (errno tells why). *pbWaited (when not null) tells
// whether a holder was met first.
FlockOutcome WaitForFlock(int nFd, int nOperation, int nTimeoutMs, bool* pbWaited = nullptr);

}  // namespace platform::posix
