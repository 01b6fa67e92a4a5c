// The Debian packages as an admin gets them, built once from the normal build with CPack:
// one for each kind of machine, each clean under lintian, with hardened programs, and a
// whole life (install, enable the timer, upgrade, remove, reinstall, purge) in a throwaway
// root without systemd, where dpkg runs the maintainer scripts with DPKG_ROOT set.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CTempDir;
using testsupport::FileExists;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunProcess;

// The "-1" is the Debian revision. Deb() puts the whole string into the file name and Rebuilt()
// looks for it inside "(= ...)", so it has to match what CPack writes. With a version text of
// 1.0.0 it reads 1.0.0-1.
const std::string kVersion = std::string(KESTRIN_VERSION_TEXT) + "-1";
// In order of installation: kestrin-importer depends on exactly this version of kestrin-hklm, so
// the store's package comes first.
const std::vector<std::string> kPackages = {"kestrin-hklm", "kestrin-importer", "vardex-loader"};

ProcessOptions WithTimeout(int nTimeoutMs) {
    ProcessOptions options;
    options.nTimeoutMs = nTimeoutMs;
    return options;
}

// CPack runs once for the suite and the tests share its output. An error in that run is kept as
// text and reported by SetUp, which runs before each test body.
class PackagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pDir = std::make_unique<CTempDir>();
        // Without the normal build nothing is packed; SetUp then skips the tests, so no test body
        // asks for a .deb file.
        if (KESTRIN_TEST_PACKAGE == 0) {
            return;
        }
        // The packages land in "out" below the shared folder, the place from which Deb() builds
        // its paths.
        const ProcessResult pack = RunProcess(
            {CPACK_BINARY, "-G", "DEB", "--config",
             std::string(KESTRIN_BINARY_DIR) + "/CPackConfig.cmake", "-B", s_pDir->File("out")},
            WithTimeout(240000));
        s_strPackError = pack.nExitCode == 0 ? "" : pack.strStdout + pack.strStderr;
    }
    static void TearDownTestSuite() { s_pDir.reset(); }

    void SetUp() override {
        if (KESTRIN_TEST_PACKAGE == 0) {
            GTEST_SKIP() << "the packages are built from the normal build only";
        }
        // The output kept from a failed CPack run stops the test here and is printed by the
        // assertion, before a missing .deb file could hide the cause.
        ASSERT_EQ(s_strPackError, "");
    }

    // The path is composed, not looked up, so a package that CPack names differently counts as
    // missing. For example, kestrin-hklm at 1.0.0-1 for amd64 gives
    // out/kestrin-hklm_1.0.0-1_amd64.deb.
    static std::string Deb(const std::string& strPackage) {
        return s_pDir->File("out/" + strPackage + "_" + kVersion + "_" + DEB_ARCH + ".deb");
    }
    // Asked for a single field, dpkg-deb prints just its value and a newline, which is why the
    // exact comparisons below end in "\n".
    static std::string Field(const std::string& strPackage, const std::string& strName) {
        return RunProcess({"dpkg-deb", "-f", Deb(strPackage), strName}).strStdout;
    }

    // Static because GoogleTest makes a new fixture object for each test, while the packed files
    // have to outlive them all.
    static std::unique_ptr<CTempDir> s_pDir;
    static std::string s_strPackError;
};

std::unique_ptr<CTempDir> PackagesTest::s_pDir;
std::string PackagesTest::s_strPackError;

