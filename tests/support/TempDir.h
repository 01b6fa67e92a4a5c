// A fresh folder below $TMPDIR (or /tmp), removed with everything in it on destruction.
#pragma once

#include <map>
#include <string>

namespace testsupport {

class CTempDir {
public:
    CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    ~CTempDir();

    const std::string& Path() const { return m_strPath; }
    // Path() + "/" + strName.
    std::string File(const std::string& strName) const;
    // Writes a file below the folder (creating folders on the way) and returns its path.
    std::string Write(const std::string& strName, const std::string& strContents) const;

private:
    std::string m_strPath;
};

// Copies the program strProgram to dir/bin/ under its own name, readable and runnable by
// every account (mode 0755), and returns the copy's path. A test that runs a program as
// another account runs the copy: the build tree may lie below a folder that other accounts
// cannot enter (a checkout under /root). Throws when the copy cannot be made.
std::string CopyProgramForOtherAccounts(const CTempDir& dir, const std::string& strProgram);

// Whole contents of a file; empty when it cannot be read.
std::string ReadFile(const std::string& strPath);
bool FileExists(const std::string& strPath);
// Everything below strRoot, one line per entry in name order: its path, type, mode, owner
// and group, and a file's bytes or a link's target (escaped); "(missing)" when strRoot does
// not exist. Two equal snapshots mean a tree unchanged byte for byte.
std::string TreeSnapshot(const std::string& strRoot);

// Everything below strRoot, for comparing a folder tree before and after a run: each entry's
// path relative to strRoot, mapped to its kind and mode and, for a file, its bytes (a link:
// its target). strRoot missing gives an empty map.
std::map<std::string, std::string> FolderContents(const std::string& strRoot);

}  // namespace testsupport
