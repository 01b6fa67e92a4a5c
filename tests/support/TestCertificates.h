// Certificates for TLS tests, made with the openssl command in a folder of their own: a test
// CA, a second CA that nothing trusts, and server certificates signed by them.
//
//   CTestCertificates certs;
//   ASSERT_TRUE(certs.Make()) << certs.Error();
//   server.EnableTls(certs.Good());          // 127.0.0.1, ::1 and localhost, signed by the CA
//   http.SetCAFile(certs.CAFile());
//
// Every key is a P-256 key; the certificates are valid from a day ago for 30 days, except
// Expired(), whose validity ended in 2021.
#pragma once

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace testsupport {

struct ServerCertificate {
    std::string strCertFile;  // PEM certificate
    std::string strKeyFile;   // PEM private key
};

class CTestCertificates {
public:
    CTestCertificates() = default;
    CTestCertificates(const CTestCertificates&) = delete;
    CTestCertificates& operator=(const CTestCertificates&) = delete;

    // Makes all of them; false (with Error()) when openssl fails or is missing.
    bool Make();
    const std::string& Error() const { return m_strError; }

    // The test CA's certificate (PEM), to trust through a CA file or SSL_CERT_FILE.
    std::string CAFile() const { return m_dir.File("ca.pem"); }
    // The untrusted CA's certificate.
    std::string OtherCAFile() const { return m_dir.File("other-ca.pem"); }

    // For 127.0.0.1, ::1 and localhost, signed by the test CA.
    ServerCertificate Good() const { return Server("good"); }
    // For other.invalid only, signed by the test CA.
    ServerCertificate WrongName() const { return Server("wrongname"); }
    // For 127.0.0.1, ::1 and localhost, signed by the test CA, expired.
    ServerCertificate Expired() const { return Server("expired"); }
    // For 127.0.0.1, ::1 and localhost, signed by the untrusted CA.
    ServerCertificate Untrusted() const { return Server("untrusted"); }

private:
    ServerCertificate Server(const std::string& strName) const;
    bool Run(const std::vector<std::string>& args);
    bool MakeCA(const std::string& strName, const std::string& strSubject);
    bool MakeServer(const std::string& strName, const std::string& strCA,
                    const std::string& strNames, const std::string& strStart,
                    const std::string& strEnd);

    CTempDir m_dir;
    std::string m_strError;
};

}  // namespace testsupport