TEST_F(PackagesTest, EachKindOfMachineGetsItsPackageWithComputedDepends) {
    for (const std::string& strPackage : kPackages) {
        SCOPED_TRACE(strPackage);
        ASSERT_TRUE(FileExists(Deb(strPackage)));
        EXPECT_EQ(Field(strPackage, "Package"), strPackage + "\n");
        EXPECT_EQ(Field(strPackage, "Version"), kVersion + "\n");
        const std::string strDepends = Field(strPackage, "Depends");
        // From dpkg-shlibdeps: versioned C and C++ run-time libraries.
        EXPECT_NE(strDepends.find("libc6 (>= "), std::string::npos) << strDepends;
        EXPECT_NE(strDepends.find("libstdc++6 (>= "), std::string::npos) << strDepends;
        EXPECT_EQ(strDepends.find("libodbcinst"), std::string::npos) << strDepends;
        const std::string strMaintainer = Field(strPackage, "Maintainer");
        EXPECT_NE(strMaintainer.find('<'), std::string::npos) << strMaintainer;
        EXPECT_EQ(strMaintainer.find("@localhost"), std::string::npos) << strMaintainer;
    }
    // A server's packages pull no GUI library; the desktop's gets GTK 3.
    for (const char* pszServer : {"kestrin-hklm", "kestrin-importer"}) {
        const std::string strDepends = Field(pszServer, "Depends");
        EXPECT_EQ(strDepends.find("gtk"), std::string::npos) << pszServer << ": " << strDepends;
        EXPECT_EQ(strDepends.find("libx11"), std::string::npos) << pszServer;
    }
    EXPECT_NE(Field("kestrin-importer", "Depends").find("libodbc2"), std::string::npos);
    // The exact "=" relation ties the importer to the store's package of the same build. It is
    // also the text that Rebuilt() has to raise together with the version.
    EXPECT_NE(Field("kestrin-importer", "Depends").find("kestrin-hklm (= " + kVersion + ")"),
              std::string::npos);
    // GTK is loaded only when a dialog is shown: named by hand.
    EXPECT_NE(Field("vardex-loader", "Depends").find("libgtk-3-0"), std::string::npos);
    EXPECT_NE(Field("vardex-loader", "Depends").find("libsodium23"), std::string::npos);
}

TEST_F(PackagesTest, LintianFindsNoErrorsAndNoWarnings) {
    // A limit of 0 makes lintian print every occurrence of a tag instead of cutting long lists, so
    // the failure message below is complete.
    std::vector<std::string> argv = {"lintian", "--tag-display-limit", "0"};
    for (const std::string& strPackage : kPackages) {
        argv.push_back(Deb(strPackage));
    }
    const ProcessResult result = RunProcess(argv, WithTimeout(240000));
    // Checked before the output is read: a run that was cut short could have printed no problem
    // yet.
    ASSERT_FALSE(result.bTimedOut);
    std::string strProblems;
    // Splits the output into lines. For a last line without a newline nEnd is npos, substr takes
    // the rest, and nPos is set to the size, which ends the loop.
    for (std::string::size_type nPos = 0; nPos < result.strStdout.size();) {
        const std::string::size_type nEnd = result.strStdout.find('\n', nPos);
        const std::string strLine = result.strStdout.substr(nPos, nEnd - nPos);
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // Lines with other prefixes, such as notes, are left out.
        if (strLine.rfind("E: ", 0) == 0 || strLine.rfind("W: ", 0) == 0) {
            strProblems += strLine + "\n";
        }
        nPos = nEnd == std::string::npos ? result.strStdout.size() : nEnd + 1;
    }
    EXPECT_EQ(strProblems, "");
    EXPECT_EQ(result.nExitCode, 0) << result.strStdout << result.strStderr;
}

TEST_F(PackagesTest, ProgramsAreBuiltWithDebiansHardening) {
    CTempDir root;
    for (const std::string& strPackage : kPackages) {
        // All packages are unpacked into one tree without being installed, so no maintainer script
        // runs and the three programs are found below the same root.
        ASSERT_EQ(RunProcess({"dpkg-deb", "-x", Deb(strPackage), root.Path()}).nExitCode, 0);
    }
    for (const char* pszProgram :
         {"usr/bin/Kestrin_SS", "usr/bin/Vardex_Loader", "usr/sbin/hklm"}) {
        SCOPED_TRACE(pszProgram);
        const std::string strProgram = root.File(pszProgram);
        const std::string strHeader = RunProcess({"readelf", "-hW", strProgram}).strStdout;
        // A shared library has the ELF type DYN as well; the words in brackets are how readelf
        // tells a position-independent program from it.
        EXPECT_NE(strHeader.find("DYN (Position-Independent Executable"), std::string::npos);
        const std::string strDynamic = RunProcess({"readelf", "-dW", strProgram}).strStdout;
        // BIND_NOW has the loader resolve all symbols at the start. Only together with the
        // GNU_RELRO segment checked next can the whole global offset table be made read-only
        // afterwards.
        EXPECT_NE(strDynamic.find("BIND_NOW"), std::string::npos) << strDynamic;
        const std::string strSegments = RunProcess({"readelf", "-lW", strProgram}).strStdout;
        EXPECT_NE(strSegments.find("GNU_RELRO"), std::string::npos);
        const std::string strSymbols =
            RunProcess({"readelf", "--dyn-syms", "-W", strProgram}).strStdout;
        // The program imports this symbol when at least one of its functions was compiled with a
        // stack canary.
        EXPECT_NE(strSymbols.find("__stack_chk_fail"), std::string::npos);
        // The fortified form of snprintf is imported when the compiler replaced a call to the
        // plain one. The check therefore needs each program to contain such a call.
        EXPECT_NE(strSymbols.find("__snprintf_chk"), std::string::npos) << "not fortified";
    }
}

