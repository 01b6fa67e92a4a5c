/*
 * Builds two self-signed CAs and four server certificates by running the openssl command in the
 * object's temporary folder. Make() drives the work: a CA comes before the certificates it signs,
 * and each openssl call goes through Run(), which keeps the error text of a failed command. The
 * steps find each other's files by name alone, so the prefix given to MakeCA() or MakeServer() is
 * also the one that signing and Server() look for.
 */
#include "tests/support/TestCertificates.h"

#include <ctime>
#include <filesystem>
#include <vector>

#include "tests/support/Process.h"

namespace testsupport {

namespace {

// A UTC time as openssl ca takes it (YYYYMMDDHHMMSSZ), nDays from now.
std::string TimeFromNow(int nDays) {
    const std::time_t when = std::time(nullptr) + static_cast<std::time_t>(nDays) * 86400;
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    // The result takes 16 bytes: 14 digits, the Z and the terminating null.
    char szText[32] = {};
    std::strftime(szText, sizeof(szText), "%Y%m%d%H%M%SZ", &parts);
    return szText;
}

}  // namespace

ServerCertificate CTestCertificates::Server(const std::string& strName) const {
    return {m_dir.File(strName + ".pem"), m_dir.File(strName + ".key")};
}

// Runs in m_dir, so the relative file names in the callers' arguments land there. args needs at
// least two entries, since the error text quotes the first two, as in "openssl req failed: ...".
bool CTestCertificates::Run(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.strWorkDir = m_dir.Path();
    options.nTimeoutMs = 30000;
    const ProcessResult result = RunProcess(args, options);
    if (result.nExitCode != 0) {
        m_strError = args[0] + " " + args[1] + " failed: " + result.strStderr;
        return false;
    }
    return true;
}

// -nodes leaves the key unencrypted, so neither this command nor a later signing stops to ask for
// a passphrase.
bool CTestCertificates::MakeCA(const std::string& strName, const std::string& strSubject) {
    return Run({"openssl",
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                strName + ".key",
                "-out",
                strName + ".pem",
                "-days",
                "30",
                "-subj",
                strSubject,
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
}

// "openssl ca" rather than "openssl x509 -req", as only it sets chosen validity dates.
bool CTestCertificates::MakeServer(const std::string& strName, const std::string& strCA,
                                   const std::string& strNames, const std::string& strStart,
                                   const std::string& strEnd) {
    // One database folder per CA: good, wrongname and expired share ca-db, while untrusted uses
    // other-ca-db.
    const std::string strDb = strCA + "-db";
    std::filesystem::create_directories(m_dir.File(strDb));
    // openssl ca needs the index to exist and records what it issues there, so an index from an
    // earlier certificate is kept, not emptied.
    if (!std::filesystem::exists(m_dir.File(strDb + "/index.txt"))) {
        m_dir.Write(strDb + "/index.txt", "");
    }
    // With copy_extensions off, the host names come from subjectAltName here and not from the
    // signing request. rand_serial does away with a serial number file.
    m_dir.Write(strName + ".cnf",
                "[ca]\ndefault_ca = test\n"
                "[test]\ndatabase = " +
                    m_dir.File(strDb + "/index.txt") + "\nnew_certs_dir = " + m_dir.File(strDb) +
                    "\nrand_serial = yes\ndefault_md = sha256\npolicy = any\n"
                    "unique_subject = no\ncopy_extensions = none\nx509_extensions = server\n"
                    "[any]\ncommonName = supplied\n"
                    "[server]\nbasicConstraints = critical,CA:FALSE\n"
                    "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n"
                    "subjectAltName = " +
                    strNames + "\n");
    // The second command signs the .csr that the first one writes, and -batch keeps it from asking
    // for confirmation.
    return Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", strName + ".key", "-out", strName + ".csr", "-subj",
                "/CN=" + strName}) &&
           Run({"openssl", "ca", "-batch", "-notext", "-config", strName + ".cnf", "-cert",
                strCA + ".pem", "-keyfile", strCA + ".key", "-in", strName + ".csr", "-out",
                strName + ".pem", "-startdate", strStart, "-enddate", strEnd});
}

bool CTestCertificates::Make() {
    const std::string strFrom = TimeFromNow(-1);
    const std::string strUntil = TimeFromNow(30);
    const std::string strLocal = "DNS:localhost,IP:127.0.0.1,IP:::1";
    // The chain stops at the first failure, so m_strError describes the command that broke it.
    return MakeCA("ca", "/CN=Kestrin Test CA") && MakeCA("other-ca", "/CN=Untrusted Test CA") &&
           MakeServer("good", "ca", strLocal, strFrom, strUntil) &&
           MakeServer("wrongname", "ca", "DNS:other.invalid", strFrom, strUntil) &&
           MakeServer("expired", "ca", strLocal, "20210101000000Z", "20210201000000Z") &&
           MakeServer("untrusted", "other-ca", strLocal, strFrom, strUntil);
}

}  // namespace testsupport
