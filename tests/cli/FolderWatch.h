// Watches a folder tree with inotify and tells whether anything below it was opened, read,
// written, created or removed since the watch began. Used to prove that a program run did
// not touch the settings store.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class CFolderWatch {
public:
    // Watches strRoot and every folder below it as they are now.
    explicit CFolderWatch(const std::string& strRoot);
    CFolderWatch(const CFolderWatch&) = delete;
    CFolderWatch& operator=(const CFolderWatch&) = delete;
    ~CFolderWatch();

    bool Valid() const { return m_nFd >= 0 && !m_watched.empty(); }
    // The events that arrived so far, as "folder/name: OPEN" lines; empty when none did.
    std::vector<std::string> Events();

private:
    int m_nFd;
    std::vector<std::pair<int, std::string>> m_watched;
};

}  // namespace testsupport