// A root of its own for dpkg: an empty package database and the account files that useradd
// writes to.
class CThrowawayRoot {
public:
    CThrowawayRoot() {
        // An empty status file tells dpkg that no package is installed, so the first --install
        // counts as a new installation and not as an upgrade.
        m_dir.Write("var/lib/dpkg/status", "");
        fs::create_directories(m_dir.File("var/lib/dpkg/updates"));
        fs::create_directories(m_dir.File("var/lib/dpkg/info"));
        m_dir.Write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
        m_dir.Write("etc/group", "root:x:0:\n");
        m_dir.Write("etc/shadow", "root:*:19000:0:99999:7:::\n");
        m_dir.Write("etc/gshadow", "root:*::\n");
        // The account tools read their ID ranges from login.defs, so accounts in this root get IDs
        // by this machine's rules. Where the file is missing, copy_file throws and the test fails
        // here.
        fs::copy_file("/etc/login.defs", m_dir.File("etc/login.defs"));
        ::chmod(m_dir.File("etc/shadow").c_str(), 0640);
    }
    std::string Path() const { return m_dir.Path(); }
    std::string File(const std::string& strName) const { return m_dir.File(strName); }
    std::string Write(const std::string& strName, const std::string& strContents) const {
        return m_dir.Write(strName, strContents);
    }

