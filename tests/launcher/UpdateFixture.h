// Common ground of the in-process launcher tests: an AppDir with its Downloads folder, the
// update server's documents in a folder the recording environment serves downloads from
// (no server: nginx is for the tests of the program itself), a minisign key whose public half is in
// the settings, a recording environment holding the launcher's key and the .mde registration, and
// helpers to publish a signed front-end and to run one launcher start.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "launcher/Vardex_Loader.h"
#include "tests/launcher/MinisignKey.h"
#include "tests/launcher/RecordingLauncherEnv.h"
#include "tests/support/TempDir.h"

namespace testsupport {

// The documents of the update server, in a folder of the test: what a download of a request
// path gets (CRecordingLauncherEnv::UseDocuments).
class CUpdateDocuments {
public:
    explicit CUpdateDocuments(const CTempDir& dir) : m_dir(dir) {}
    // The folder a request path is appended to.
    std::string DocRoot() const { return m_dir.File("www"); }
    // Writes the document at strRelPath (no leading "/"); returns its file's path.
    std::string WriteDocument(const std::string& strRelPath, const std::string& strContents) const {
        return m_dir.Write("www/" + strRelPath, strContents);
    }
    // What the Publisher key names as the update server.
    static std::string Address() { return "http://updates.test"; }

private:
    const CTempDir& m_dir;
};

class CUpdateFixture : public ::testing::Test {
protected:
    static constexpr const char* kKey = CVardex_LoaderApp::kSettingsKey;
    static constexpr const char* kPublisher = CVardex_LoaderApp::kPublisherKey;
    static constexpr const char* kOpener = "/opt/opener";

    void SetUp() override;

    // Publishes a front-end: its body under /fe/<stamp>/<name>, signed for that stamp and
    // name, and the manifest naming it. Returns the body.
    std::string Publish(const std::string& strStamp, const std::string& strName,
                        const std::string& strBody = "");
    void WriteManifest(const std::string& strText);
    // An installed front-end as a finished update leaves it, with its signature, recorded
    // as the current one.
    void Install(const std::string& strName, const std::string& strStamp,
                 const std::string& strBody);
    // A previous copy as an update leaves it in Downloads: strCopy, signed as the front-end
    // strFile of version strStamp was. Returns its path.
    std::string KeepCopy(const std::string& strCopy, const std::string& strStamp,
                         const std::string& strFile, const std::string& strBody);
    // One launcher start through InitInstance(), with fresh records of what it did.
    void Run();

    std::string Downloads() const { return m_dir.File("app/Downloads/"); }
    std::string Record(const char* pszName) const { return m_env.GetString(kKey, pszName); }
    // Front-end paths the launcher started the opener with, in order.
    std::vector<std::string> StartedPaths() const;
    // Files of the Downloads folder other than the manifest copy and the lock, sorted.
    std::vector<std::string> DownloadFiles() const;

    CTempDir m_dir;
    CUpdateDocuments m_server{m_dir};
    CMinisignKey m_key;
    CRecordingLauncherEnv m_env;
};

}  // namespace testsupport
