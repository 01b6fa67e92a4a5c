// A minisign key pair made with the real minisign tool, in a folder of its own, for signing
// test files the way a publisher does.
#pragma once

#include <string>

#include "tests/support/TempDir.h"

namespace testsupport {

class CMinisignKey {
public:
    CMinisignKey();  // generates a key without password; Ok() tells whether it worked

    bool Ok() const { return !m_strPublicKey.empty(); }
    // The base64 line of the public key.
    const std::string& PublicKey() const { return m_strPublicKey; }
    // The key ID as minisign prints it in the public key file's comment line.
    const std::string& KeyId() const { return m_strKeyId; }
    // Signs strFile into strFile + ".minisig" with the trusted comment; bLegacy signs the
    // file itself instead of its digest. true on success.
    bool Sign(const std::string& strFile, const std::string& strTrustedComment,
              bool bLegacy = false) const;

private:
    CTempDir m_dir;
    std::string m_strPublicKey;
    std::string m_strKeyId;
};

}  // namespace testsupport