    // dpkg with this root, running the maintainer scripts outside it with DPKG_ROOT set
    // (dependencies outside the throwaway root are not checked).
    ProcessResult Dpkg(const std::vector<std::string>& args) const {
        // The action and its files come in args and are appended after these options.
        // --force-depends turns missing dependencies into warnings, since the database of this
        // root knows nothing of libc6 and the like, and the log goes to /dev/null instead of a
        // file.
        std::vector<std::string> argv = {"dpkg",
                                         "--root=" + m_dir.Path(),
                                         "--force-script-chrootless",
                                         "--force-depends",
                                         "--force-not-root",
                                         "--log=/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.nTimeoutMs = 120000;
        // An HKLM_ROOT inherited from the caller could lead hklm to another store than the one
        // below this root.
        options.removeEnv = {"HKLM_ROOT"};
        return RunProcess(argv, options);
    }
    // symlink_status looks at the link itself. Following it would be wrong here, because targets
    // such as /dev/null are absolute and lead out of the throwaway root. A name that does not
    // exist gives false.
    bool IsLink(const std::string& strName) const {
        return fs::is_symlink(fs::symlink_status(File(strName)));
    }
    // The target comes back as the text stored in the link, unresolved. read_symlink throws on
    // anything that is not a link, so that case gives an empty string instead.
    std::string LinkTarget(const std::string& strName) const {
        return IsLink(strName) ? fs::read_symlink(File(strName)).string() : "";
    }

private:
    CTempDir m_dir;
};

// The uid/gid of a name in the throwaway root's account files, or -1.
long IdOf(const std::string& strFile, const std::string& strName) {
    const std::string strText = ReadFile(strFile);
    // The newline in front and the colon behind make the whole name match: "kestrin" is not found
    // in "mykestrin:". The first line of the file has no newline before it and is tested
    // separately below.
    const std::string::size_type nPos = strText.find("\n" + strName + ":");
    const std::string::size_type nStart =
        strText.rfind(strName + ":", 0) == 0 ? 0 : (nPos == std::string::npos ? nPos : nPos + 1);
    if (nStart == std::string::npos) {
        return -1;
    }
    const std::string strLine = strText.substr(nStart, strText.find('\n', nStart) - nStart);
    const std::string::size_type nSecond = strLine.find(':', strLine.find(':') + 1);
    return std::stol(strLine.substr(nSecond + 1));
}

// The same packages under a higher version, as a later release would come.
std::string Rebuilt(const std::string& strDeb, const std::string& strVersion, const CTempDir& dir) {
    const std::string strTree = dir.File("tree-" + fs::path(strDeb).stem().string());
    if (RunProcess({"dpkg-deb", "-R", strDeb, strTree}).nExitCode != 0) {
        return "";
    }
    std::string strControl = ReadFile(strTree + "/DEBIAN/control");
    const std::string::size_type nPos = strControl.find("\nVersion: ");
    // Replaces from the newline before "Version: " up to, but not including, the newline that ends
    // the line, so the next field stays on a line of its own.
    strControl.replace(nPos, strControl.find('\n', nPos + 1) - nPos, "\nVersion: " + strVersion);
    // Raises the exact dependencies on sister packages too. strVersion must differ from kVersion,
    // or the search would find its own replacement again without end.
    for (std::string::size_type n = strControl.find("(= " + kVersion + ")"); n != std::string::npos;
         n = strControl.find("(= " + kVersion + ")")) {
        // The 4 counts the characters around the version: "(= " has three and ")" one.
        strControl.replace(n, kVersion.size() + 4, "(= " + strVersion + ")");
    }
    dir.Write("tree-" + fs::path(strDeb).stem().string() + "/DEBIAN/control", strControl);
    const std::string strOut = strTree + ".deb";
    // Stores the files as owned by root, whichever user unpacked the tree.
    const ProcessResult build =
        RunProcess({"dpkg-deb", "--root-owner-group", "-b", strTree, strOut});
    return build.nExitCode == 0 ? strOut : "";
}

// The steps build on each other: each one starts from the links, records and data that the one
// before left in the same root.
TEST_F(PackagesTest, LifeInARootWithoutSystemd) {
    CThrowawayRoot root;
    const std::string kLink = "etc/systemd/system/timers.target.wants/kestrin-import.timer";
    // A link of this name to /dev/null is how systemd masks a unit; in /etc it takes precedence
    // over the packaged unit file.
    const std::string kMask = "etc/systemd/system/kestrin-import.timer";
    const std::string kState =
        "var/lib/systemd/deb-systemd-helper-enabled/kestrin-import.timer.dsh-also";
    // One dpkg run for each file, in the order given. A failed ASSERT leaves just this lambda, so
    // the callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test as well.
    const auto install = [&](const std::vector<std::string>& debs) {
        for (const std::string& strDeb : debs) {
            const ProcessResult result = root.Dpkg({"--install", strDeb});
            ASSERT_EQ(result.nExitCode, 0) << strDeb << "\n"
                                           << result.strStdout << result.strStderr;
        }
    };
    const std::vector<std::string> firstDebs = {Deb("kestrin-hklm"), Deb("kestrin-importer"),
                                                Deb("vardex-loader")};

    // 1. A first installation: the account, the working folder, the store's root and the
    //    launcher's Publisher key; the timer is not enabled.
    ASSERT_NO_FATAL_FAILURE(install(firstDebs));
    const long nUid = IdOf(root.File("etc/passwd"), "kestrin");
    const long nGid = IdOf(root.File("etc/group"), "kestrin");
    // Rules out both a missing account, for which IdOf gives -1, and root's own 0.
    ASSERT_GT(nUid, 0);
    ASSERT_GT(nGid, 0);
    EXPECT_NE(ReadFile(root.File("etc/passwd")).find(":/var/lib/kestrin:/usr/sbin/nologin\n"),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(root.File("var/lib/kestrin").c_str(), &st), 0);
    // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected
    // special bit fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0750U);
    EXPECT_EQ(static_cast<long>(st.st_uid), nUid);
    EXPECT_EQ(static_cast<long>(st.st_gid), nGid);
    const std::string strStore = root.File(KESTRIN_HKLM_DEFAULT_ROOT_TEXT);
    ASSERT_EQ(::stat(strStore.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755U);
    EXPECT_EQ(st.st_uid, 0U);
    const std::string strPublisher = strStore + "/SOFTWARE/Halvorn/Trellium/Publisher/values.reg";
    ASSERT_EQ(::stat(strPublisher.c_str(), &st), 0) << strPublisher;
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_FALSE(root.IsLink(kLink));
    // The record exists although the timer is not enabled. It is what lets the next postinst see
    // that the unit was installed before, and so keep the admin's choice.
    EXPECT_TRUE(FileExists(root.File(kState)));

    // 2. The admin enables the timer, as without a running systemd it is done.
    const ProcessResult enable =
        RunProcess({"systemctl", "--root=" + root.Path(), "enable", "kestrin-import.timer"});
    ASSERT_EQ(enable.nExitCode, 0) << enable.strStderr;
    ASSERT_TRUE(root.IsLink(kLink));
    root.File("var/lib/kestrin");
    const std::string strData = "the admin's database\n";
    CTempDir scratch;
    const std::string strDb = root.File("var/lib/kestrin/Vardex_DEV");
    fs::copy_file(scratch.Write("db", strData), strDb);

    // 3. An upgrade keeps the timer enabled, the account and the data.
    const std::string strLater = std::string(KESTRIN_VERSION_TEXT) + "-2";
    std::vector<std::string> laterDebs;
    for (const std::string& strDeb : firstDebs) {
        laterDebs.push_back(Rebuilt(strDeb, strLater, scratch));
        ASSERT_FALSE(laterDebs.back().empty()) << strDeb;
    }
    ASSERT_NO_FATAL_FAILURE(install(laterDebs));
    EXPECT_TRUE(root.IsLink(kLink));
    EXPECT_FALSE(root.IsLink(kMask));
    EXPECT_EQ(IdOf(root.File("etc/passwd"), "kestrin"), nUid);
    EXPECT_EQ(ReadFile(strDb), strData);

    // 4. Removal masks the timer and keeps its enable link, the account and the data.
    ProcessResult result = root.Dpkg({"--remove", "vardex-loader", "kestrin-importer"});
    ASSERT_EQ(result.nExitCode, 0) << result.strStdout << result.strStderr;
    EXPECT_FALSE(FileExists(root.File("usr/bin/Kestrin_SS")));
    EXPECT_EQ(root.LinkTarget(kMask), "/dev/null");
    // The link that stays behind the mask carries the enabled state over to the reinstallation in
    // step 5.
    EXPECT_TRUE(root.IsLink(kLink));
    EXPECT_EQ(IdOf(root.File("etc/passwd"), "kestrin"), nUid);
    EXPECT_EQ(ReadFile(strDb), strData);
    EXPECT_TRUE(FileExists(strPublisher));

    // 5. A reinstallation lifts the mask and the timer is enabled as before.
    ASSERT_NO_FATAL_FAILURE(install({laterDebs[1], laterDebs[2]}));
    EXPECT_FALSE(root.IsLink(kMask));
    EXPECT_TRUE(root.IsLink(kLink));

    // 6. Purging removes the link, the mask and the records of deb-systemd-helper, the
    //    timer's stamp, the data source that kestrin-sqlite-setup wrote (the admin's other
    //    data source stays), the untouched Publisher key and the empty folders of /etc; the
    //    account, the working folder with its data and the admin's key stay (see
    //    operations.md).
    const std::string kStamp = "var/lib/systemd/timers/stamp-kestrin-import.timer";
    // systemd writes this stamp when it runs a persistent timer. None runs here, so the test puts
    // the file there for the purge to find.
    root.Write(kStamp, "");
    root.Write("etc/odbcinst.ini", "");
    const std::string strOther = "[Other]\nDriver=PostgreSQL ANSI\nServername=db\n\n";
    root.Write("etc/odbc.ini", strOther);
    ProcessOptions setupOptions;
    // ODBCSYSINI moves unixODBC's system files into the throwaway root, and ODBCINI is removed so
    // that a user's own file is not used in their place.
    setupOptions.extraEnv = {{"ODBCSYSINI", root.File("etc")}};
    setupOptions.removeEnv = {"ODBCINI"};
    const ProcessResult setup = RunProcess(
        {std::string(KESTRIN_SOURCE_DIR) + "/scripts/kestrin-sqlite-setup", scratch.Path()},
        setupOptions);
    ASSERT_EQ(setup.nExitCode, 0) << setup.strStdout << setup.strStderr;
    // Makes sure that the data source was written; otherwise the comparison after the purge would
    // pass without anything having been removed.
    ASSERT_NE(ReadFile(root.File("etc/odbc.ini")).find("[Vardex]"), std::string::npos);
    fs::create_directories(root.File("etc/kestrin"));
    fs::create_directories(root.File("etc/vardex"));
    // Lies below Halvorn beside Trellium, so the purge has to stop at the folder that both share.
    const std::string strAdminKey =
        root.Write(std::string(KESTRIN_HKLM_DEFAULT_ROOT_TEXT) +
                       "/SOFTWARE/Halvorn/KestrinImport/1.0/values.reg",
                   "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn\\KestrinImport\\1.0]\n"
                   "\"Server\"=\"reports\"\n\n");
    // Both packages are still installed, so dpkg removes them first and then purges them: the mask
    // set by the removal has to be gone again at the end.
    result = root.Dpkg({"--purge", "vardex-loader", "kestrin-importer"});
    ASSERT_EQ(result.nExitCode, 0) << result.strStdout << result.strStderr;
    EXPECT_FALSE(root.IsLink(kLink));
    EXPECT_FALSE(root.IsLink(kMask));
    EXPECT_FALSE(FileExists(root.File(kState)));
    EXPECT_FALSE(FileExists(root.File(kStamp)));
    // Compared byte for byte, so the blank line that ends the admin's section has to survive as
    // well.
    EXPECT_EQ(ReadFile(root.File("etc/odbc.ini")), strOther);
    EXPECT_FALSE(FileExists(root.File("etc/kestrin")));
    EXPECT_FALSE(FileExists(root.File("etc/vardex")));
    EXPECT_EQ(IdOf(root.File("etc/passwd"), "kestrin"), nUid);
    EXPECT_EQ(ReadFile(strDb), strData);
    ASSERT_EQ(::stat(root.File("var/lib/kestrin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750U);
    EXPECT_FALSE(FileExists(strPublisher));
    // With its last key gone the Trellium folder goes too, while Halvorn above it must stay for
    // the admin's key.
    EXPECT_FALSE(FileExists(strStore + "/SOFTWARE/Halvorn/Trellium"));
    EXPECT_TRUE(FileExists(strAdminKey));

    // 7. Purging the store's package leaves the admin's key and the folders above it.
    result = root.Dpkg({"--purge", "kestrin-hklm"});
    ASSERT_EQ(result.nExitCode, 0) << result.strStdout << result.strStderr;
    EXPECT_TRUE(FileExists(strAdminKey));
}

// Every path below the throwaway root with its type, mode and owner, without the package
// database and the account files (where the kestrin account stays on purpose).
std::vector<std::string> MachineFiles(const CThrowawayRoot& root) {
    const std::string strTree = testsupport::TreeSnapshot(root.Path());
    std::vector<std::string> files;
    for (std::string::size_type nPos = 0; nPos < strTree.size();) {
        const std::string::size_type nEnd = strTree.find('\n', nPos);
        const std::string strLine = strTree.substr(nPos, nEnd - nPos);
        nPos = nEnd == std::string::npos ? strTree.size() : nEnd + 1;
        const std::string strPath = strLine.substr(0, strLine.find(' '));
        // Searches within the name, so that backups the account tools leave, such as etc/passwd-,
        // are left out together with the files themselves.
        const bool bAccounts =
            strPath.rfind("etc/", 0) == 0 && (strPath.find("passwd") != std::string::npos ||
                                              strPath.find("group") != std::string::npos ||
                                              strPath.find("shadow") != std::string::npos);
        if (strPath.rfind("var/lib/dpkg", 0) != 0 && !bAccounts) {
            // Finds the space after the fourth field: this search finds the first and the loop
            // three more. "a b c d e" is cut to "a b c d"; a line with fewer spaces ends with npos
            // and is kept whole.
            std::string::size_type nHead = strLine.find(' ');
            for (int i = 0; i < 3 && nHead != std::string::npos; ++i) {
                nHead = strLine.find(' ', nHead + 1);
            }
            files.push_back(strLine.substr(0, nHead));
        }
    }
    return files;
}

// A purge right after an installation leaves the machine as it was, but for the account.
TEST_F(PackagesTest, PurgeRightAfterInstallationLeavesNothingButTheAccount) {
    CThrowawayRoot root;
    // systemd's folders, as on every machine with systemd.
    fs::create_directories(root.File("etc/systemd/system"));
    // Made before the first snapshot, so that these folders count as part of the machine and not
    // as something the packages left behind.
    fs::create_directories(root.File("var/lib/systemd"));
    const std::vector<std::string> before = MachineFiles(root);
    for (const std::string& strPackage : kPackages) {
        const ProcessResult result = root.Dpkg({"--install", Deb(strPackage)});
        ASSERT_EQ(result.nExitCode, 0) << result.strStdout << result.strStderr;
    }
    // One run purges all three, the store's package named last, as the importer depends on it.
    const ProcessResult result =
        root.Dpkg({"--purge", "vardex-loader", "kestrin-importer", "kestrin-hklm"});
    ASSERT_EQ(result.nExitCode, 0) << result.strStdout << result.strStderr;
    EXPECT_EQ(MachineFiles(root), before);
    // The one intended remainder, checked here because MachineFiles leaves the account files out
    // of the comparison.
    EXPECT_GT(IdOf(root.File("etc/passwd"), "kestrin"), 0);
}

}  // namespace
